#pragma once

// The text rules of a dictation's end: what counts as content, the visible
// character count of a history item, the normalising of the recorder's
// failure presentation, and the forms of the texts that reach other
// programs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "records/payloads.h"

namespace velmora::commands {

inline constexpr std::string_view kNoMeaningfulContent = "NO_MEANINGFUL_CONTENT";
inline constexpr std::string_view kInvalidRealtimeResult = "INVALID_REALTIME_RESULT";

// (transcriptTrimmed, resultTrimmed), or "NO_MEANINGFUL_CONTENT" for a blank
// transcript (tested first), "INVALID_REALTIME_RESULT" for a blank result.
Result<std::pair<std::string, std::string>> check_meaningful_content(std::string_view transcript,
                                                                     std::string_view result);

// Extended grapheme clusters holding something other than white space.
std::uint32_t count_visible_graphemes(std::string_view text);

// A failure's transcript is worth keeping when it holds a character that is
// neither white space nor one of the punctuation marks a recogniser emits
// on its own.
bool has_meaningful_failure_content(std::string_view transcript);

// Nothing when the trimmed message is empty: the failure is then handled as
// if no presentation had been sent.
std::optional<records::RecorderFailurePresentation> normalise_failure_presentation(
    const records::RecorderFailurePresentation& given);

// The recorder reads "dictation:failed" as a map value: every key, the
// nested presentation's too, in name order.
std::string sorted_failed_payload_json(const records::DictationFailedPayload& payload);

// The last component of a Windows or POSIX path without its final
// extension; a leading dot is part of the name (".hidden" stays whole).
std::string_view windows_file_stem(std::string_view path);

// A control character (C0, DEL or C1) would split or forge a helper line.
bool holds_control_character(std::string_view text);

}  // namespace velmora::commands
