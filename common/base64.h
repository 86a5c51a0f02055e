#pragma once

// Base64 (RFC 4648) over an alphabet of the caller's choice, with or without
// padding. Two ways to read: strict, where every byte string has exactly one
// spelling and anything else is refused, and lenient, for peers that wrap
// lines or add noise. What a caller adds on top (trimming, size limits, the
// error it answers) stays with the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

inline constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum class Padding : std::uint8_t {
  written,  // "=" fills the last group of four
  omitted,  // the text ends after its last character; "=" is no character
};

struct Form {
  std::string_view alphabet = standard_alphabet;  // 64 distinct ASCII characters, "=" not among them
  Padding padding = Padding::written;
};

inline constexpr Form standard_form{};

std::string encode(std::string_view bytes, const Form& form = standard_form);

// Strict: only the alphabet's characters; with written padding whole groups
// of four and "=" only to fill the last one; with omitted padding no "=" and
// no lone last character; the bits after the last byte are zero. None when the
// text breaks any of these.
std::optional<std::string> decode(std::string_view text, const Form& form = standard_form);
// The byte count decode() would give, without the bytes; none where it refuses.
std::optional<std::size_t> strict_decoded_size(std::string_view text, const Form& form = standard_form);

// Lenient: skips every character outside the alphabet (white space, line
// breaks, noise), ends at the first "=" and drops left-over bits. Never fails.
std::string decode_lenient(std::string_view text, std::string_view alphabet = standard_alphabet);

}  // namespace velmora::base64
