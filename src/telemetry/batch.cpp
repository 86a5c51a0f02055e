/*
 * Turns one usage event and the facts gathered about the app into the query and form pairs of a
 * log request. The event's kind and name are checked first, then the fixed query pairs are filled,
 * and their names join the set of keys that event parameters may not use. The record takes its own
 * members before the parameters, and a sorted map gives it its key order. The shorter overload
 * supplies the clock and the channel's vendor, so the longer one depends on its arguments alone.
 */
#include "telemetry/batch.h"

#include <chrono>
#include <set>

#include "channel/channel.h"
#include "common/json/record.h"
#include "common/text.h"

namespace velmora::json {

// The order of the fields is also the order of the elements when the event arrives as an array:
// kind, name, params. With a minimum of two elements params may be left out, and it is then an
// empty map.
template <>
struct Record<telemetry::TelemetryEventParams> {
  using E = telemetry::TelemetryEventParams;
  static constexpr std::string_view name = "TelemetryEventParams";
  static constexpr std::size_t min_elements = 2;
  static constexpr auto fields =
      std::make_tuple(required("kind", &E::kind), required("name", &E::name), defaulted("params", &E::params));
};

}  // namespace velmora::json

namespace velmora::telemetry {

VELMORA_JSON_RECORD(TelemetryEventParams)

namespace {

std::string_view receipt_status_name(store::ReceiptStatus status) {
  switch (status) {
    case store::ReceiptStatus::filename:
      return "filename";
    case store::ReceiptStatus::invalid_receipt:
      return "invalid_receipt";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case store::ReceiptStatus::unattributed:
      break;
  }
  return "unattributed";
}

std::string_view cohort_name(store::AcquisitionCohort cohort) {
  return cohort == store::AcquisitionCohort::new_install ? "new_install" : "existing_install";
}

// A parameter's value as one record text; none when it is dropped.
std::optional<std::string> flatten(const json::RawJson& value) {
  const std::string& text = value.text;
  // A parameter without a value leaves no member in the record. JSON null and the empty string are
  // both dropped, while "ok" in quotes becomes the bare text ok, and 3 or true stay as written.
  if (text.empty() || text == "null") return std::nullopt;
  if (text.front() == '"') {
    auto decoded = json::from_text<std::string>(text);
    if (!decoded.has_value() || decoded.value().empty()) return std::nullopt;
    return std::move(decoded).value();
  }
  // Booleans, numbers, arrays and objects: their compact JSON text.
  return text;
}

// The optional names are listed too, so a parameter called download_id is dropped even when the
// state has no download id to report.
constexpr std::string_view acquisition_keys[] = {
    "app_env", "install_channel", "acquisition_schema", "occurred_at_ms",
    "acquisition_receipt_status", "acquisition_cohort", "acquisition_persisted", "is_activated",
    "download_id", "install_started_at_ms", "first_ready_at_ms", "first_use_at_ms"};

}  // namespace

PlatformNames telemetry_platform_names() { return {"win", "Windows", "windows"}; }

Result<TelemetryBatch> build_telemetry_batch(TelemetryContext context, const TelemetryEventParams& event,
                                             std::int64_t now_unix_ms, std::string_view build_vendor) {
  // Copied into a string within the same expression, because the decoded text is a temporary that
  // ends with it. A name of white space alone is refused below.
  const std::string name(text::trim_white_space(text::decode_utf8_lossy(event.name)));
  if (name.empty()) return Error{ErrorCode::invalid_argument, "埋点事件名不能为空。"};
  // The kind decides the member's key and the event name is its value: a page_view named home
  // gives "show":"home".
  std::string_view kind_key;
  if (event.kind == "action") {
    kind_key = "action";
  } else if (event.kind == "page_view") {
    kind_key = "show";
  } else {
    return Error{ErrorCode::invalid_argument, "埋点类型无效。"};
  }

  const std::string login = context.logged_in ? "1" : "0";
  TelemetryBatch batch;
  batch.query_pairs = {
      {"method", "batchLog"},
      {"keyfrom", "velmora." + context.app_version + "." + context.client},
      {"client", context.client},
      {"product", "velmora"},
      {"category", context.category},
      {"platform", context.platform},
      {"vendor", std::string(build_vendor)},
      {"appVer", context.app_version},
      {"id", context.device_key},
      {"vip", "0"},
      {"login", login},
      {"student", "0"},
      {"mid", context.os_version},
      {"model", context.device_model},
      {"screen", context.screen},
      {"user", context.user},
      {"user_id", context.user},
      {"vm_userid", context.user},
      {"send_log_platfrom", "rlog"},
  };
  // Taken from the query pairs themselves, so a name added to the query is reserved without a
  // second list to maintain. Both kind keys are reserved for either kind, so a page_view cannot
  // carry a parameter called action.
  std::set<std::string, std::less<>> reserved;
  for (const auto& [key, value] : batch.query_pairs) reserved.insert(key);
  reserved.insert({"batchLog", "action", "show"});
  for (std::string_view key : acquisition_keys) reserved.emplace(key);

  const store::AcquisitionState& state = context.acquisition;
  std::map<std::string, std::string> record;
  record.emplace(kind_key, name);
  record.emplace("app_env", context.app_env);
  record.emplace("install_channel", context.install_channel);
  record.emplace("acquisition_schema", "2");
  record.emplace("occurred_at_ms", std::to_string(now_unix_ms));
  record.emplace("acquisition_receipt_status", receipt_status_name(state.receipt_status));
  record.emplace("acquisition_cohort", cohort_name(state.cohort));
  record.emplace("acquisition_persisted", context.acquisition_persisted ? "true" : "false");
  // Derived from the same optional as first_use_at_ms, so "true" appears exactly when that member
  // is written below.
  record.emplace("is_activated", state.first_use_at_ms.has_value() ? "true" : "false");
  // Facts that are not known are left out of the record instead of being sent as empty strings.
  if (state.download_id) record.emplace("download_id", *state.download_id);
  if (state.install_started_at_ms) record.emplace("install_started_at_ms", std::to_string(*state.install_started_at_ms));
  if (state.first_ready_at_ms) record.emplace("first_ready_at_ms", std::to_string(*state.first_ready_at_ms));
  if (state.first_use_at_ms) record.emplace("first_use_at_ms", std::to_string(*state.first_use_at_ms));

  // With the parameters result "ok", user "x", count 3 and note null, the record gains result and
  // count: user is a query name and null has no text.
  for (const auto& [key, value] : event.params) {
    if (reserved.contains(key)) continue;
    if (auto flat = flatten(value)) record.emplace(key, std::move(*flat));
  }

  std::string text;
  json::Writer writer(text);
  writer.begin_array();
  writer.begin_object();
  // Every value is written as a JSON string, numbers included, so count 3 becomes "count":"3".
  for (const auto& [key, value] : record) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  writer.end_array();
  // The text is moved out only after the array is closed, since the writer appends to this same
  // string.
  batch.form_pairs = {{"batchLog", std::move(text)}};
  return batch;
}

Result<TelemetryBatch> build_telemetry_batch(TelemetryContext context, const TelemetryEventParams& event) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return build_telemetry_batch(std::move(context), event, now.count(), channel::channel_config().build_vendor);
}

}  // namespace velmora::telemetry
