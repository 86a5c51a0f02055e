#pragma once

// The input helper bridge wired to the program: the registered NativeHelper
// over the Wine starter, the store and the shell, with dictation control,
// the clipboard insertion and the correction outbox as its neighbours, and
// the Win32 host with the tracker of the application in front.

#include <chrono>
#include <optional>

#include "commands/dictation_control.h"
#include "common/result.h"
#include "native_helper/native_helper.h"
#include "mirelle/insertion.h"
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
// The application in front, as a start records it (text_input's rules).
std::string capture_foreground_application(state::App& app);
// Nothing while the helper is not registered.
void stop_registered_native_helper(state::App& app);
// The end of the program: the helper stopped and its threads joined by the
// deadline; false when one of them still runs.
bool shut_down_registered_native_helper(state::App& app, std::chrono::steady_clock::time_point deadline);
std::optional<Result<void>> sync_registered_helper_bindings(state::App& app);
// The tracker of the last external application, on a thread of its own for
// the rest of the process; it keeps its finding in the dictation session.
void start_foreground_application_tracker(state::App& app);
// Stops and joins the tracker, its request to the Win32 host cut; false
// when it has not ended by the deadline (it is joined at a later stop).
inline constexpr std::chrono::seconds kTrackerStopBound{1};
bool stop_foreground_application_tracker(
    state::App& app, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kTrackerStopBound);

// An insertion through the clipboard worker, for the dictation completion:
// the cancel events come from the Win32 host, the worker starts under Wine,
// the run goes to the runtime's blocking pool. Blocks the calling task
// until the outcome is known. A newer dictation of the session supersedes
// it.
mirelle::PasteDelivery insert_text_via_clipboard_worker(state::App& app, const mirelle::InsertionRequest& request);
// A clipboard worker started for the window in front, for the insertion that
// ends the dictation now recording; blocks for the process creation. The
// discard ends one still unused; the close, at the program's end, also keeps
// later preparations from starting one.
void prepare_clipboard_worker(state::App& app);
void discard_prepared_clipboard_worker(state::App& app);
void close_prepared_clipboard_worker(state::App& app);
// The foreground window's handle, 0 when none is in front or the host
// cannot tell.
std::uint64_t foreground_window_handle(state::App& app);

}  // namespace velmora::app
