/*
 * Reads the focused field through UI Automation into one snapshot of text, caret, selection and
 * identity. The search starts at the focused element and climbs through its ancestors until one
 * gives an acceptable reading. Text comes from the Text pattern or, failing that, the Value
 * pattern, and classic edit controls can supply a missing selection. Evidence mode also demands a
 * writable, focusable field, while correction mode settles for the text. The foreground window is
 * sampled before and after, which ties the reading to one window.
 */
#include "worker/input_reader.h"

#include <algorithm>
#include <array>
#include <limits>

#include "worker/text_convert.h"

namespace mirelle {
namespace {

// One unit over the limit makes a longer text recognisable: 250000 units arrive as 200001, are cut
// to 200000, and full_units then differs from the text length.
constexpr std::int32_t kReadMaxUnits = static_cast<std::int32_t>(kMaxSnapshotTextUnits) + 1;
constexpr int kMaxElementsTried = 8;
// EM_GETSEL packs both positions into 16 bits each, so longer texts cannot be located that way.
constexpr std::size_t kMaxEditControlUnits = 65534;
constexpr char16_t kObjectReplacement = 0xFFFC;

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Keeps at most 200000 units without splitting a surrogate pair on the cut.
void cut_text(std::u16string& text) {
  if (text.size() <= kMaxSnapshotTextUnits) return;
  std::size_t keep = kMaxSnapshotTextUnits;
  // If unit 199999 is a high surrogate and unit 200000 its low half, 199999 units are kept.
  if (is_high_surrogate(text[keep - 1]) && is_low_surrogate(text[keep])) --keep;
  text.resize(keep);
}

// Finds the caret by measuring the text in front of the selection: with "world" selected in "hello
// world" the part before has 6 units, giving caret 6 and selection 5. On an early return the
// coordinates stay as the caller set them.
void locate_selection(AutomationTextPattern& pattern, AutomationTextRange& document,
                      EditableInputSnapshot& s) {
  auto ranges = pattern.selection();
  // Several ranges have no single caret, so the position stays unknown.
  if (!ranges || ranges->size() != 1 || !(*ranges)[0]) return;
  AutomationTextRange& selection = *(*ranges)[0];
  std::unique_ptr<AutomationTextRange> before = document.clone();
  if (!before || !before->move_end_to_start_of(selection)) return;
  std::optional<std::u16string> before_text = before->text(kReadMaxUnits);
  std::optional<std::u16string> selected_text = selection.text(kReadMaxUnits);
  if (!before_text || !selected_text) return;
  const std::size_t a = before_text->size(), c = selected_text->size(), n = s.text.size();
  // Also drops a selection that reaches past the cut, and testing n < a first keeps the
  // subtraction from wrapping.
  if (n < a || n - a < c) return;
  // The texts come from separate calls, so the field may have changed in between; a mismatch means
  // the lengths are no valid offsets into s.text.
  if (a != 0 && std::u16string_view(s.text).substr(0, a) != *before_text) return;
  if (c > 0 && std::u16string_view(s.text).substr(a, c) != *selected_text) return;
  s.caret = static_cast<std::int32_t>(a);
  s.selection = static_cast<std::int32_t>(c);
  s.coordinates_known = true;
}

// The text through the Text pattern, else the Value pattern. The selection is
// located only after the cut, so caret and selection always lie inside text.
bool read_text(AutomationElement& element, EditableInputSnapshot& s, bool with_selection,
               bool with_write_state, const ReaderPlatform& platform) {
  std::unique_ptr<AutomationTextPattern> text_pattern = element.text_pattern();
  std::unique_ptr<AutomationTextRange> document;
  if (text_pattern) document = text_pattern->document_range();
  std::optional<std::u16string> text;
  if (document) text = document->text(kReadMaxUnits);
  if (text) {
    s.text = std::move(*text);
    s.full_units = static_cast<std::int32_t>(s.text.size());
    s.has_text = true;
    s.source = TextSource::text_pattern;
    if (with_write_state) {
      if (std::optional<bool> read_only = document->is_read_only()) {
        s.write_state = *read_only ? WriteState::read_only : WriteState::writable;
      }
    }
  } else {
    std::unique_ptr<AutomationValuePattern> value_pattern = element.value_pattern();
    std::optional<std::u16string> value;
    if (value_pattern) value = value_pattern->value();
    if (!value) return false;
    // Taken before the resize, so full_units keeps the real length of a long value.
    const std::size_t whole = value->size();
    if (value->size() > static_cast<std::size_t>(kReadMaxUnits)) value->resize(kReadMaxUnits);
    s.text = std::move(*value);
    s.text_offset = 0;
    s.has_text = true;
    s.source = TextSource::value_pattern;
    s.full_units = whole > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                       ? std::numeric_limits<std::int32_t>::max()
                       : static_cast<std::int32_t>(whole);
    if (with_write_state) {
      if (std::optional<bool> read_only = value_pattern->is_read_only()) {
        s.write_state = *read_only ? WriteState::read_only : WriteState::writable;
      }
    }
  }
  // full_units was set before this cut and stays larger than the text when something was dropped,
  // which is how later checks notice it.
  cut_text(s.text);
  if (with_selection && s.source == TextSource::text_pattern) {
    locate_selection(*text_pattern, *document, s);
  }
  s.read_limit = kMaxSnapshotTextUnits;
  s.captured_at = platform.tick_count_ms ? platform.tick_count_ms() : 0;
  return true;
}

// Classic edit controls that give no Text-pattern selection still answer
// EM_GETSEL; SMTO_ABORTIFHUNG keeps a hung window from stalling the read.
bool edit_control_selection(AutomationElement& element, EditableInputSnapshot& s,
                            const ReaderPlatform& platform) {
  // The control counts from the start of its own content, so its positions fit just a text that is
  // complete and starts at offset 0.
  if (s.text_offset != 0 || s.text.size() > kMaxEditControlUnits ||
      s.full_units != static_cast<std::int32_t>(s.text.size())) {
    return false;
  }
  const std::uint64_t window = element.native_window_handle();
  if (window == 0 || !platform.class_name || !platform.edit_selection) return false;
  static constexpr std::array<std::u16string_view, 5> kEditClasses{
      u"Edit", u"RichEdit", u"RichEdit20W", u"RichEdit20A", u"RICHEDIT50W"};
  const std::u16string name = platform.class_name(window);
  if (std::none_of(kEditClasses.begin(), kEditClasses.end(),
                   [&](std::u16string_view c) { return equals_ignoring_ascii_case(name, c); })) {
    return false;
  }
  std::optional<std::uint64_t> result = platform.edit_selection(window);
  if (!result || *result == std::numeric_limits<std::uint64_t>::max()) return false;
  // The low half is the start and the high half the end: 0x00050002 gives start 2 and end 5, so
  // caret 2 and selection 3.
  const std::uint32_t start = static_cast<std::uint32_t>(*result & 0xFFFF);
  const std::uint32_t end = static_cast<std::uint32_t>((*result >> 16) & 0xFFFF);
  if (end < start || end > s.text.size()) return false;
  s.caret = static_cast<std::int32_t>(start);
  s.selection = static_cast<std::int32_t>(end - start);
  // coordinates_known is left untouched: whether these offsets match the text is for evidence_read
  // to decide.
  return true;
}

// Some fields show a lone U+FFFC or line feed through the Text pattern while they are empty. The
// Value pattern of a writable edit or combo box has to confirm it, because the same unit could be
// real content.
bool is_empty_field(AutomationElement& element, const EditableInputSnapshot& s) {
  const bool lone_placeholder = s.text.size() == 1 && s.text[0] == kObjectReplacement;
  const bool lone_line_feed = s.text == u"\n";
  if (!lone_placeholder && !lone_line_feed) return false;
  std::optional<std::int32_t> type = element.control_type();
  if (!type || (*type != kControlTypeComboBox && *type != kControlTypeEdit)) return false;
  std::unique_ptr<AutomationValuePattern> value_pattern = element.value_pattern();
  if (!value_pattern) return false;
  std::optional<bool> read_only = value_pattern->is_read_only();
  if (!read_only || *read_only) return false;
  std::optional<std::u16string> value = value_pattern->value();
  if (!value) return false;
  return value->empty() || (lone_line_feed && *value == u"\n");
}

bool evidence_read(AutomationElement& element, EditableInputSnapshot& s, bool baseline,
                   const ReaderPlatform& platform) {
  s.caret = s.selection = -1;
  s.coordinates_known = false;
  if (!read_text(element, s, true, true, platform)) return false;
  // A negative selection means that locate_selection did not run or gave up, so the edit control
  // is asked just then.
  const bool fallback_used = s.selection < 0 && edit_control_selection(element, s, platform);

  if (s.source == TextSource::text_pattern) {
    if (std::unique_ptr<AutomationValuePattern> value_pattern = element.value_pattern()) {
      std::optional<bool> read_only = value_pattern->is_read_only();
      std::optional<std::u16string> value = value_pattern->value();
      const bool value_matches = value && s.text.size() == static_cast<std::size_t>(s.full_units) &&
                                 *value == s.text;
      if (read_only) {
        // Two patterns that disagree about writing make the state unknown.
        const WriteState verdict = *read_only ? WriteState::read_only : WriteState::writable;
        if (s.write_state == WriteState::unknown) {
          // The Text pattern gave no answer on writing, so the Value pattern's answer stands
          // alone.
          s.write_state = verdict;
        } else if (s.write_state != verdict) {
          s.write_state = WriteState::unknown;
        }
      }
      // The offsets came from the edit control but the text from the Text pattern. Identical text
      // in the Value pattern is required before they count as positions in s.text.
      if (fallback_used && value_matches) s.coordinates_known = true;
    }
  } else if (s.source == TextSource::value_pattern && fallback_used) {
    s.coordinates_known = true;
  }

  std::optional<bool> focusable = element.is_keyboard_focusable();
  // An unknown write state or a missing focusable answer leaves the field unconfirmed, and the
  // caller then tries the parent.
  s.confirmed = s.write_state == WriteState::writable && focusable && *focusable;
  s.empty_field = baseline && s.confirmed && s.caret == 0 && s.selection == 0 &&
                  is_empty_field(element, s);
  return s.confirmed;
}

// Does not ask about writing, so write_state keeps its default. A selection that cannot be found
// is no failure here, unlike missing text.
bool correction_read(AutomationElement& element, EditableInputSnapshot& s, bool read_selection,
                     const ReaderPlatform& platform) {
  s.caret = s.selection = -1;
  if (!read_text(element, s, read_selection, false, platform)) return false;
  if (read_selection && s.selection < 0) edit_control_selection(element, s, platform);
  s.empty_field = false;
  return true;
}

}  // namespace

// Joins the process id and the present parts: process 4120 with parts 42, none, 7 gives
// "4120:42:7". With no part present the key is empty, and the search loop then rejects the
// element.
std::string element_runtime_id_key(AutomationElement& element, std::int32_t process_id) {
  std::optional<std::vector<std::optional<std::int32_t>>> id = element.runtime_id();
  if (!id || id->empty()) return {};
  std::string key = std::to_string(process_id);
  bool any = false;
  for (const std::optional<std::int32_t>& part : *id) {
    if (!part) continue;
    key += ':';
    key += std::to_string(*part);
    any = true;
  }
  return any ? key : std::string();
}

bool read_focused_input_snapshot(Automation* automation, const ReaderPlatform& platform,
                                 EditableInputSnapshot& snapshot, const ReadRequest& request) {
  snapshot = EditableInputSnapshot{};
  const std::uint64_t foreground = platform.foreground_window ? platform.foreground_window() : 0;
  if (!automation) return false;
  std::unique_ptr<AutomationElement> element = automation->focused_element();
  if (!element) return false;
  std::unique_ptr<AutomationTreeWalker> walker = automation->control_view_walker();

  for (int tried = 0; tried < kMaxElementsTried && element; ++tried) {
    std::optional<bool> enabled = element->is_enabled();
    std::optional<bool> password = element->is_password();  // never read a password box
    std::optional<std::int32_t> pid = element->process_id();
    // A property that gives no answer disqualifies the element, so a field of unknown password
    // state is not read.
    const bool qualifies = enabled && *enabled && password && !*password && pid && *pid > 0;
    if (qualifies) {
      const bool read = request.mode == ReadMode::evidence
                            ? evidence_read(*element, snapshot, request.baseline, platform)
                            : correction_read(*element, snapshot, request.read_selection, platform);
      if (read) {
        const std::u16string path = platform.process_image_path
                                        ? platform.process_image_path(static_cast<std::uint32_t>(*pid))
                                        : std::u16string();
        snapshot.process_name = utf16_to_utf8(path_file_name(path));
        snapshot.element_key = element_runtime_id_key(*element, *pid);
        snapshot.platform = "windows";
        // Without a name and a key the snapshot could not be matched with a later one, so the
        // search goes on to the parent.
        if (!snapshot.process_name.empty() && !snapshot.element_key.empty()) {
          const std::uint64_t now = platform.foreground_window ? platform.foreground_window() : 0;
          // If the foreground changed during the read, the handle becomes 0. The read still
          // succeeds, but is_usable_evidence_snapshot refuses such a snapshot.
          snapshot.window_handle = foreground != 0 && now == foreground ? foreground : 0;
          return true;
        }
      }
    }
    std::unique_ptr<AutomationElement> parent = walker ? walker->parent(*element) : nullptr;
    // Clears what a rejected element left behind, so its text or write state cannot mix with the
    // parent's.
    snapshot = EditableInputSnapshot{};
    // The parent was fetched while the child still existed; this assignment releases the child.
    // Without a walker the parent is null and the loop ends after the focused element.
    element = std::move(parent);
  }
  return false;
}

}  // namespace mirelle
