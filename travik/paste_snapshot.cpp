/*
 * Reads a window of text from the focused field through UI Automation and turns it into a snapshot
 * the paste code can compare later. The walk starts at the focused element and climbs through its
 * parents; each candidate is read through the text pattern and the value pattern, and one of the
 * two windows is kept. The first element that passes all checks fills the snapshot and ends the
 * walk. With a reference snapshot, elements of another process file or element key are passed over
 * without reading their text.
 */
#include "travik/paste_snapshot.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "worker/text_convert.h"

namespace travik {
namespace {

using mirelle::AutomationTextRange;
using mirelle::TextEndpoint;

// The focused element itself counts as the first, so at most seven parents are examined.
constexpr int kMaxWalkedElements = 8;
// Meant to be farther than a field is long, so the move stops at the document start and the count
// it returns is the distance. It fits in 32 bits, and so does its negation.
constexpr std::int32_t kFarBack = -1000000000;
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Characters from the document start to the given endpoint of range, by
// moving a collapsed clone's end back as far as it goes.
std::optional<std::int32_t> position_of(AutomationTextRange& range, TextEndpoint endpoint) {
  std::unique_ptr<AutomationTextRange> probe = range.clone();
  if (!probe) return std::nullopt;
  const TextEndpoint other = endpoint == TextEndpoint::start ? TextEndpoint::end : TextEndpoint::start;
  // Collapses the clone onto the endpoint being measured by bringing the opposite endpoint there.
  // Without this, the distance would be taken from the wrong side of a non-empty selection.
  if (!probe->move_endpoint_to(other, range, endpoint)) return std::nullopt;
  const std::optional<std::int32_t> moved = probe->move_endpoint_by_characters(TextEndpoint::end, kFarBack);
  // A backward move reports zero or a negative count: an endpoint 12 characters into the document
  // gives -12 and thus position 12. A positive count cannot be a distance to the start and is
  // refused.
  if (!moved || *moved > 0) return std::nullopt;
  return -*moved;
}

}  // namespace

// Returns nothing when the pattern, the document range, the read-only state, the length or the
// window text cannot be had. A missing selection is no failure: the selection fields then just
// stay at -1.
std::optional<PatternWindow> read_text_pattern_window(mirelle::AutomationElement& element, std::int32_t hint,
                                                      std::uint64_t limit) {
  std::unique_ptr<mirelle::AutomationTextPattern> pattern = element.text_pattern();
  if (!pattern) return std::nullopt;
  // The range calls count in signed 32-bit numbers, so the limit is brought into that range; a
  // limit of 0 still reads one character.
  const std::int32_t t = static_cast<std::int32_t>(std::clamp<std::uint64_t>(limit, 1, kMaxInt32));
  std::unique_ptr<AutomationTextRange> document = pattern->document_range();
  if (!document) return std::nullopt;
  const std::optional<bool> read_only = document->is_read_only();
  if (!read_only) return std::nullopt;

  PatternWindow window;
  window.writable = !*read_only;
  const std::optional<std::int32_t> full = position_of(*document, TextEndpoint::end);
  if (!full) return std::nullopt;
  window.full_length = *full;

  std::unique_ptr<AutomationTextRange> selection;
  // A provider may report several selected ranges; the first one stands for the selection and the
  // rest are ignored.
  if (auto ranges = pattern->selection(); ranges && !ranges->empty() && (*ranges)[0]) {
    selection = std::move((*ranges)[0]);
  }
  std::int32_t caret_position = -1;
  if (selection) {
    window.selection_start = position_of(*selection, TextEndpoint::start).value_or(-1);
    caret_position = position_of(*selection, TextEndpoint::end).value_or(-1);
  }

  if (hint >= 0) {
    window.text_offset = std::min(hint, window.full_length);
  } else if (caret_position >= 0) {
    // Centres the window on the caret, then pulls it back so that it does not run past the end.
    // With a caret at 5000, t = 1000 and a length of 5200, the centred start would be 4500 but the
    // window begins at 4200. With neither hint nor caret the offset stays 0.
    window.text_offset = std::min(std::max(caret_position - t / 2, 0), std::max(window.full_length - t, 0));
  }

  std::unique_ptr<AutomationTextRange> range = document->clone();
  // Collapses the clone at the document start, so that the two moves below place first the start
  // and then the end of the window.
  if (!range || !range->move_endpoint_to(TextEndpoint::end, *range, TextEndpoint::start)) return std::nullopt;
  if (window.text_offset > 0) {
    const std::optional<std::int32_t> moved =
        range->move_endpoint_by_characters(TextEndpoint::start, window.text_offset);
    if (!moved) return std::nullopt;
    // The provider may move fewer characters than asked, so the offset stored is the distance
    // really covered.
    window.text_offset = std::max(*moved, 0);
  }
  if (!range->move_endpoint_by_characters(TextEndpoint::end, t)) return std::nullopt;

  if (selection) {
    const std::optional<std::int32_t> start_side =
        range->compare_endpoints(TextEndpoint::start, *selection, TextEndpoint::start);
    const std::optional<std::int32_t> end_side =
        range->compare_endpoints(TextEndpoint::end, *selection, TextEndpoint::start);
    // The caret counts only when the selection start lies within the window, both edges included.
    // Otherwise caret and selection length stay -1 while the document position found earlier is
    // kept.
    if (start_side && *start_side <= 0 && end_side && *end_side >= 0) {
      std::unique_ptr<AutomationTextRange> before = range->clone();
      if (before && before->move_endpoint_to(TextEndpoint::end, *selection, TextEndpoint::start)) {
        if (std::optional<std::u16string> text = before->text(t)) {
          // The caret is the number of UTF-16 units between the window start and the selection
          // start, so it indexes into the window text and not into the document.
          window.caret = static_cast<std::int32_t>(text->size());
        }
      }
      if (std::optional<std::u16string> selected = selection->text(t)) {
        window.selection_length = static_cast<std::int32_t>(selected->size());
      }
    }
  }

  std::optional<std::u16string> text = range->text(t);
  if (!text) return std::nullopt;
  window.text = std::move(*text);
  return window;
}

// This pattern hands over the whole value at once, so the window is cut out here. Offsets are
// therefore plain UTF-16 indexes, and a negative hint means the beginning because no caret is
// known.
std::optional<PatternWindow> read_value_pattern_window(mirelle::AutomationElement& element, std::int32_t hint,
                                                       std::uint64_t limit) {
  std::unique_ptr<mirelle::AutomationValuePattern> pattern = element.value_pattern();
  if (!pattern) return std::nullopt;
  const std::optional<bool> read_only = pattern->is_read_only();
  const std::optional<std::u16string> value = pattern->value();
  if (!read_only || !value) return std::nullopt;

  const std::size_t length = value->size();
  // Never start or end the window between the two halves of a pair.
  std::size_t start = static_cast<std::size_t>(std::max(hint, 0));
  start = std::min(start, length);
  // If units 9 and 10 form a pair and the window would start at 10, it starts at 9 instead, so the
  // pair is kept whole.
  if (start > 0 && start < length && is_low_surrogate((*value)[start])) --start;
  std::size_t end = std::min<std::uint64_t>(start + std::max<std::uint64_t>(limit, 1), length);
  if (end > start && end < length && is_low_surrogate((*value)[end])) --end;

  PatternWindow window;
  window.writable = !*read_only;
  window.full_length = static_cast<std::int32_t>(std::min<std::uint64_t>(length, kMaxInt32));
  window.text = value->substr(start, end - start);
  window.text_offset = static_cast<std::int32_t>(start);
  return window;
}

// A name such as "app.helper.exe" gives "app"; a name without a dot comes back whole, because find
// then yields npos.
std::string_view process_stem(std::string_view file_name) {
  return file_name.substr(0, file_name.find('.'));
}

bool read_paste_target_snapshot(mirelle::Automation* automation, const mirelle::ReaderPlatform& platform,
                                mirelle::EditableInputSnapshot& snapshot,
                                const mirelle::EditableInputSnapshot* reference, std::int32_t hint,
                                std::uint64_t limit) {
  if (automation == nullptr) return false;
  std::unique_ptr<mirelle::AutomationElement> focused = automation->focused_element();
  std::unique_ptr<mirelle::AutomationTreeWalker> walker = automation->control_view_walker();
  if (!focused || !walker) return false;
  const std::optional<bool> focused_focusable = focused->is_keyboard_focusable();

  std::unique_ptr<mirelle::AutomationElement> parent_holder;
  mirelle::AutomationElement* element = focused.get();
  for (int examined = 0; examined < kMaxWalkedElements && element != nullptr; ++examined) {
    std::optional<bool> enabled = element->is_enabled();
    std::optional<bool> focusable = enabled ? element->is_keyboard_focusable() : std::nullopt;
    std::optional<std::int32_t> pid = focusable ? element->process_id() : std::nullopt;
    // Each query above runs only when the one before it answered, so a process id being present
    // proves that all three succeeded.
    const bool queries_ok = pid.has_value();
    const std::int32_t process_id = pid && *pid >= 1 ? *pid : 0;

    const std::u16string path =
        platform.process_image_path ? platform.process_image_path(static_cast<std::uint32_t>(process_id))
                                    : std::u16string();
    const std::string file_name = mirelle::utf16_to_utf8(mirelle::path_file_name(path));
    const std::string key = mirelle::element_runtime_id_key(*element, process_id);

    // Both parts must agree: the element key tells fields apart, and the file name ties the key to
    // the same program.
    const bool matches_reference =
        reference == nullptr || (file_name == reference->process_name && key == reference->element_key);
    if (matches_reference) {
      std::optional<PatternWindow> text_read = read_text_pattern_window(*element, hint, limit);
      std::optional<PatternWindow> value_read = read_value_pattern_window(*element, hint, limit);
      // The value pattern when the text pattern has nothing or sees less of
      // the field (some providers expose only the visible lines).
      const bool use_value = value_read && (!text_read || (!value_read->text.empty() && text_read->text.empty()) ||
                                            (text_read->full_length > 0 &&
                                             value_read->full_length < text_read->full_length));
      std::optional<PatternWindow>& chosen = use_value ? value_read : text_read;
      if (use_value) {
        chosen->selection_start = chosen->caret = chosen->selection_length = -1;
      }
      // A parent that is not focusable itself is still accepted when the focused element below it
      // is. An unanswered query on the focused element does not compare equal to true and so does
      // not help.
      const bool focusable_enough = focusable && (*focusable || (examined > 0 && focused_focusable == true));
      // queries_ok must come first, since enabled is dereferenced right after it and may hold
      // nothing when a query failed.
      if (queries_ok && chosen && *enabled && focusable_enough && chosen->writable && !file_name.empty() &&
          !key.empty()) {
        const std::uint64_t stored_limit = std::max<std::uint64_t>(limit, 1);
        std::u16string text = std::move(chosen->text);
        if (text.size() > stored_limit) {
          std::size_t keep = static_cast<std::size_t>(stored_limit);
          // When the cut would separate a surrogate pair, the whole pair is dropped: with a limit
          // of 1000 and a low half at index 1000, 999 units remain.
          if (is_low_surrogate(text[keep]) && keep > 0) --keep;
          text.resize(keep);
        }
        // Every test lies before this first write, which is what keeps the caller's snapshot
        // unchanged on a false return.
        snapshot.platform = "windows";
        snapshot.process_name = file_name;
        snapshot.app_name = std::string(process_stem(file_name));
        snapshot.element_key = key;
        snapshot.has_text = true;
        snapshot.text = std::move(text);
        snapshot.text_offset = chosen->text_offset;
        snapshot.read_limit = stored_limit;
        snapshot.full_units = chosen->full_length;
        snapshot.document_caret = chosen->selection_start;
        snapshot.caret = chosen->caret;
        snapshot.selection = chosen->selection_length;
        snapshot.captured_at = platform.tick_count_ms ? platform.tick_count_ms() : 0;
        return true;
      }
    }
    if (examined + 1 == kMaxWalkedElements) break;
    // The parent is fetched before the assignment frees the previous holder, so the element passed
    // in is still alive during the call.
    parent_holder = walker->parent(*element);
    element = parent_holder.get();
  }
  return false;
}

}  // namespace travik
