#include "travik/correction_request.h"

#include <optional>

#include "common/utf16.h"
#include "travik/line_protocol.h"

namespace travik {
namespace {

std::optional<std::uint32_t> read_hex4(std::string_view json, std::size_t at) {
  if (at + 4 > json.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = json[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// An invalid sequence empties the whole text.
std::u16string utf8_to_utf16_or_empty(std::string_view bytes) {
  return velmora::text::utf8_to_utf16_strict(bytes).value_or(std::u16string());
}

}  // namespace

bool extract_json_string_field(std::string_view json, std::string_view key, std::string& value) {
  std::string quoted_key = "\"";
  quoted_key += key;
  quoted_key += '"';
  const std::size_t key_at = json.find(quoted_key);
  if (key_at == std::string_view::npos) return false;
  const std::size_t colon = json.find(':', key_at + quoted_key.size());
  if (colon == std::string_view::npos) return false;
  const std::size_t open = json.find('"', colon + 1);
  if (open == std::string_view::npos) return false;

  value.clear();
  for (std::size_t i = open + 1; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '"') return true;
    if (c < 0x20) return false;
    if (c != '\\') {
      value += static_cast<char>(c);
      continue;
    }
    if (++i >= json.size()) return false;
    switch (json[i]) {
      case '"': value += '"'; break;
      case '/': value += '/'; break;
      case '\\': value += '\\'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> unit = read_hex4(json, i + 1);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        i += 4;
        std::uint32_t code_point = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (i + 2 >= json.size() || json[i + 1] != '\\' || json[i + 2] != 'u') return false;
          std::optional<std::uint32_t> low = read_hex4(json, i + 3);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          i += 6;
          code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        velmora::text::append_utf8(value, code_point);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool parse_correction_request(std::string_view json, CorrectionTrackingRequest& request) {
  if (!extract_json_string_field(json, "generationId", request.generation_id)) return false;
  if (!extract_json_string_field(json, "operationType", request.operation_type)) return false;
  const bool original_read = extract_json_string_field(json, "serverOriginalText", request.server_original_text);
  const bool inserted_read = extract_json_string_field(json, "insertedText", request.inserted_text);
  if (!original_read || !inserted_read) return false;

  const std::u16string original = utf8_to_utf16_or_empty(request.server_original_text);
  request.inserted_text_utf16 = utf8_to_utf16_or_empty(request.inserted_text);
  const bool polish = request.operation_type == "POLISH";
  const bool delivery = request.operation_type == "DELIVERY";
  const std::size_t inserted_limit = polish ? kMaxPolishInsertedUnits : kMaxDeliveryInsertedUnits;
  // The id goes into every tracking line: a control byte there would end
  // or split a line of ours.
  return !request.generation_id.empty() && !holds_control_byte(request.generation_id) && (polish || delivery) &&
         (!polish || !original.empty()) && !request.inserted_text_utf16.empty() &&
         original.size() <= kMaxOriginalTextUnits && request.inserted_text_utf16.size() <= inserted_limit;
}

std::string_view skipped_generation_id(const CorrectionTrackingRequest& request) {
  if (holds_control_byte(request.generation_id)) return {};
  return request.generation_id;
}

}  // namespace travik
