#pragma once

// The text side of correction tracking: where the inserted text sits in the
// field, where the edited range is in later readings, and whether the user's
// edit is a correction worth reporting or a rewrite too large to learn from.
// Pure computation on UTF-16 texts (positions and lengths in code units
// unless code points are named) and millisecond ticks; no I/O, no locks (the
// caller holds the observation's lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travik {

struct NormalizedText {
  std::u16string text;
  std::vector<std::uint64_t> index;  // source position of each kept unit
};

// Line breaks and the invisible format units (zero-width space and joiners,
// direction marks, BOM) that fields add or drop on their own.
bool is_removable_unit(char16_t unit);
NormalizedText normalize_text(std::u16string_view text);
// The same removal over the first 1000 source units only.
std::u16string normalize_for_comparison(std::u16string_view text);
// A lone surrogate stays a code point of its own value.
std::vector<char32_t> to_code_points(std::u16string_view text);
bool is_punctuation(char32_t code_point);

struct TextRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct EditTracker {
  std::u16string baseline;
  std::u16string baseline_normalized;
  std::u16string inserted_normalized;
  std::u16string prefix;
  std::u16string suffix;  // at most 256 units
  std::u16string last_normalized;
  std::u16string pending_edit;
  std::uint64_t inserted_length = 0;
  std::uint64_t deadline = 0;
  bool pending = false;
  bool field_non_empty = false;
};

struct EditEvaluation {
  bool valid = true;
  bool deadline_reached = false;
  bool emit = false;
  std::u16string edited_text;
  std::string diagnostic;
};

struct AcceptanceVerdict {
  std::string reason = "accepted";
  std::uint64_t removed = 0;
  std::uint64_t added = 0;
  bool edit_counts_known = false;
};

inline constexpr std::uint64_t kTrackerArmedMs = 15000;
inline constexpr std::uint64_t kTrackerActivityMs = 2000;
inline constexpr std::size_t kTrackerSuffixUnits = 256;

// caret and selection_length are -1 when unknown.
bool locate_inserted_text(std::u16string_view field, std::u16string_view inserted, std::int64_t caret,
                          std::int64_t selection_length, TextRange& range, bool& found_anywhere);
bool arm_edit_tracker(EditTracker& tracker, std::u16string_view field, std::u16string_view inserted,
                      std::int64_t caret, std::int64_t selection_length, std::uint64_t now, bool& found_anywhere);
void extend_tracker_deadline(EditTracker& tracker, std::uint64_t now);

// inserted_normalized_length -1: expect the suffix after the raw length.
std::optional<TextRange> locate_edited_range(std::u16string_view current, std::u16string_view prefix,
                                             std::u16string_view suffix, std::uint64_t inserted_length,
                                             std::int64_t inserted_normalized_length);
std::optional<std::u16string> extract_edited_text(std::u16string_view current, std::u16string_view prefix,
                                                  std::u16string_view suffix, std::uint64_t inserted_length,
                                                  std::int64_t inserted_normalized_length);

bool adds_only_punctuation(std::u16string_view shorter, std::u16string_view longer);
bool is_punctuation_only_edit(const EditTracker& tracker, std::u16string_view current_normalized,
                              std::u16string_view edited_normalized);
// verdict, when given, receives the reason and the counts computed.
bool check_edit_acceptance(std::u16string_view reference, std::u16string_view edited,
                           std::u16string_view inserted_normalized, AcceptanceVerdict* verdict);

EditEvaluation evaluate_edit(EditTracker& tracker, std::u16string_view current, std::uint64_t now);
bool is_large_modification(const EditTracker& tracker, std::u16string_view current);
EditEvaluation take_pending_edit(EditTracker& tracker);
std::string describe_edit_tracker(const EditTracker& tracker);

}  // namespace travik
