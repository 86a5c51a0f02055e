#pragma once

// The input focus status monitor: at dictation_start it reports whether the
// focus is in a text box of the foreground window and remembers that box; at
// dictation_stop it reports again and, when the focus has left every text box
// meanwhile (typically for one of our own windows), puts it back. Commands
// only queue requests; one monitor thread does all UI Automation work, and a
// newer start, a cancel or a reset silences an answer still in progress.

#include <cstdint>
#include <functional>
#include <memory>

#include "travik/focus_classifier.h"
#include "travik/helper_parts.h"
#include "travik/input_target_probe.h"

namespace travik {

struct FocusMonitorSystem {
  // Opened once, on the monitor thread, for its whole life.
  AutomationOpener open_automation;
  std::function<std::uint64_t()> foreground_window;
  std::function<std::uint64_t()> now_ms;
  ClassifierSystem classifier;
};

// The focused element's state; focused receives the element when there is one.
FocusState classify_focused_element(mirelle::Automation* automation, std::uint64_t window,
                                    const ClassifierSystem& classifier,
                                    std::unique_ptr<mirelle::AutomationElement>& focused);

std::shared_ptr<FocusMonitor> make_focus_monitor(FocusMonitorSystem system);

}  // namespace travik
