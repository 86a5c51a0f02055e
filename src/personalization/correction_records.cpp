/*
 * Maps the correction payload, the queued job and the outbox document to JSON, and decides which
 * payloads are acceptable. The specializations list key names beside the members they fill, and
 * the parse and serialize functions are thin calls into the JSON layer that reads those lists.
 * Parsing checks the shape only: it runs neither validator, so a caller that needs the limits must
 * ask for them. The two validators share the operation and text checks, but judge the generation
 * id differently and return different error types.
 */
#include "personalization/correction_records.h"

#include "common/json/record.h"
#include "common/text.h"

namespace velmora::json {

template <>
struct Record<personalization::GenerationCorrectionPayload> {
  using P = personalization::GenerationCorrectionPayload;
  static constexpr std::string_view name = "GenerationCorrectionPayload";
  static constexpr auto fields = std::make_tuple(
      required("generationId", &P::generation_id), required("operationType", &P::operation_type),
      required("originalText", &P::original_text), required("editedText", &P::edited_text),
      required("editFinishedAt", &P::edit_finished_at));
};

template <>
struct Enumeration<personalization::CorrectionJobState> {
  static constexpr std::string_view name = "CorrectionJobState";
  // The order follows the enumerators: pending is 0 and takes the first name. A new state needs
  // the same position in both lists, or stored jobs would change their meaning.
  static constexpr std::array<std::string_view, 2> names = {"PENDING", "TERMINAL"};
};

template <>
struct Record<personalization::CorrectionJob> {
  using J = personalization::CorrectionJob;
  static constexpr std::string_view name = "CorrectionJob";
  // A job without createdAtMs still loads and keeps 0 there. If it is still pending with 0 when
  // pruned, its age is the whole wall clock, so it expires at once.
  static constexpr auto fields = std::make_tuple(
      required("id", &J::id), required("accountKey", &J::account_key), required("generationId", &J::generation_id),
      required("payload", &J::payload), required("revision", &J::revision), required("state", &J::state),
      defaulted("createdAtMs", &J::created_at_ms), required("attemptCount", &J::attempt_count),
      required("nextAttemptAtMs", &J::next_attempt_at_ms), required("updatedAtMs", &J::updated_at_ms),
      absent_omitted("lastErrorCode", &J::last_error_code), absent_omitted("lastErrorStatus", &J::last_error_status),
      absent_omitted("lastTraceId", &J::last_trace_id));
};

template <>
struct Record<personalization::CorrectionOutboxFile> {
  using F = personalization::CorrectionOutboxFile;
  static constexpr std::string_view name = "CorrectionOutboxFile";
  static constexpr auto fields = std::make_tuple(required("version", &F::version), required("jobs", &F::jobs));
};

}  // namespace velmora::json

namespace velmora::personalization {

VELMORA_JSON_RECORD(GenerationCorrectionPayload)
VELMORA_JSON_ENUMERATION(CorrectionJobState)
VELMORA_JSON_RECORD(CorrectionJob)
VELMORA_JSON_RECORD(CorrectionOutboxFile)

namespace {

// Counted in Unicode scalars, not bytes: 20,000 Chinese characters of three bytes each pass with
// 60,000 bytes. Two such texts make 120,000 bytes per job, so about 34 jobs fill the 4 MiB
// document long before the job count limit matters.
constexpr std::size_t max_text_scalars = 20000;
constexpr std::string_view operation_message = "纠错操作类型无效。";
constexpr std::string_view text_limit_message = "纠错文本不能超过 20000 个字符。";

bool is_operation_type(std::string_view type) { return type == "TRANSLATE" || type == "POLISH"; }

// Readers hand on only well-formed UTF-8, but a payload built in the program
// could hold anything; such a text is over every limit.
bool within_text_limit(std::string_view text) {
  // The validity test comes first, so the count only sees well-formed text.
  return text::is_valid_utf8(text) && text::count_scalars(text) <= max_text_scalars;
}

}  // namespace

Result<CorrectionOutboxFile> parse_correction_outbox_file(std::string_view bytes) {
  return json::from_text<CorrectionOutboxFile>(bytes);
}

Result<GenerationCorrectionPayload> parse_correction_payload(std::string_view text) {
  return json::from_text<GenerationCorrectionPayload>(text);
}

Result<CorrectionJob> deserialize_correction_job(std::string_view text) { return json::from_text<CorrectionJob>(text); }

std::string serialize_correction_outbox(const CorrectionOutboxFile& document) { return json::to_text(document); }

Result<void> serialize_correction_outbox(const CorrectionOutboxFile& document, json::ByteSink& sink) {
  return json::write_text(document, sink);
}

std::string serialize_correction_job(const CorrectionJob& job) { return json::to_text(job); }

std::string serialize_correction_payload(const GenerationCorrectionPayload& payload) { return json::to_text(payload); }

// The checks run in order and the first failure decides the message.
Result<void> validate_correction_payload(const GenerationCorrectionPayload& payload) {
  const auto invalid = [](std::string_view message) { return make_error(ErrorCode::invalid_argument, std::string(message)); };
  if (!text::is_valid_utf8(payload.generation_id)) return invalid("纠错 generationId 无效。");
  const auto id = text::trim_white_space(payload.generation_id);
  // The length is in bytes, so 42 three-byte characters (126) pass and 43 (129) do not. Only the
  // trimmed view is measured; the payload keeps any outer spaces.
  if (id.empty() || id.size() > 128) return invalid("纠错 generationId 无效。");
  if (!is_operation_type(payload.operation_type)) return invalid(operation_message);
  if (!within_text_limit(payload.original_text) || !within_text_limit(payload.edited_text)) {
    return invalid(text_limit_message);
  }
  return {};
}

// The id error is passed on unchanged, while the other two failures reuse the message texts above
// inside a configuration error.
hot_words::Outcome<hot_words::Ok> validate_generation_correction(const GenerationCorrectionPayload& payload) {
  if (auto id = hot_words::validate_hot_word_id(payload.generation_id); hot_words::error_of(id) != nullptr) return id;
  if (!is_operation_type(payload.operation_type)) return hot_words::config_invalid_error(std::string(operation_message));
  if (!within_text_limit(payload.original_text) || !within_text_limit(payload.edited_text)) {
    return hot_words::config_invalid_error(std::string(text_limit_message));
  }
  return hot_words::Ok{};
}

}  // namespace velmora::personalization
