#pragma once

// The few Unicode rules that configuration, the channel file and the log
// share: UTF-8 validity, the White_Space property for trimming, control
// characters, counting and cutting by scalar value, and lossy decoding.
// Input is UTF-8 bytes; invalid sequences are never passed through silently:
// callers either refuse the text or replace each invalid sequence by U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes U+FFFD, as WHATWG and Unicode's
// recommended practice decode.
std::string decode_utf8_lossy(std::string_view bytes);

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t scalar);

// Trims White_Space at both ends. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);
// The byte offset of the first White_Space scalar, or text.size().
std::size_t find_white_space(std::string_view text);

// Drops U+0000..U+001F and U+007F..U+009F and keeps at most `max_scalars`
// scalar values of the rest. `text` must be valid UTF-8.
std::string drop_controls_and_limit(std::string_view text, std::size_t max_scalars);

std::size_t count_scalars(std::string_view text);
// The first `max_scalars` scalar values (the whole text when shorter).
std::string_view first_scalars(std::string_view text, std::size_t max_scalars);

// ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view left, std::string_view right);

}  // namespace velmora::text
