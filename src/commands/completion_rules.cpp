/*
 * Pure text rules for finishing a dictation: they work on their arguments alone and keep no state
 * between calls. Some decide whether a text counts as content, others bring a failure message into
 * fixed limits, and the rest prepare ids, paths and JSON for use outside. The completion code
 * calls them before it claims a dictation, while it fills the history item, and before it sends
 * helper lines or telemetry.
 */
#include "commands/completion_rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "common/json/record.h"
#include "common/text.h"
#include "history_store/history_database.h"

namespace velmora::commands {
namespace {

// Sorted, for the binary search.
constexpr std::array<char32_t, 33> kContentFreeMarks = [] {
  std::array<char32_t, 33> marks{U'\uFF0C', U',',      U'\u3002', U'\uFF01', U'\uFF1F', U'!',      U'?',
                                 U'\uFF1B', U';',      U'\uFF1A', U':',      U'\u3001', U'\uFF08', U'\uFF09',
                                 U'(',      U')',      U'\u300A', U'\u300B', U'\u3010', U'\u3011', U'[',
                                 U']',      U'\u2022', U'\u00B7', U'\u2026', U'\u2014', U'-',      U'"',
                                 U'\'',     U'\u201C', U'\u201D', U'\u2018', U'\u2019'};
  // Sorting at compile time lets the list above stand in any order. The array size has to match
  // the number of entries, since unfilled places would become U+0000 and count as marks.
  std::sort(marks.begin(), marks.end());
  return marks;
}();

constexpr std::size_t kPresentationMessageScalars = 80;
constexpr std::size_t kPresentationActionScalars = 40;
constexpr std::uint64_t kShortestPresentationMs = 1000;
constexpr std::uint64_t kLongestPresentationMs = 10000;

}  // namespace

Result<std::pair<std::string, std::string>> check_meaningful_content(std::string_view transcript,
                                                                     std::string_view result) {
  const std::string_view transcript_trimmed = text::trim_white_space(transcript);
  if (transcript_trimmed.empty()) return make_error(ErrorCode::invalid_argument, std::string(kNoMeaningfulContent));
  const std::string_view result_trimmed = text::trim_white_space(result);
  if (result_trimmed.empty()) return make_error(ErrorCode::invalid_argument, std::string(kInvalidRealtimeResult));
  return std::pair{std::string(transcript_trimmed), std::string(result_trimmed)};
}

std::uint32_t count_visible_graphemes(std::string_view text) { return history_store::count_visible_characters(text); }

bool has_meaningful_failure_content(std::string_view transcript) {
  // U8_NEXT works with 32-bit offsets, so a longer text is examined up to INT32_MAX bytes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(transcript.size(), INT32_MAX));
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    // Moves offset past the sequence it read and yields a negative scalar for ill-formed UTF-8, so
    // the loop advances on bad bytes too.
    U8_NEXT(transcript.data(), offset, length, scalar);
    if (scalar < 0) return true;  // not a mark and not white space
    const auto c = static_cast<char32_t>(scalar);
    if (text::is_unicode_white_space(c)) continue;
    if (!std::binary_search(kContentFreeMarks.begin(), kContentFreeMarks.end(), c)) return true;
  }
  // Reached for an empty text as well. A lone comma with spaces ends here; the same comma followed
  // by a letter returned true above.
  return false;
}

std::optional<records::RecorderFailurePresentation> normalise_failure_presentation(
    const records::RecorderFailurePresentation& given) {
  records::RecorderFailurePresentation out;
  // Trimmed before cutting, so leading white space does not use up the 80 scalars.
  out.message = std::string(text::first_scalars(text::trim_white_space(given.message), kPresentationMessageScalars));
  if (out.message.empty()) return std::nullopt;
  const bool known = given.severity == "info" || given.severity == "warning" || given.severity == "action-required";
  out.severity = known ? given.severity : "warning";
  // A duration of 0 becomes 1000 ms and 60000 becomes 10000 ms.
  out.duration_ms = std::clamp(given.duration_ms, kShortestPresentationMs, kLongestPresentationMs);
  out.show_main_window = given.show_main_window;
  out.action = std::string(text::first_scalars(text::trim_white_space(given.action), kPresentationActionScalars));
  return out;
}

std::string sorted_failed_payload_json(const records::DictationFailedPayload& payload) {
  // nlohmann::json keeps object members in a std::map: written, they come
  // out in name order at every depth.
  return nlohmann::json::parse(json::to_text(payload)).dump();
}

// The result is a view into path, so path has to outlive it. "C:\Apps\Editor.exe" gives "Editor",
// "a.tar.gz" gives "a.tar", and a path ending in a separator gives an empty name.
std::string_view windows_file_stem(std::string_view path) {
  const auto separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name == "." || name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return name;
}

// The largest possible limit keeps the length cut out of the comparison, so a shorter result means
// that characters were dropped.
bool holds_control_character(std::string_view text) {
  return text::drop_controls_and_limit(text, std::numeric_limits<std::size_t>::max()).size() != text.size();
}

}  // namespace velmora::commands
