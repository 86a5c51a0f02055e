#pragma once

// UTF conversions the worker's pure code needs, with the Windows converters'
// behaviour: UTF-16 to UTF-8 replaces a lone surrogate with U+FFFD (as
// WideCharToMultiByte(CP_UTF8, 0) does); UTF-8 to UTF-16 is strict and
// rejects invalid input as a whole (as MB_ERR_INVALID_CHARS does).

#include <optional>
#include <string>
#include <string_view>

namespace mirelle {

std::string utf16_to_utf8(std::u16string_view text);
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view bytes);

// The part after the last "\" or "/"; the whole text when there is neither.
std::u16string_view path_file_name(std::u16string_view path);

// Equal when A-Z and a-z are taken as the same (the names compared are ASCII:
// executable and window class names of known programs).
bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

}  // namespace mirelle
