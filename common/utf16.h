#pragma once

// UTF-8 and UTF-16 for the helpers' Win32 and UI Automation texts. Portable
// (no ICU), so the Windows helpers and their native tests share it.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Refuses the whole text at the first invalid sequence (overlong forms,
// surrogates, values past U+10FFFF, cut sequences).
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view bytes);

// A lone surrogate becomes U+FFFD; nothing is refused.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// Appends one code point (U+0000 included) as 1 to 4 bytes.
void append_utf8(std::string& out, char32_t code_point);

// The user's previous clipboard text as 4 lowercase hex digits per UTF-16
// unit, up to the first zero unit. Empty unless a zero unit lies within the
// count at index 1..20000: a text without terminator, an empty text and a
// text over 20000 units all give "". travik decodes what the worker encodes,
// so both helpers share this one encoder.
std::string utf16_to_hex(const char16_t* units, std::size_t count);

}  // namespace velmora::text
