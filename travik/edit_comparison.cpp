#include "travik/edit_comparison.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace travik {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPunctuation[] = {
#include "travik/punctuation_ranges.inc"
};

constexpr CodePointRange kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

constexpr std::size_t kComparedUnits = 1000;

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t code_point) {
  const CodePointRange* end = ranges + N;
  const CodePointRange* found =
      std::lower_bound(ranges, end, code_point, [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return found != end && found->first <= code_point;
}

bool is_spacing(char32_t code_point) { return in_ranges(kWhiteSpace, code_point); }

// The candidate test's blank set: white space as fields show it, with the
// BOM, and without NEL.
bool is_blank_unit(char16_t unit) {
  switch (unit) {
    case 0x0020: case 0x0009: case 0x000B: case 0x000C: case 0x000D: case 0x000A: case 0x00A0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

bool starts_with(std::u16string_view text, std::u16string_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// Knuth-Morris-Pratt: fields repeat letters in long runs, where a plain
// search compares most of a long inserted text at every position.
bool contains(std::u16string_view text, std::u16string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  std::vector<std::size_t> border(part.size(), 0);
  for (std::size_t i = 1, k = 0; i < part.size(); ++i) {
    while (k > 0 && part[i] != part[k]) k = border[k - 1];
    if (part[i] == part[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != part[k]) k = border[k - 1];
    if (text[i] == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

char flag(bool value) { return value ? '1' : '0'; }

std::string utf16_length(std::size_t length) { return std::to_string(length); }

}  // namespace

bool is_removable_unit(char16_t unit) {
  return unit == 0x000A || unit == 0x000D || (unit >= 0x200B && unit <= 0x200F) || unit == 0xFEFF;
}

NormalizedText normalize_text(std::u16string_view text) {
  NormalizedText normalized;
  normalized.text.reserve(text.size());
  normalized.index.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_removable_unit(text[i])) continue;
    normalized.text.push_back(text[i]);
    normalized.index.push_back(i);
  }
  return normalized;
}

std::u16string normalize_for_comparison(std::u16string_view text) {
  return normalize_text(text.substr(0, std::min(text.size(), kComparedUnits))).text;
}

std::vector<char32_t> to_code_points(std::u16string_view text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      points.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      points.push_back(unit);
    }
  }
  return points;
}

bool is_punctuation(char32_t code_point) { return in_ranges(kPunctuation, code_point); }

bool locate_inserted_text(std::u16string_view field, std::u16string_view inserted, std::int64_t caret,
                          std::int64_t selection_length, TextRange& range, bool& found_anywhere) {
  found_anywhere = false;
  if (inserted.empty()) return false;
  const std::int64_t length = static_cast<std::int64_t>(inserted.size());
  const std::int64_t field_length = static_cast<std::int64_t>(field.size());
  if (caret >= 0) {
    std::array<std::int64_t, 2> candidates = {selection_length == length ? caret : -1,
                                              caret >= length ? caret - length : -1};
    for (std::int64_t c : candidates) {
      if (c < 0 || c + length > field_length) continue;
      if (field.substr(static_cast<std::size_t>(c), inserted.size()) == inserted) {
        range = TextRange{static_cast<std::uint64_t>(c), inserted.size()};
        found_anywhere = true;
        return true;
      }
    }
  }

  const NormalizedText normal_field = normalize_text(field);
  const NormalizedText normal_inserted = normalize_text(inserted);
  const std::size_t m = normal_inserted.text.size();
  if (m == 0) return false;
  const auto span = [&](std::size_t first, std::size_t last) {
    return TextRange{normal_field.index[first], normal_field.index[last] - normal_field.index[first] + 1};
  };

  if (caret >= 0) {
    const std::size_t k = static_cast<std::size_t>(
        std::lower_bound(normal_field.index.begin(), normal_field.index.end(), static_cast<std::uint64_t>(caret)) -
        normal_field.index.begin());
    if (k >= m && std::u16string_view(normal_field.text).substr(k - m, m) == normal_inserted.text) {
      range = span(k - m, k - 1);
      found_anywhere = true;
      return true;
    }
  }

  const std::size_t raw = field.find(inserted);
  if (raw != std::u16string_view::npos) {
    found_anywhere = true;
    if (field.find(inserted, raw + 1) == std::u16string_view::npos) {
      range = TextRange{raw, inserted.size()};
      return true;
    }
  }

  const std::size_t g = normal_field.text.find(normal_inserted.text);
  if (g == std::u16string::npos) return false;
  found_anywhere = true;
  // Twice in the field: guessing would track the wrong copy.
  if (normal_field.text.find(normal_inserted.text, g + 1) != std::u16string::npos) return false;
  range = span(g, g + m - 1);
  return true;
}

bool arm_edit_tracker(EditTracker& tracker, std::u16string_view field, std::u16string_view inserted,
                      std::int64_t caret, std::int64_t selection_length, std::uint64_t now, bool& found_anywhere) {
  TextRange range;
  if (!locate_inserted_text(field, inserted, caret, selection_length, range, found_anywhere)) return false;
  tracker.baseline.assign(field);
  tracker.baseline_normalized = normalize_text(field).text;
  tracker.inserted_normalized = normalize_text(inserted).text;
  tracker.inserted_length = inserted.size();
  tracker.prefix.assign(field.substr(0, range.start));
  const std::size_t end = range.start + range.length;
  tracker.suffix = end < field.size() ? std::u16string(field.substr(end, kTrackerSuffixUnits)) : std::u16string();
  tracker.last_normalized = tracker.baseline_normalized;
  tracker.pending_edit.clear();
  tracker.pending = false;
  tracker.field_non_empty = !field.empty();
  tracker.deadline = now + kTrackerArmedMs;
  return !tracker.inserted_normalized.empty();
}

void extend_tracker_deadline(EditTracker& tracker, std::uint64_t now) {
  tracker.deadline = std::max(tracker.deadline, now + kTrackerActivityMs);
  // While the user is still working on the text, give the edit its time.
  if (tracker.field_non_empty && (tracker.pending || !contains(tracker.last_normalized, tracker.inserted_normalized))) {
    tracker.deadline = std::max(tracker.deadline, now + kTrackerArmedMs);
  }
}

std::optional<TextRange> locate_edited_range(std::u16string_view current, std::u16string_view prefix,
                                             std::u16string_view suffix, std::uint64_t inserted_length,
                                             std::int64_t inserted_normalized_length) {
  const bool suffix_all_removable =
      !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char16_t u) { return is_removable_unit(u); });
  if (suffix_all_removable) {
    // Normalization would erase the suffix: it has to match as it is, once.
    if (!starts_with(current, prefix)) return std::nullopt;
    const std::size_t b = current.find(suffix, prefix.size());
    if (b == std::u16string_view::npos || current.find(suffix, b + 1) != std::u16string_view::npos) {
      return std::nullopt;
    }
    return TextRange{prefix.size(), b - prefix.size()};
  }

  const NormalizedText normal_current = normalize_text(current);
  const NormalizedText normal_prefix = normalize_text(prefix);
  if (!starts_with(normal_current.text, normal_prefix.text)) return std::nullopt;

  std::optional<std::size_t> suffix_at;  // normalized position; none: the end
  if (!suffix.empty()) {
    const std::u16string normal_suffix = normalize_text(suffix).text;
    const std::uint64_t expected =
        normal_prefix.text.size() +
        (inserted_normalized_length >= 0 ? static_cast<std::uint64_t>(inserted_normalized_length) : inserted_length);
    std::uint64_t best_distance = 0;
    for (std::size_t at = normal_current.text.find(normal_suffix, normal_prefix.text.size());
         at != std::u16string::npos; at = normal_current.text.find(normal_suffix, at + 1)) {
      const std::uint64_t distance = at > expected ? at - expected : expected - at;
      if (!suffix_at || distance < best_distance) {
        suffix_at = at;
        best_distance = distance;
      }
      // Occurrences come in order, so past the expected place each one is
      // farther than the last: a suffix repeated through a long field would
      // otherwise be matched at every position.
      if (at >= expected) break;
    }
    if (!suffix_at) return std::nullopt;
  }

  std::size_t start = 0;
  if (starts_with(current, prefix)) {
    start = prefix.size();
  } else {
    if (!normal_prefix.text.empty()) start = normal_current.index[normal_prefix.text.size() - 1] + 1;
    const std::size_t kept_end = normal_prefix.text.empty() ? 0 : normal_prefix.index.back() + 1;
    const std::size_t tail = prefix.size() - kept_end;
    if (tail > 0 && start + tail <= current.size() && current.substr(start, tail) == prefix.substr(kept_end)) {
      start += tail;
    }
  }

  std::size_t end = suffix_at ? normal_current.index[*suffix_at] : current.size();
  if (suffix_at) {
    std::size_t leading = 0;
    while (leading < suffix.size() && is_removable_unit(suffix[leading])) ++leading;
    // Line breaks in front of the suffix stay with it, not with the edit.
    if (leading > 0 && end >= leading && start + leading <= end &&
        current.substr(end - leading, leading) == suffix.substr(0, leading)) {
      end -= leading;
    }
  }
  if (end < start) return std::nullopt;
  return TextRange{start, end - start};
}

std::optional<std::u16string> extract_edited_text(std::u16string_view current, std::u16string_view prefix,
                                                  std::u16string_view suffix, std::uint64_t inserted_length,
                                                  std::int64_t inserted_normalized_length) {
  const std::optional<TextRange> range =
      locate_edited_range(current, prefix, suffix, inserted_length, inserted_normalized_length);
  if (!range) return std::nullopt;
  return std::u16string(current.substr(range->start, range->length));
}

bool adds_only_punctuation(std::u16string_view shorter, std::u16string_view longer) {
  if (shorter.empty() || shorter.size() >= longer.size()) return false;
  const std::vector<char32_t> a = to_code_points(shorter);
  const std::vector<char32_t> b = to_code_points(longer);
  std::size_t cursor = 0;
  bool punctuation_added = false;
  for (char32_t point : b) {
    if (cursor < a.size() && point == a[cursor]) {
      ++cursor;
    } else if (is_punctuation(point)) {
      punctuation_added = true;
    } else if (!is_spacing(point)) {
      return false;
    }
  }
  return cursor == a.size() && punctuation_added;
}

bool is_punctuation_only_edit(const EditTracker& tracker, std::u16string_view current_normalized,
                              std::u16string_view edited_normalized) {
  if (!adds_only_punctuation(tracker.inserted_normalized, edited_normalized)) return false;
  const std::size_t p = normalize_text(tracker.prefix).text.size();
  const std::size_t m = tracker.inserted_normalized.size();
  const std::u16string_view baseline = tracker.baseline_normalized;
  if (p + m > baseline.size()) return false;
  std::u16string expected(baseline.substr(0, p));
  expected += edited_normalized;
  expected += baseline.substr(p + m);
  return current_normalized == expected;
}

bool check_edit_acceptance(std::u16string_view reference, std::u16string_view edited,
                           std::u16string_view inserted_normalized, AcceptanceVerdict* verdict) {
  AcceptanceVerdict result;
  const auto finish = [&](const char* reason) {
    result.reason = reason;
    if (verdict) *verdict = result;
    return result.reason == "accepted";
  };
  if (reference.empty() || inserted_normalized.empty()) return finish("empty-text");

  const std::u16string reference_compared = normalize_for_comparison(reference);
  const std::vector<char32_t> a = to_code_points(reference_compared);
  const std::vector<char32_t> b = to_code_points(normalize_for_comparison(edited));
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  const std::size_t a_middle = a.size() - p - s;
  const std::size_t b_middle = b.size() - p - s;
  // One row of the longest-common-subsequence table over the middles.
  std::vector<std::uint32_t> row(b_middle + 1, 0);
  for (std::size_t i = 0; i < a_middle; ++i) {
    std::uint32_t diagonal = 0;
    for (std::size_t j = 0; j < b_middle; ++j) {
      const std::uint32_t above = row[j + 1];
      row[j + 1] = a[p + i] == b[p + j] ? diagonal + 1 : std::max(above, row[j]);
      diagonal = above;
    }
  }
  const std::uint64_t common = row[b_middle];
  result.removed = a_middle - common;
  result.added = b_middle - common;
  result.edit_counts_known = true;

  if (edited.size() * 5 < reference.size()) return finish("remaining-below-20-percent");
  const std::uint64_t n = reference_compared.size();
  if (2 * result.removed > n) return finish("removed-over-50-percent");
  if (result.removed + result.added > 2 * n) return finish("total-edits-over-200-percent");
  return finish("accepted");
}

EditEvaluation evaluate_edit(EditTracker& tracker, std::u16string_view current, std::uint64_t now) {
  EditEvaluation evaluation;
  const std::u16string normal_current = normalize_text(current).text;
  const bool prefix_matched = starts_with(normal_current, normalize_text(tracker.prefix).text);
  const std::optional<std::u16string> extracted =
      extract_edited_text(current, tracker.prefix, tracker.suffix, tracker.inserted_length,
                          static_cast<std::int64_t>(tracker.inserted_normalized.size()));
  const bool range_matched = extracted.has_value();
  const std::u16string edited = extracted.value_or(std::u16string());
  const std::u16string normal_edited = normalize_text(edited).text;
  const bool punctuation_only = range_matched && is_punctuation_only_edit(tracker, normal_current, normal_edited);

  AcceptanceVerdict verdict;
  // A punctuation-only edit is accepted without the filter, which would
  // count it against the whole field.
  const bool accepted =
      punctuation_only ||
      (range_matched && (normal_edited.empty() ||
                         check_edit_acceptance(tracker.baseline, current, tracker.inserted_normalized, &verdict)));

  const bool changed = normal_current != tracker.last_normalized;
  tracker.last_normalized = normal_current;
  tracker.field_non_empty = !current.empty();
  tracker.pending = false;
  tracker.pending_edit.clear();

  const std::string lengths = " currentLength=" + utf16_length(normal_current.size()) +
                              " editedLength=" + utf16_length(edited.size());
  if (accepted) {
    const bool has_visible = std::any_of(current.begin(), current.end(), [](char16_t u) { return !is_blank_unit(u); });
    const bool candidate = has_visible && !normal_edited.empty() &&
                           (punctuation_only || !contains(normal_current, tracker.inserted_normalized));
    tracker.pending = candidate;
    if (candidate) tracker.pending_edit = edited;
    if (changed) {
      evaluation.diagnostic = std::string("reason=") + (candidate ? "candidate" : "no-correction") + " " +
                              describe_edit_tracker(tracker) + lengths;
    }
    evaluation.deadline_reached = now >= tracker.deadline;
    return evaluation;
  }

  evaluation.valid = false;
  const std::string word = !prefix_matched ? "prefix-mismatch" : (!range_matched ? "suffix-mismatch" : verdict.reason);
  evaluation.diagnostic = "reason=" + word + " " + describe_edit_tracker(tracker) + lengths +
                          " prefixMatched=" + flag(prefix_matched) + " rangeMatched=" + flag(range_matched) +
                          " editCountsKnown=" + flag(verdict.edit_counts_known) +
                          " removed=" + std::to_string(verdict.removed) + " added=" + std::to_string(verdict.added);
  return evaluation;
}

bool is_large_modification(const EditTracker& tracker, std::u16string_view current) {
  const std::optional<std::u16string> edited =
      extract_edited_text(current, tracker.prefix, tracker.suffix, tracker.inserted_length,
                          static_cast<std::int64_t>(tracker.inserted_normalized.size()));
  if (edited) {
    const std::u16string normal_edited = normalize_text(*edited).text;
    if (is_punctuation_only_edit(tracker, normalize_text(current).text, normal_edited)) return false;
    if (tracker.pending && contains(normal_edited, tracker.inserted_normalized) &&
        adds_only_punctuation(tracker.inserted_normalized, normalize_text(tracker.pending_edit).text)) {
      return false;
    }
  }
  return !check_edit_acceptance(tracker.baseline, current, tracker.inserted_normalized, nullptr);
}

EditEvaluation take_pending_edit(EditTracker& tracker) {
  EditEvaluation evaluation;
  evaluation.emit = tracker.pending;
  if (tracker.pending) evaluation.edited_text = tracker.pending_edit;
  tracker.pending = false;
  tracker.pending_edit.clear();
  return evaluation;
}

std::string describe_edit_tracker(const EditTracker& tracker) {
  return "initialLength=" + utf16_length(tracker.baseline_normalized.size()) +
         " insertedLength=" + utf16_length(tracker.inserted_normalized.size()) +
         " prefixLength=" + utf16_length(tracker.prefix.size()) + " suffixLength=" + utf16_length(tracker.suffix.size()) +
         " pending=" + flag(tracker.pending) + " pendingLength=" + utf16_length(tracker.pending_edit.size());
}

}  // namespace travik
