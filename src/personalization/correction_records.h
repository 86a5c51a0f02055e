#pragma once

// The correction of one generated text, its queued upload and the outbox
// document "personalization-correction-outbox.json". Readers are the strict
// record layer's (exact keys, strict types, duplicate keys refused, the
// array form accepted); writers give the compact form whose byte length the
// outbox's byte limit measures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.h"
#include "common/json/writer.h"
#include "common/result.h"
#include "hot_words/hot_word_error.h"

namespace velmora::personalization {

struct GenerationCorrectionPayload {
  std::string generation_id;
  std::string operation_type;
  std::string original_text;
  std::string edited_text;
  std::uint64_t edit_finished_at = 0;

  friend bool operator==(const GenerationCorrectionPayload&, const GenerationCorrectionPayload&) = default;
};
VELMORA_JSON_DECLARE(GenerationCorrectionPayload)

enum class CorrectionJobState : std::uint8_t { pending, terminal };
VELMORA_JSON_DECLARE(CorrectionJobState)

struct CorrectionJob {
  std::string id;
  std::string account_key;
  std::string generation_id;
  GenerationCorrectionPayload payload;
  std::uint64_t revision = 0;
  CorrectionJobState state = CorrectionJobState::pending;
  std::uint64_t created_at_ms = 0;  // 0 in files written before it existed
  std::uint32_t attempt_count = 0;
  std::uint64_t next_attempt_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::uint16_t> last_error_status;
  std::optional<std::string> last_trace_id;

  friend bool operator==(const CorrectionJob&, const CorrectionJob&) = default;
};
VELMORA_JSON_DECLARE(CorrectionJob)

struct CorrectionOutboxFile {
  std::uint8_t version = 1;
  std::vector<CorrectionJob> jobs;

  friend bool operator==(const CorrectionOutboxFile&, const CorrectionOutboxFile&) = default;
};
VELMORA_JSON_DECLARE(CorrectionOutboxFile)

Result<CorrectionOutboxFile> parse_correction_outbox_file(std::string_view bytes);
Result<GenerationCorrectionPayload> parse_correction_payload(std::string_view text);
Result<CorrectionJob> deserialize_correction_job(std::string_view text);

std::string serialize_correction_outbox(const CorrectionOutboxFile& document);
// The same bytes through a sink in chunks; the sink's first error.
Result<void> serialize_correction_outbox(const CorrectionOutboxFile& document, json::ByteSink& sink);
std::string serialize_correction_job(const CorrectionJob& job);
std::string serialize_correction_payload(const GenerationCorrectionPayload& payload);

// What may enter the outbox (and be loaded from it): a trimmed generationId
// of 1 to 128 bytes, "TRANSLATE" or "POLISH", texts of at most 20,000
// characters. The error is the message text.
Result<void> validate_correction_payload(const GenerationCorrectionPayload& payload);
// What may be sent: the id must also be a safe path segment (ASCII letters,
// digits, "_" and "-"), since both senders place it in the request path.
hot_words::Outcome<hot_words::Ok> validate_generation_correction(const GenerationCorrectionPayload& payload);

}  // namespace velmora::personalization
