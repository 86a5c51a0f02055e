/*
 * Holds the plain value types that pass between the response checks and the JSON writers. One
 * envelope type serves both queries because its payload stays unparsed until a check knows which
 * record to expect. A caller passes status and body to a check, then gives the record to the
 * matching writer or the error to the serializer.
 */
#pragma once

// The usage service's answers: the weekly quota and the speech statistics,
// their envelope, the checks that turn one answer into a record or an error,
// and the JSON the web interface receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "realtime/service_error.h"

namespace velmora::usage {

using realtime::ServiceCommandError;
using realtime::ServiceResult;

struct UsageApiResponse {
  // Zero means success; any other value makes the checks return an error, even with HTTP status
  // 200.
  std::int32_t code = 0;
  std::string msg;
  // Empty when the answer has no data, which the checks accept only as part of a refusal.
  std::optional<json::RawJson> data;
};
VELMORA_JSON_DECLARE(UsageApiResponse)

struct WeeklyUsage {
  std::uint64_t weekly_quota = 0;
  std::uint64_t used_chars = 0;
  // Read from the answer as its own value, not computed from the quota and the used characters.
  std::uint64_t remaining_chars = 0;
  // The period texts are kept as received; no date is parsed or checked here.
  std::string period_start;
  std::string period_end;
  std::string next_reset_at;
  friend bool operator==(const WeeklyUsage&, const WeeklyUsage&) = default;
};
VELMORA_JSON_DECLARE(WeeklyUsage)

struct SpeechStatisticsDaily {
  std::string date;
  std::uint64_t polish_asr_chars = 0;
  std::uint64_t translate_asr_chars = 0;
  std::uint64_t polish_speech_duration_ms = 0;
  std::uint64_t translate_speech_duration_ms = 0;
  std::uint64_t polish_record_count = 0;
  std::uint64_t translate_record_count = 0;
  friend bool operator==(const SpeechStatisticsDaily&, const SpeechStatisticsDaily&) = default;
};
VELMORA_JSON_DECLARE(SpeechStatisticsDaily)

struct SpeechStatistics {
  std::uint64_t polish_asr_chars = 0;
  std::uint64_t translate_asr_chars = 0;
  std::uint64_t polish_speech_duration_ms = 0;
  std::uint64_t translate_speech_duration_ms = 0;
  std::uint64_t total_speech_duration_ms = 0;
  // Empty is distinct from zero: it says that no count was given, not that nothing was recorded.
  std::optional<std::uint64_t> polish_record_count;
  std::optional<std::uint64_t> translate_record_count;
  std::optional<std::vector<SpeechStatisticsDaily>> daily;
  friend bool operator==(const SpeechStatistics&, const SpeechStatistics&) = default;
};
VELMORA_JSON_DECLARE(SpeechStatistics)

ServiceResult<WeeklyUsage> check_weekly_usage_response(std::uint16_t status, std::string_view body);
ServiceResult<SpeechStatistics> check_speech_statistics_response(std::uint16_t status, std::string_view body);
ServiceCommandError map_usage_http_error(std::uint16_t status, const UsageApiResponse& envelope);

std::string weekly_usage_to_json(const WeeklyUsage& record);
std::string speech_statistics_to_json(const SpeechStatistics& record);
inline std::string serialize_usage_command_error(const ServiceCommandError& error) {
  return realtime::serialize_service_command_error(error);
}

}  // namespace velmora::usage
