/*
 * Checks how one telemetry event becomes the data of a request. Event text is decoded from JSON,
 * then combined with a context, a time and a vendor into a batch of query pairs and a single
 * `batchLog` form pair. The expected records are written out in full, so key order, escaping and
 * number format are all part of what is checked. Tests start from a common signed-out context and
 * change only the fields they are about.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/record.h"
#include "telemetry/batch.h"

namespace velmora::telemetry {
namespace {

TEST(TelemetryEventDecoding, AcceptsBothFormsAndRefusesWhatTheSenderCannotUse) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // part of the refusal
  };
  // In the object form unknown keys are ignored and a repeated key is refused. In the array form
  // position decides, and the parameters may be left off the end. Leaving `params` out is fine,
  // but an explicit null is a type error.
  const Case cases[] = {
      {R"({"kind":"action","name":"app_ready","params":{"result":"success"},"extra":1})", true, ""},
      {R"({"kind":"page_view","name":"home"})", true, ""},
      {R"(["action","app_ready"])", true, ""},
      {R"(["action","app_ready",{"n":3}])", true, ""},
      {R"({"name":"x"})", false, "missing field `kind`"},
      {R"({"kind":"action","kind":"action","name":"x"})", false, "duplicate field `kind`"},
      {R"({"kind":"action","name":"x","params":null})", false, "invalid type"},
      {R"({"kind":"action","name":"x","params":[1]})", false, "invalid type"},
      {R"({"kind":1,"name":"x"})", false, "invalid type"},
      {R"(["action"])", false, "struct TelemetryEventParams"},
      {R"(["action","x",{},4])", false, "fewer elements in array"},
      {R"("action")", false, "expected struct TelemetryEventParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<TelemetryEventParams>(c.text);
    // The mismatch can go either way, so the error is read only when there is one.
    ASSERT_EQ(read.has_value(), c.ok) << (read.has_value() ? "" : read.error().message);
    if (!c.ok) {
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
  }
  // The parameter keeps the number as its JSON text, "3", and not as a numeric value.
  auto array = json::from_text<TelemetryEventParams>(R"(["action","a",{"n":3}])").value();
  EXPECT_EQ(array.params.at("n").text, "3");
}

// Leaves the acquisition state, the login flag and the user at their defaults. The records below
// show those defaults as existing_install, unattributed and persisted.
TelemetryContext signed_out_context() {
  TelemetryContext context;
  context.app_env = "production";
  context.install_channel = "direct";
  context.app_version = "1.1.0";
  context.client = "windows";
  context.category = "win";
  context.platform = "Windows";
  context.device_key = "D41D8CD98F00B204E9800998ECF8427E";
  context.os_version = "unknown";
  context.device_model = "windows-pc";
  context.screen = "1920x1080";
  return context;
}

// Only for text that decodes; refusals are tested on `from_text` itself.
TelemetryEventParams event_of(const std::string& text) { return json::from_text<TelemetryEventParams>(text).value(); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::string batch_text(const Result<TelemetryBatch>& batch) {
  EXPECT_TRUE(batch.has_value()) << batch.error().message;
  EXPECT_EQ(batch.value().form_pairs.size(), 1u);
  EXPECT_EQ(batch.value().form_pairs[0].first, "batchLog");
  return batch.value().form_pairs[0].second;
}

TEST(TelemetryBatch, WritesOneKeySortedRecordOfFlattenedParameters) {
  // The name is trimmed, but the parameter " x " keeps its spaces. Null and empty parameters are
  // dropped. Lists and objects become compact JSON text with their own key order, so `b` stays
  // before `a` although the record itself is sorted. The last row holds reserved names: none of
  // those values gets through, and `app_env` keeps the context's "production".
  const auto event = event_of(R"({"kind":"action","name":"  app_ready ","params":{
      "result":"success","count":3,"ratio":-1.5,"ok":true,"list":[1, "a"],"obj":{"b":2, "a":null},
      "none":null,"empty":"","padded":" x ","中文":"语音",
      "app_env":"override","user":"u","method":"m","show":"s","first_use_at_ms":"1","batchLog":"b","vm_userid":"v"}})");
  auto batch = build_telemetry_batch(signed_out_context(), event, 1'700'000'000'123, "direct");
  EXPECT_EQ(batch_text(batch),
            R"([{"acquisition_cohort":"existing_install","acquisition_persisted":"true",)"
            R"("acquisition_receipt_status":"unattributed","acquisition_schema":"2","action":"app_ready",)"
            R"("app_env":"production","count":"3","install_channel":"direct","is_activated":"false",)"
            R"("list":"[1,\"a\"]","obj":"{\"b\":2,\"a\":null}","occurred_at_ms":"1700000000123","ok":"true",)"
            R"("padded":" x ","ratio":"-1.5","result":"success","中文":"语音"}])");
}

TEST(TelemetryBatch, CarriesTheAcquisitionStateItWasGiven) {
  TelemetryContext context = signed_out_context();
  // The download id is sent with its quote escaped, while the ocpx code must not appear at all.
  // The negative time passes unchanged as "-5". A page view puts its name under `show` where an
  // action uses `action`.
  context.acquisition.download_id = "dl\"1";
  context.acquisition.ocpx_code = "never sent";
  context.acquisition.receipt_status = store::ReceiptStatus::filename;
  context.acquisition.cohort = store::AcquisitionCohort::new_install;
  context.acquisition.install_started_at_ms = -5;
  context.acquisition.first_ready_at_ms = 10;
  context.acquisition.first_use_at_ms = 11;
  context.acquisition_persisted = false;
  auto batch = build_telemetry_batch(context, event_of(R"(["page_view","home"])"), 12, "direct");
  EXPECT_EQ(batch_text(batch),
            R"([{"acquisition_cohort":"new_install","acquisition_persisted":"false",)"
            R"("acquisition_receipt_status":"filename","acquisition_schema":"2","app_env":"production",)"
            R"("download_id":"dl\"1","first_ready_at_ms":"10","first_use_at_ms":"11","install_channel":"direct",)"
            R"("install_started_at_ms":"-5","is_activated":"true","occurred_at_ms":"12","show":"home"}])");
}

TEST(TelemetryBatch, SendsTheNineteenQueryPairsWithEmptyUsersWhenSignedOut) {
  auto batch = build_telemetry_batch(signed_out_context(), event_of(R"(["action","a"])"), 1, "vendor-x");
  ASSERT_TRUE(batch.has_value());
  // The order is fixed, and the checks below rely on it: index 10 is `login`, 15 is `user` and 17
  // is `vm_userid`. `keyfrom` joins the product, version and client, giving velmora.1.1.0.windows.
  // `vendor` comes from the last argument, not from the context's install channel.
  const TextPairs expected = {
      {"method", "batchLog"}, {"keyfrom", "velmora.1.1.0.windows"}, {"client", "windows"}, {"product", "velmora"},
      {"category", "win"}, {"platform", "Windows"}, {"vendor", "vendor-x"}, {"appVer", "1.1.0"},
      {"id", "D41D8CD98F00B204E9800998ECF8427E"}, {"vip", "0"}, {"login", "0"}, {"student", "0"},
      {"mid", "unknown"}, {"model", "windows-pc"}, {"screen", "1920x1080"}, {"user", ""}, {"user_id", ""},
      {"vm_userid", ""}, {"send_log_platfrom", "rlog"}};
  EXPECT_EQ(batch.value().query_pairs, expected);

  TelemetryContext signed_in = signed_out_context();
  signed_in.logged_in = true;
  signed_in.user = "42";
  auto in = build_telemetry_batch(signed_in, event_of(R"(["action","a"])"), 1, "direct").value();
  EXPECT_EQ(in.query_pairs[10], (std::pair<std::string, std::string>{"login", "1"}));
  EXPECT_EQ(in.query_pairs[15].second, "42");
  EXPECT_EQ(in.query_pairs[17].second, "42");
}

TEST(TelemetryBatch, RefusesABlankNameBeforeAnUnknownKind) {
  struct Case {
    const char* kind;
    const char* name;
    const char* error;
  };
  // The first row fails both checks and must report the name, which proves the order. Kinds must
  // match exactly, without the trimming that names get, so " action" and "Action" are refused.
  // `show` is a key in the record and not a kind.
  const Case cases[] = {
      {"bogus", " \t\u3000", "埋点事件名不能为空。"},
      {"action", "", "埋点事件名不能为空。"},
      {"Action", "app_ready", "埋点类型无效。"},
      {" action", "app_ready", "埋点类型无效。"},
      {"show", "app_ready", "埋点类型无效。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.name);
    // Built directly rather than from JSON, so that only the batch builder can refuse it.
    TelemetryEventParams event{c.kind, c.name, {}};
    auto batch = build_telemetry_batch(signed_out_context(), event, 1, "direct");
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, c.error);
  }
}

}  // namespace
}  // namespace velmora::telemetry
