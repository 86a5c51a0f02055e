/*
 * Wraps the shared UTF converters and adds two small helpers for file names and case-blind
 * comparison.
 */
#include "worker/text_convert.h"

#include "common/utf16.h"

namespace mirelle {

std::string utf16_to_utf8(std::u16string_view text) { return velmora::text::utf16_to_utf8_lossy(text); }

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view bytes) {
  return velmora::text::utf8_to_utf16_strict(bytes);
}

std::u16string_view path_file_name(std::u16string_view path) {
  // The result is a view into path, which must outlive it; a path ending in a slash gives an empty
  // view.
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so É and é stay different.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace mirelle
