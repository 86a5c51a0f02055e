#pragma once

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//
// Contract: base64_encode never fails. base64_decode_strict accepts only the
// canonical form: a length that is a multiple of four, padding only at the
// end, no white space, and zero bits in the unused low bits of the last
// symbol, so every byte string has exactly one accepted text. Anything else
// is nothing.

#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode_strict(std::string_view text);
