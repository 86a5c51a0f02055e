/*
 * Sends telemetry events to a local HTTP server and checks the requests that arrive, the result
 * handed to the caller and the acquisition state left in the store. Most tests go through the
 * send_telemetry_event command; the transport tests call the sender functions directly to reach
 * timeouts and sending without a result. An event is sent as a one-record batch in a form body,
 * with device, user and screen data in the query. A successful app_ready action also stamps the
 * stored state and, for an attributed install, starts a separate attribution report to the same
 * server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "crash_reporting/native_crash.h"
#include "env/url.h"
#include "shell/headless_shell.h"
#include "store/store_counters.h"
#include "telemetry/sender.h"
#include "telemetry/system_info.h"
#include "telemetry_fixture.h"

namespace velmora::telemetry_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TelemetrySender : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Monitor monitor;
    // Divided by the scale of 1.5 and rounded, this gives 1707x1067, the screen value expected in
    // the query.
    monitor.size = {2560, 1600};
    monitor.scale_factor = 1.5;
    monitor.primary = true;
    t.core.shell.set_monitors({monitor});
    answer(200);
  }

  // Can be called again within a test to change the log service's status; the attribution endpoint
  // succeeds whatever the status given.
  void answer(int status) {
    t.server.post("/appapi/log", [status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      // A 204 response has no body, so that case also shows that success does not depend on one.
      if (status != 204) response.set_content("ignored", "text/plain");
    });
    t.server.post(".*/market/ad/delivery/web/event", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"ret":0})", "application/json");
    });
  }

  // The log requests' records, decoded from their form bodies.
  std::vector<json> log_records() {
    std::vector<json> out;
    for (const auto& request : t.server.requests()) {
      // Attribution reports reach the same server and have a different body, so they are skipped
      // before decoding.
      if (request.path != "/appapi/log") continue;
      const auto fields = url::parse_form_query(request.body);
      EXPECT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].first, "batchLog");
      auto batch = json::parse(fields[0].second);
      // Every send carries exactly one record, although the format is an array.
      EXPECT_EQ(batch.size(), 1u);
      out.push_back(batch[0]);
    }
    return out;
  }

  std::size_t attribution_requests() {
    std::size_t count = 0;
    // The comparison adds 1 for each path that contains the text and 0 otherwise.
    for (const auto& request : t.server.requests()) count += request.path.find("/market/") != std::string::npos;
    return count;
  }

  std::string device_id() {
    std::string id;
    t.with_store([&id](store::LocalStore& local) { id = local.data.device_id; });
    return id;
  }

  TelemetryApp t;
  // With the variable unset the records say "production", so the expected values do not depend on
  // the machine running the tests.
  ScopedVariable environment{"NIMBRA_APP_ENV", std::nullopt};
};

TEST_F(TelemetrySender, APageViewGoesOutAsTheLogRequestByteForByte) {
  // Taken before the call, it is the lower bound for the event time, which the sender picks
  // itself.
  const std::int64_t before = now_ms();
  // The event is given here as an object with named members; the other tests use the array form of
  // kind, name and parameters, which the command accepts as well.
  auto record = t.call("send_telemetry_event", R"({"event":{"kind":"page_view","name":"home","params":{"tab":"a b"}}})");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(record->json, "null");
  ASSERT_EQ(t.server.request_count(), 1u);
  const auto request = t.server.requests()[0];

  // The device id never appears in clear in the expected query: the id field holds its uppercase
  // MD5.
  const std::string key = crash_reporting::md5_hex_upper(device_id());
  const std::string os_version = "Microsoft Windows [Version 10.0.19045.5487]";
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target,
            "/appapi/log?method=batchLog&keyfrom=velmora.1.1.0.windows&client=windows&product=velmora&category=win"
            "&platform=Windows&vendor=direct&appVer=1.1.0&id=" + key + "&vip=0&login=0&student=0&mid=" +
                url::form_urlencode(os_version) +
                "&model=windows-pc&screen=1707x1067&user=&user_id=&vm_userid=&send_log_platfrom=rlog");
  EXPECT_EQ(request.header("accept"), "text/plain");
  EXPECT_EQ(request.header("accept-language"), "zh-CN,zh-Hans;q=0.9");
  EXPECT_EQ(request.header("user-agent"), "velmora/1.1.0 CFNetwork Darwin/23.6.0");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");

  // The body: "batchLog=" and the encoded record, its time the only free value.
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  // Times travel as decimal strings, like every other value in the record, so they are parsed
  // before the range check.
  const std::string occurred = records[0].at("occurred_at_ms");
  EXPECT_GE(std::stoll(occurred), before);
  EXPECT_LE(std::stoll(occurred), now_ms());
  std::int64_t installed = 0;
  t.with_store([&installed](store::LocalStore& local) { installed = *local.data.acquisition->install_started_at_ms; });
  // The comparison is on text, so it also fixes the member order, which is alphabetical. A page
  // view puts its name under "show", where an action uses "action", and the event's own parameters
  // sit among the common members.
  const std::string expected_record =
      R"([{"acquisition_cohort":"new_install","acquisition_persisted":"true","acquisition_receipt_status":"unattributed",)"
      R"("acquisition_schema":"2","app_env":"production","install_channel":"direct",)"
      R"("install_started_at_ms":")" + std::to_string(installed) +
      R"(","is_activated":"false","occurred_at_ms":")" + occurred + R"(","show":"home","tab":"a b"}])";
  EXPECT_EQ(request.body, "batchLog=" + url::form_urlencode(expected_record));
  EXPECT_EQ(attribution_requests(), 0u);
}

TEST_F(TelemetrySender, AppReadyStampsTheStateStartsTheReportAndCarriesTheNewTime) {
  t.make_attributed();
  // The padding must be trimmed, because the query and the report body below both expect plain 42.
  t.sign_in(" 42 ");
  auto record = t.call("send_telemetry_event", R"({"event":["action","app_ready",{"result":"success"}]})");
  ASSERT_TRUE(record->ok) << record->json;
  // The command can return before the attribution report arrives, so the test waits for both
  // requests.
  ASSERT_TRUE(t.server.wait_for_requests(2, 5s));
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("action"), "app_ready");
  EXPECT_EQ(records[0].at("download_id"), "dl-42");
  EXPECT_TRUE(records[0].contains("first_ready_at_ms"));
  EXPECT_EQ(records[0].at("is_activated"), "false");
  std::optional<std::int64_t> ready;
  t.with_store([&ready](store::LocalStore& local) { ready = local.data.acquisition->first_ready_at_ms; });
  ASSERT_TRUE(ready.has_value());
  // The state is stamped before the record is built, so the very event that causes the stamp
  // already carries it, with the same value as the store.
  EXPECT_EQ(records[0].at("first_ready_at_ms"), std::to_string(*ready));
  // Requests are told apart by path rather than position, since the report and the log request may
  // arrive in either order.
  for (const auto& request : t.server.requests()) {
    if (request.path == "/appapi/log") {
      EXPECT_NE(request.target.find("&login=1&"), std::string::npos);
      EXPECT_NE(request.target.find("&user=42&user_id=42&vm_userid=42&"), std::string::npos);
    } else {
      EXPECT_EQ(request.body, R"({"eventType":"new_active","ocpxCode":"ocpx-7","vmuserid":"42","vmuuid":"dl-42"})");
    }
  }
  // The flag is set only after the report has been answered, which may be later than the arrival
  // of the request, hence the polling.
  ASSERT_TRUE(core_test::wait_until([&] {
    bool reported = false;
    t.with_store([&reported](store::LocalStore& local) { reported = local.data.acquisition->new_active_reported; });
    return reported;
  }));
}

TEST_F(TelemetrySender, OnlyAnExactActionNameWithAStringSuccessIsObserved) {
  t.make_attributed();
  struct Case {
    const char* event;
    const char* record_member;  // the parameter as the record carries it
  };
  // Each row misses the trigger by one detail: the kind, spaces around the name, a number or
  // boolean instead of a string, or the letter case. The parameter is still sent, turned into
  // text, so 1 becomes "1" and true becomes "true".
  const Case cases[] = {
      {R"(["page_view","app_ready",{"result":"success"}])", "success"},
      {R"(["action"," app_ready ",{"result":"success"}])", "success"},
      {R"(["action","app_ready",{"result":1}])", "1"},
      {R"(["action","app_ready",{"result":true}])", "true"},
      {R"(["action","app_ready",{"result":"Success"}])", "Success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // Without this the records of earlier rows would still be counted and the size check would
    // fail from the second row on.
    t.server.clear_requests();
    auto record = t.call("send_telemetry_event", std::string(R"({"event":)") + c.event + "}");
    ASSERT_TRUE(record->ok) << record->json;
    const auto records = log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("result"), c.record_member);
    EXPECT_FALSE(records[0].contains("first_ready_at_ms"));
  }
  // The padded name still travels trimmed; no report was started by any.
  std::optional<std::int64_t> ready;
  t.with_store([&ready](store::LocalStore& local) { ready = local.data.acquisition->first_ready_at_ms; });
  EXPECT_FALSE(ready.has_value());
  EXPECT_EQ(attribution_requests(), 0u);
}

// No app_ready came before, so the first use also fills in the missing ready time. Both stamps
// come from the same moment, and the record sent for this event already says activated.
TEST_F(TelemetrySender, VoiceProcessSuccessActivatesInTheSameRequest) {
  auto record = t.call("send_telemetry_event", R"({"event":["action","voice_process",{"result":"success"}]})");
  ASSERT_TRUE(record->ok) << record->json;
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("is_activated"), "true");
  EXPECT_EQ(records[0].at("first_use_at_ms"), records[0].at("first_ready_at_ms"));
}

TEST_F(TelemetrySender, AFailedSaveIsSentAsNotPersisted) {
  *t.saves_fail = true;
  // The send still succeeds and the new stamp is kept in memory; only acquisition_persisted tells
  // the service that the state did not reach the disk.
  auto record = t.call("send_telemetry_event", R"({"event":["action","app_ready",{"result":"success"}]})");
  ASSERT_TRUE(record->ok) << record->json;
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("acquisition_persisted"), "false");
  EXPECT_TRUE(records[0].contains("first_ready_at_ms"));
}

TEST_F(TelemetrySender, TheServicesAnswerDecidesTheOutcome) {
  struct Case {
    int status;
    bool ok;
  };
  // Any status from 200 to 299 should pass, with 204 and 299 as samples. A redirect such as 302
  // counts as a failure just like 404 and 500.
  for (const auto& c : {Case{204, true}, Case{299, true}, Case{404, false}, Case{500, false}, Case{302, false}}) {
    SCOPED_TRACE(c.status);
    answer(c.status);
    auto record = t.call("send_telemetry_event", R"({"event":["action","x"]})");
    EXPECT_EQ(record->ok, c.ok);
    // The outcome is JSON text: null on success, otherwise a quoted string, which is why the
    // expected message has escaped quotes.
    EXPECT_EQ(record->json, c.ok ? "null" : "\"埋点服务返回失败状态。\"");
  }
}

TEST_F(TelemetrySender, ANameOfWhiteSpaceIsRefusedAfterTheDeviceIdIsSettled) {
  auto record = t.call("send_telemetry_event", R"({"event":["action"," \u3000 "]})");
  EXPECT_FALSE(record->ok);
  EXPECT_EQ(record->json, "\"埋点事件名不能为空。\"");
  EXPECT_EQ(t.server.request_count(), 0u);
  auto kind = t.call("send_telemetry_event", R"({"event":["click","x"]})");
  EXPECT_EQ(kind->json, "\"埋点类型无效。\"");
  // The name is missing here, so decoding the arguments fails and the error names the argument and
  // the command, unlike the two messages above, which come from checking a decoded event.
  auto invalid = t.call("send_telemetry_event", R"({"event":{"kind":"action"}})");
  EXPECT_FALSE(invalid->ok);
  EXPECT_NE(invalid->json.find("invalid args `event` for command `send_telemetry_event`"), std::string::npos)
      << invalid->json;
}

TEST_F(TelemetrySender, AnUnknownEnvironmentIsSentAsUnknown) {
  // Overrides the fixture's unset variable for this test; an unrecognised value is reported as
  // "unknown" and does not block the send.
  ScopedVariable bad{"NIMBRA_APP_ENV", std::string("staging")};
  auto record = t.call("send_telemetry_event", R"({"event":["action","x"]})");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(log_records().at(0).at("app_env"), "unknown");
}

TEST(TelemetrySenderTransport, AServiceThatIsTooSlowOrGoneFailsTheSend) {
  // The short limit is what makes the first send fail, as the handler below holds its answer for
  // up to five seconds.
  TelemetryApp t(300ms);
  std::promise<void> release;
  // Shared so that the handler can own a copy and wait on it in every call.
  std::shared_future<void> released = release.get_future().share();
  t.server.post("/appapi/log", [released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(std::chrono::seconds(5));
    response.set_content("late", "text/plain");
  });
  const telemetry::TelemetryEventParams event{"action", "x", {}};
  auto slow = telemetry::run_telemetry_sender(t.app(), t.app_state(), event);
  // Lets the held handler finish now; otherwise it would keep running until its own five-second
  // wait ends.
  release.set_value();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "埋点请求发送失败。");
  // With the server stopped there is nothing to connect to; the caller gets the same message as
  // for a timeout.
  t.server.stop();
  auto gone = telemetry::run_telemetry_sender(t.app(), t.app_state(), event);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "埋点请求发送失败。");
}

TEST(TelemetrySenderTransport, SendActionEventReachesTheServiceWithoutAnAnswer) {
  TelemetryApp t;
  t.server.post("/appapi/log", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  // Returns no outcome to check, so the 500 from the service goes unnoticed by the caller and the
  // test has to wait for the request to arrive.
  telemetry::send_action_event(t.app(), "voice_auto_paste", json{{"pasteResult", "ok"}, {"textLength", 12}});
  ASSERT_TRUE(t.server.wait_for_requests(1, 5s));
  const auto fields = url::parse_form_query(t.server.requests()[0].body);
  const auto record = json::parse(fields.at(0).second).at(0);
  EXPECT_EQ(record.at("action"), "voice_auto_paste");
  EXPECT_EQ(record.at("pasteResult"), "ok");
  EXPECT_EQ(record.at("textLength"), "12");
}

}  // namespace
}  // namespace velmora::telemetry_test
