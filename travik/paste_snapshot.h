#pragma once

// The paste command's own reading of the focused editable field: once before
// the chord, then again on every confirmation check, always of the same
// element. Only a window of the text around the caret is read (at most the
// read limit), never the whole document; the document's length is measured
// by moving range endpoints. Pure: UI Automation through mirelle::Automation,
// the process path and the tick through mirelle::ReaderPlatform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "worker/automation.h"
#include "worker/editable_input_snapshot.h"
#include "worker/input_reader.h"

namespace travik {

// What one pattern read of an element gives; the selection fields stay -1
// for the value pattern.
struct PatternWindow {
  bool writable = false;
  std::u16string text;
  std::int32_t text_offset = 0;
  std::int32_t full_length = 0;
  std::int32_t selection_start = -1;
  std::int32_t caret = -1;
  std::int32_t selection_length = -1;
};

// hint: where the window starts, in characters; a negative hint places it
// around the caret.
std::optional<PatternWindow> read_text_pattern_window(mirelle::AutomationElement& element, std::int32_t hint,
                                                      std::uint64_t limit);
std::optional<PatternWindow> read_value_pattern_window(mirelle::AutomationElement& element, std::int32_t hint,
                                                       std::uint64_t limit);

// The file name up to its first ".".
std::string_view process_stem(std::string_view file_name);

// Fills snapshot and returns true when an accepted element was read; with a
// reference, only the element of the reference's process file name and
// element key counts. A false read leaves snapshot as it was.
bool read_paste_target_snapshot(mirelle::Automation* automation, const mirelle::ReaderPlatform& platform,
                                mirelle::EditableInputSnapshot& snapshot,
                                const mirelle::EditableInputSnapshot* reference, std::int32_t hint,
                                std::uint64_t limit);

}  // namespace travik
