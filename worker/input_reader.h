#pragma once

// Reads the focused editable input field of another application through the
// Automation interface into an EditableInputSnapshot. Runs only inside the
// isolated snapshot worker, so a hanging or crashing provider ends that
// process and nothing else. Pure: the few Win32 calls it needs besides UI
// Automation come in through ReaderPlatform.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "worker/automation.h"
#include "worker/editable_input_snapshot.h"

namespace mirelle {

struct ReaderPlatform {
  std::function<std::uint64_t()> foreground_window;
  // Executable path of a process; empty when it cannot be opened or queried.
  std::function<std::u16string(std::uint32_t process_id)> process_image_path;
  std::function<std::u16string(std::uint64_t window)> class_name;
  // EM_GETSEL through SendMessageTimeoutW (100 ms, abort if hung); nullopt on
  // failure or time-out.
  std::function<std::optional<std::uint64_t>(std::uint64_t window)> edit_selection;
  std::function<std::uint64_t()> tick_count_ms;
};

enum class ReadMode { evidence, correction };

struct ReadRequest {
  ReadMode mode = ReadMode::evidence;
  bool baseline = false;        // evidence: the reading before the paste
  bool read_selection = false;  // correction: locate caret and selection
};

// True when a usable focused element (or one of its first 7 control-view
// parents) was found and read.
bool read_focused_input_snapshot(Automation* automation, const ReaderPlatform& platform,
                                 EditableInputSnapshot& snapshot, const ReadRequest& request);

// "<pid>:<id>:<id>..." from the element's runtime id; empty when it has none.
std::string element_runtime_id_key(AutomationElement& element, std::int32_t process_id);

}  // namespace mirelle
