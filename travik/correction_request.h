#pragma once

// Reading a track_correction request: four string fields pulled out of the
// decoded JSON by a small lenient extractor (velmora writes the object; no
// general parser is needed), then checked. The generationId is echoed into
// every tracking line, so an id holding a control byte is refused and never
// echoed.

#include <cstdint>
#include <string>
#include <string_view>

#include "travik/line_sink.h"

namespace travik {

inline constexpr std::size_t kMaxOriginalTextUnits = 20000;
inline constexpr std::size_t kMaxPolishInsertedUnits = 20000;
inline constexpr std::size_t kMaxDeliveryInsertedUnits = 200000;

struct CorrectionTrackingRequest {
  std::uint64_t sequence = 0;
  std::string generation_id;
  std::string operation_type;  // "POLISH" or "DELIVERY"
  std::string server_original_text;
  std::string inserted_text;
  std::u16string inserted_text_utf16;
  LineSink sink;
};

// True when the key's string value was read completely; value holds the
// decoded UTF-8 (what was read before a failure is unspecified).
bool extract_json_string_field(std::string_view json, std::string_view key, std::string& value);

// True when accepted; the record holds what was read in every case.
bool parse_correction_request(std::string_view json, CorrectionTrackingRequest& request);

// The id a "skipped" line may carry for a refused request: what was read of
// it, or nothing when that holds a control byte.
std::string_view skipped_generation_id(const CorrectionTrackingRequest& request);

}  // namespace travik
