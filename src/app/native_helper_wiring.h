#pragma once

// travik wired to the program: the registered NativeHelper (travik's
// supervisor) over the Wine starter, the store and the shell, with dictation
// control and the correction outbox as its neighbours. The Win32 host and the
// tracker of the application in front are app/win32_host_wiring.h's; the
// clipboard insertion is app/clipboard_insertion_wiring.h's.

#include <chrono>
#include <optional>

#include "commands/dictation_control.h"
#include "common/result.h"
#include "native_helper/native_helper.h"
#include "platform/child_process.h"
#include "state/registry.h"

namespace velmora::app {

// travik's crash-reporting variables on its command, set while velmora's own
// native crash reporting runs (the SDK's files and the build's settings) and
// removed otherwise; the error of a set-up that found no SDK files.
Result<void> set_helper_crash_environment(state::App& app, platform::ChildCommand& command);
// What a shortcut of the helper starts a dictation with.
commands::StartInputs trigger_details(const native_helper::HotkeyLine& trigger);

void register_native_helper_state(state::App& app);
// travik's start under Wine is most of a start's wait for the shortcuts, so
// it is begun as soon as the helper is registered, on a thread of the
// helper's own, while the tray and the windows are made; its lines are held
// until the start-up binds the shortcuts (below). Nothing while the helper
// is not registered; a failed start is left to that binding, which tries
// again and logs it.
void start_native_helper_early(state::App& app);
// The start-up's "start the helper and bind the shortcuts" (the account's
// own, with its log texts), run on the helper's thread so that the main
// thread never waits on a start under way; then the held lines are heard.
void ensure_native_helper_at_startup(state::App& app, bool logged_in);
// Nothing while the helper is not registered.
void stop_registered_native_helper(state::App& app);
// The end of the program: the helper stopped and its threads joined by the
// deadline; false when one of them still runs.
bool shut_down_registered_native_helper(state::App& app, std::chrono::steady_clock::time_point deadline);
std::optional<Result<void>> sync_registered_helper_bindings(state::App& app);

}  // namespace velmora::app
