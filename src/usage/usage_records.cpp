/*
 * Turns a usage answer, given as a status and a body, into a typed record or a service error, and
 * turns records back into JSON. The tables at the top pair JSON keys with struct members. Both
 * public checks share one template, which reads the envelope, sorts out refusals, and only then
 * reads the data inside as the requested record. The error it returns carries the HTTP status of
 * the answer, even when that status was a success.
 */
#include "usage/usage_records.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

using namespace velmora::usage;

// The specialisations stand before the functions that convert these types, since C++ requires an
// explicit specialisation to be declared before the use that would instantiate it.
template <>
struct Record<UsageApiResponse> {
  static constexpr std::string_view name = "UsageApiResponse";
  // The data is taken as raw JSON here, because its shape depends on which query was sent;
  // check_response reads it in a second step.
  static constexpr auto fields = std::make_tuple(required("code", &UsageApiResponse::code),
                                                 defaulted("msg", &UsageApiResponse::msg),
                                                 absent_omitted("data", &UsageApiResponse::data));
};

template <>
struct Record<WeeklyUsage> {
  static constexpr std::string_view name = "WeeklyUsage";
  static constexpr auto fields = std::make_tuple(
      required("weeklyQuota", &WeeklyUsage::weekly_quota), required("usedChars", &WeeklyUsage::used_chars),
      required("remainingChars", &WeeklyUsage::remaining_chars), required("periodStart", &WeeklyUsage::period_start),
      required("periodEnd", &WeeklyUsage::period_end), required("nextResetAt", &WeeklyUsage::next_reset_at));
};

template <>
struct Record<SpeechStatisticsDaily> {
  static constexpr std::string_view name = "SpeechStatisticsDaily";
  // The counters share one type, so two swapped member pointers would still compile and silently
  // exchange their values.
  static constexpr auto fields = std::make_tuple(
      required("date", &SpeechStatisticsDaily::date),
      required("polishAsrChars", &SpeechStatisticsDaily::polish_asr_chars),
      required("translateAsrChars", &SpeechStatisticsDaily::translate_asr_chars),
      required("polishSpeechDurationMs", &SpeechStatisticsDaily::polish_speech_duration_ms),
      required("translateSpeechDurationMs", &SpeechStatisticsDaily::translate_speech_duration_ms),
      required("polishRecordCount", &SpeechStatisticsDaily::polish_record_count),
      required("translateRecordCount", &SpeechStatisticsDaily::translate_record_count));
};

template <>
struct Record<SpeechStatistics> {
  static constexpr std::string_view name = "SpeechStatistics";
  // The last three entries belong to std::optional members, so an answer without them can still be
  // a valid record.
  static constexpr auto fields = std::make_tuple(
      required("polishAsrChars", &SpeechStatistics::polish_asr_chars),
      required("translateAsrChars", &SpeechStatistics::translate_asr_chars),
      required("polishSpeechDurationMs", &SpeechStatistics::polish_speech_duration_ms),
      required("translateSpeechDurationMs", &SpeechStatistics::translate_speech_duration_ms),
      required("totalSpeechDurationMs", &SpeechStatistics::total_speech_duration_ms),
      absent_null("polishRecordCount", &SpeechStatistics::polish_record_count),
      absent_null("translateRecordCount", &SpeechStatistics::translate_record_count),
      absent_null("daily", &SpeechStatistics::daily));
};

}  // namespace velmora::json

namespace velmora::usage {

VELMORA_JSON_RECORD(UsageApiResponse)
VELMORA_JSON_RECORD(WeeklyUsage)
VELMORA_JSON_RECORD(SpeechStatisticsDaily)
VELMORA_JSON_RECORD(SpeechStatistics)

namespace {

// Passed on together with std::size, so a status can be added here without changing a separate
// count.
constexpr std::uint16_t kUsagePromoted[] = {400, 401, 403, 429, 500};
// The last text ends inside an open bracket: it is the beginning of a message, not a whole one.
const realtime::RefusalVocabulary kUsageVocabulary{kUsagePromoted, std::size(kUsagePromoted), "USAGE_API_",
                                                   "USAGE_HTTP_", "用量服务请求失败（HTTP "};

ServiceCommandError invalid(std::uint16_t status, std::string message, bool retryable) {
  return ServiceCommandError{status, "USAGE_RESPONSE_INVALID", std::move(message), retryable, ""};
}

template <class Record>
ServiceResult<Record> check_response(std::uint16_t status, std::string_view body) {
  auto envelope = json::from_text<UsageApiResponse>(body);
  if (!envelope.has_value()) {
    // An unreadable body is worth a retry only for a server error: an HTML page with status 502
    // gives retryable true, the same page with 200 or 404 gives false.
    return invalid(status, "用量服务返回了无法识别的数据：" + envelope.error().message, status >= 500);
  }
  // Comes before the data check, because a refusal need not carry data. Status 200 with code 7 is
  // a refusal too; below 400 the envelope's code alone decides.
  if (status >= 400 || envelope.value().code != 0) return map_usage_http_error(status, envelope.value());
  if (!envelope.value().data.has_value()) return invalid(status, "用量服务响应缺少 data。", true);
  // With exceptions off, text that does not parse gives a discarded value instead of throwing.
  nlohmann::json data = nlohmann::json::parse(envelope.value().data->text, nullptr, /*allow_exceptions=*/false);
  auto record = json::from_value<Record>(std::move(data));
  if (!record.has_value()) return invalid(status, "用量服务 data 格式无效：" + record.error().message, true);
  return std::move(record).value();
}

}  // namespace

ServiceCommandError map_usage_http_error(std::uint16_t status, const UsageApiResponse& envelope) {
  return realtime::map_service_refusal(kUsageVocabulary, status, envelope.code, envelope.msg, envelope.data);
}

ServiceResult<WeeklyUsage> check_weekly_usage_response(std::uint16_t status, std::string_view body) {
  return check_response<WeeklyUsage>(status, body);
}

ServiceResult<SpeechStatistics> check_speech_statistics_response(std::uint16_t status, std::string_view body) {
  return check_response<SpeechStatistics>(status, body);
}

std::string weekly_usage_to_json(const WeeklyUsage& record) { return json::to_text(record); }
std::string speech_statistics_to_json(const SpeechStatistics& record) { return json::to_text(record); }

}  // namespace velmora::usage
