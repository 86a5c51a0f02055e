#pragma once

// What was read of the focused input field of another application. Filled by
// the UI Automation reader inside the isolated snapshot worker and carried
// back to the caller through the shared snapshot block; used by the input
// evidence monitor (mirelle) and by travik's correction tracking.
//
// Pure C++ (no <windows.h>): the texts are UTF-8 std::string and the field
// text UTF-16 std::u16string, so the block codec and the evidence rules build
// and test natively too. On Windows std::u16string's data is the wchar_t text.

#include <cstdint>
#include <string>

namespace mirelle {

// Most UTF-16 units kept of a field's text (400,000 bytes, which with the
// short texts fits the shared block's data area).
inline constexpr std::size_t kMaxSnapshotTextUnits = 200000;

enum class TextSource : std::int32_t { none = 0, text_pattern = 1, value_pattern = 2 };
enum class WriteState : std::int32_t { unknown = 0, read_only = 1, writable = 2 };

struct EditableInputSnapshot {
  // Foreground window at the start of the read, kept only when it is still
  // the foreground window at the end; 0 otherwise.
  std::uint64_t window_handle = 0;
  std::string platform;      // "windows" once an element was read
  std::string process_name;  // executable file name, extension included
  std::string app_name;      // process name without extension (travik's paste reader only)
  std::string element_key;   // "<pid>:<runtime id>:<runtime id>..."
  bool has_text = false;
  TextSource source = TextSource::none;
  WriteState write_state = WriteState::unknown;
  bool coordinates_known = false;  // caret and selection were checked against text
  bool confirmed = false;          // writable and keyboard-focusable
  std::u16string text;
  std::int32_t text_offset = 0;
  std::uint64_t read_limit = 1000;
  std::int32_t full_units = 0;
  std::int32_t document_caret = -1;
  std::int32_t caret = -1;      // start of the selection as an index into text
  std::int32_t selection = -1;  // selection length; 0 for a bare caret
  bool empty_field = false;     // a lone placeholder shown over an empty field
  std::uint64_t captured_at = 0;  // GetTickCount64 at the read

  friend bool operator==(const EditableInputSnapshot&, const EditableInputSnapshot&) = default;
};

}  // namespace mirelle
