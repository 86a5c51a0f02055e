#pragma once

// Whether the focused field of a window can take text, decided from UI
// Automation facts of the focused element and its control-view ancestors.
// Pure: UI Automation comes through mirelle::Automation and the two window
// questions through ProbeWindows, so the decisions are tested on a scripted
// provider; the program passes the COM backend and Win32.

#include <cstdint>
#include <functional>
#include <memory>

#include "travik/helper_parts.h"
#include "worker/automation.h"

namespace travik {

struct ProbeWindows {
  std::function<bool(std::uint64_t window)> is_window;
  std::function<std::uint64_t()> foreground_window;
};

// -1 unknown, 0 writable, 1 read-only.
struct ElementEditFacts {
  bool enabled_known = false;
  bool enabled = false;
  std::int32_t value_read_only = -1;
  std::int32_t text_read_only = -1;
  std::int32_t legacy_read_only = -1;
  bool legacy_text_role = false;
  bool command_control = false;
};

enum class ElementDecision { go_up, editable, not_editable };

ElementEditFacts classify_edit_element(mirelle::AutomationElement& element);
ElementDecision decide_element(const ElementEditFacts& facts);

// The examination on the probe thread. automation is null when COM or the
// UI Automation object was unavailable.
InputTargetResult probe_input_target_capability(mirelle::Automation* automation, const ProbeWindows& windows,
                                                std::uint64_t target);

// Opens this thread's own UI Automation (COM in the multithreaded apartment
// and the automation object) for one examination and closes it after;
// automation() is null when either could not be had.
class AutomationScope {
 public:
  virtual ~AutomationScope() = default;
  virtual mirelle::Automation* automation() = 0;
};
using AutomationOpener = std::function<std::unique_ptr<AutomationScope>()>;

// The capability probe behind the probe worker: each examination on its own
// detached thread under the 1200 ms budget, with the worker's busy flag.
std::shared_ptr<InputTargetProbe> make_input_target_probe(AutomationOpener open_automation, ProbeWindows windows);

}  // namespace travik
