/*
 * Trims blanks from both ends of a text and hands Base64 decoding to the shared lenient decoder.
 */
#include "travik/line_protocol.h"

#include "common/base64.h"

namespace travik {
namespace {

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string base64_decode(std::string_view text) { return velmora::base64::decode_lenient(text); }

// Returns a view into the caller's buffer; all-blank input gives an empty one.
std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace travik
