#pragma once

// The Win32 host wired to the program: the small Wine-hosted process that
// answers which window is in front and whose program it is, made and
// registered on first use, and the tracker of the last application in front,
// on a thread of its own. Also the Wine starter every helper program of
// velmora's starts through.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/win32_host.h"
#include "state/registry.h"

namespace velmora::app {

// travik, the clipboard worker and the Win32 host start under Wine through it.
platform::ProcessStarter& helper_starter();
// The host, shared for as long as a holder needs it (a prepared clipboard
// worker's cancel event is closed through it).
std::shared_ptr<platform::Win32Host> shared_win32_host(state::App& app);

// The application in front, as a start records it (text_input's rules).
std::string capture_foreground_application(state::App& app);
// The tracker of the last external application, on a thread of its own for
// the rest of the process; it keeps its finding in the dictation session.
void start_foreground_application_tracker(state::App& app);
// Stops and joins the tracker, its request to the Win32 host cut; false
// when it has not ended by the deadline (it is joined at a later stop).
inline constexpr std::chrono::seconds kTrackerStopBound{1};
bool stop_foreground_application_tracker(
    state::App& app, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kTrackerStopBound);
// The foreground window's handle, 0 when none is in front or the host
// cannot tell.
std::uint64_t foreground_window_handle(state::App& app);

}  // namespace velmora::app
