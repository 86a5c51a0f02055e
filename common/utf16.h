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

}  // namespace velmora::text
