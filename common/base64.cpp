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

namespace {

// The strict reading; writes the bytes through `out` when given. Answers the
// byte count, or none when the text breaks a rule.
std::optional<std::size_t> read_strict(std::string_view text, const Form& form, std::string* out) {
  if (form.padding == Padding::written) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", and only at the very end.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  if (text.size() % 4 == 1) return std::nullopt;  // six bits make no byte
  const ValueTable table = value_table(form.alphabet);
  // Whole groups of four characters first, into a buffer of the final size:
  // images of several MiB pass through here.
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  const std::size_t size = groups * 3 + (rest == 0 ? 0 : rest - 1);
  if (out != nullptr) out->assign(size, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (std::size_t group = 0; group < groups; ++group, in += 4) {
    const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    if (out == nullptr) continue;
    const std::uint32_t bits =
        (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    (*out)[at++] = static_cast<char>(bits >> 16);
    (*out)[at++] = static_cast<char>((bits >> 8) & 0xFF);
    (*out)[at++] = static_cast<char>(bits & 0xFF);
  }
  if (rest > 0) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const int value = table[in[i]];
      if (value < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // Two characters hold one byte and four spare bits, three hold two bytes
    // and two spare bits; the spare bits must be zero.
    const int spare = rest == 2 ? 4 : 2;
    if ((bits & ((1u << spare) - 1)) != 0) return std::nullopt;
    bits >>= spare;
    if (out != nullptr) {
      if (rest == 3) (*out)[at++] = static_cast<char>(bits >> 8);
      (*out)[at++] = static_cast<char>(bits & 0xFF);
    }
  }
  return size;
}

}  // namespace

std::optional<std::string> decode(std::string_view text, const Form& form) {
  std::string out;
  if (!read_strict(text, form, &out).has_value()) return std::nullopt;
  return out;
}

std::optional<std::size_t> strict_decoded_size(std::string_view text, const Form& form) {
  return read_strict(text, form, nullptr);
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
