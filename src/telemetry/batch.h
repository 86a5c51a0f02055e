#pragma once

// One usage event as the page sends it, and the single-record batch that
// carries it to the application log service.
//
// Contract:
// - The event reads from an object (kind, name, params) or from an array of
//   two or three elements; `params` must be an object when given.
// - The record is key-sorted compact JSON of string members only, in a
//   one-element array. Parameters never override the record's own members,
//   nor the query's names (the reserved keys), whatever the state holds.
// - build_telemetry_batch keeps no state and logs nothing.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/result.h"
#include "store/acquisition_state.h"

namespace velmora::telemetry {

struct TelemetryEventParams {
  std::string kind;
  std::string name;
  std::map<std::string, json::RawJson> params;  // in ascending key order

  friend bool operator==(const TelemetryEventParams&, const TelemetryEventParams&) = default;
};
VELMORA_JSON_DECLARE(TelemetryEventParams)

struct TelemetryContext {
  store::AcquisitionState acquisition;
  bool acquisition_persisted = true;
  std::string app_env;
  std::string install_channel;
  std::string app_version;
  std::string client;
  std::string category;
  std::string platform;
  std::string device_key;
  std::string user;
  std::string os_version;
  std::string device_model;
  std::string screen;
  bool logged_in = false;
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct TelemetryBatch {
  TextPairs query_pairs;  // the 19 query parameters, in order
  TextPairs form_pairs;   // ("batchLog", "[{...}]")
};

struct PlatformNames {
  std::string category;
  std::string platform;
  std::string client;
};
PlatformNames telemetry_platform_names();

// `now_unix_ms` is the event's time; `build_vendor` the channel's vendor.
Result<TelemetryBatch> build_telemetry_batch(TelemetryContext context, const TelemetryEventParams& event,
                                             std::int64_t now_unix_ms, std::string_view build_vendor);
// The same at the current time with the process channel's vendor.
Result<TelemetryBatch> build_telemetry_batch(TelemetryContext context, const TelemetryEventParams& event);

}  // namespace velmora::telemetry
