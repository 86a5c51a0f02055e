#pragma once

// The audio file record of one history record. Seven members are required
// (`cleaned` reads as false when missing); none accepts null; the writers
// always write all eight. The array form needs the first seven values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::records {

struct HistoryAudio {
  std::string file_name;
  std::string format;
  std::uint64_t duration_ms = 0;
  std::uint64_t byte_length = 0;
  std::uint64_t pcm_byte_length = 0;
  std::string pcm_sha256;  // hexadecimal
  std::string created_at;  // RFC 3339
  bool cleaned = false;

  friend bool operator==(const HistoryAudio&, const HistoryAudio&) = default;
};
VELMORA_JSON_DECLARE(HistoryAudio)

Result<HistoryAudio> deserialize_history_audio(std::string_view text);
// 1 to 8 for the key's member, 0 for any other key.
std::size_t history_audio_field(std::string_view key);
std::string write_history_audio_json(const HistoryAudio& audio);
nlohmann::ordered_json history_audio_to_value(const HistoryAudio& audio);

}  // namespace velmora::records
