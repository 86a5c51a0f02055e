#include "common/base64.h"

#include <array>

namespace velmora::base64 {
namespace {

using ValueTable = std::array<signed char, 256>;

ValueTable value_table(std::string_view alphabet) {
  ValueTable table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size() && i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}

}  // namespace

std::string encode(std::string_view bytes, const Form& form) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += form.alphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += form.alphabet[(bits << (6 - held)) & 0x3F];
  if (form.padding == Padding::written) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const Form& form) {
  if (form.padding == Padding::written) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  if (text.size() % 4 == 1) return std::nullopt;  // six bits make no byte
  const ValueTable table = value_table(form.alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const signed char value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::string decode_lenient(std::string_view text, std::string_view alphabet) {
  const ValueTable table = value_table(alphabet);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    const signed char value = table[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

}  // namespace velmora::base64
