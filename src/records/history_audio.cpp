/*
 * Ties the audio record of a history entry to its JSON form through one table of keys and members,
 * which the reader, the key lookup and both writers share.
 */
#include "records/history_audio.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

template <>
struct Record<records::HistoryAudio> {
  using A = records::HistoryAudio;
  static constexpr std::string_view name = "HistoryAudio";
  // Positions count from 1, so fileName is 1 and cleaned is 8. The one defaulted entry stands
  // last, which lets an array stop after seven values; a required entry placed after it would end
  // that.
  static constexpr auto fields = std::make_tuple(
      required("fileName", &A::file_name), required("format", &A::format), required("durationMs", &A::duration_ms),
      required("byteLength", &A::byte_length), required("pcmByteLength", &A::pcm_byte_length),
      required("pcmSha256", &A::pcm_sha256), required("createdAt", &A::created_at),
      defaulted("cleaned", &A::cleaned));
};

}  // namespace velmora::json

namespace velmora::records {

VELMORA_JSON_RECORD(HistoryAudio)

Result<HistoryAudio> deserialize_history_audio(std::string_view text) { return json::from_text<HistoryAudio>(text); }

std::size_t history_audio_field(std::string_view key) { return json::field_number<HistoryAudio>(key); }

std::string write_history_audio_json(const HistoryAudio& audio) { return json::to_text(audio); }

nlohmann::ordered_json history_audio_to_value(const HistoryAudio& audio) { return json::to_value(audio); }

}  // namespace velmora::records
