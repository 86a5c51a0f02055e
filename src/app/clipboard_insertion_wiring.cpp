/*
 * Keeps one insertion state per App, made of the host, the lock and the worker prepared in
 * advance, and hands these to the mirelle insertion together with callbacks into the rest of the
 * program. Inserting and preparing both create that state on demand and build a fresh set of
 * callbacks for each call. Discarding and closing only look the state up, so they do nothing when
 * neither came before. The callbacks hold the App by reference, so it must outlive whatever keeps
 * them.
 */
#include "app/clipboard_insertion_wiring.h"

#include <mutex>

#include "app/dictation_commands.h"
#include "app/win32_host_wiring.h"
#include "commands/dictation_control.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "platform/win32_host.h"

namespace velmora::app {
namespace {

struct InsertionState {
  // Members are destroyed in reverse order, so the prepared worker goes first, while the lock and
  // this reference to the host still exist.
  static constexpr std::string_view kStateName = "velmora_lib::mirelle::InsertionState";
  explicit InsertionState(std::shared_ptr<platform::Win32Host> host) : host(std::move(host)) {}
  // A prepared worker's cancel event is closed through the host, so the host
  // lives at least as long as the worker.
  std::shared_ptr<platform::Win32Host> host;
  mirelle::InsertionLock lock;
  mirelle::PreparedWorker prepared;
};

InsertionState& insertion_state(state::App& app) {
  static std::mutex mutex;
  auto host = shared_win32_host(app);  // registered first: the insertion state shares it
  // Makes the lookup and the registration one step: without it, two threads on their first use
  // could each find nothing and both register a state.
  std::lock_guard lock(mutex);
  if (auto* insertion = app.try_state<InsertionState>()) return *insertion;
  return app.manage(std::make_shared<InsertionState>(std::move(host)));
}

mirelle::InsertionNeighbours insertion_neighbours(state::App& app, InsertionState& insertion) {
  auto& host = *insertion.host;
  mirelle::InsertionNeighbours n;
  n.prepared = &insertion.prepared;
  n.resource_directory = [&app]() -> Result<std::filesystem::path> { return app.paths().resource; };
  n.starter = &helper_starter();
  mirelle::use_win32_host(n, host);
  // velmora's windows are not Win32 windows: none can be the target.
  n.recorder_window_handle = [] { return std::optional<std::uint64_t>(); };
  n.current_session = [&app] {
    // Both values are taken in one with_session call, so the trace id and the processing flag
    // describe the same session.
    return register_dictation_control(app).with_session(
        [](commands::DictationSession& s) {
          return mirelle::SessionNow{s.trace_id, s.status == records::RecorderStatus::processing};
        });
  };
  n.emit_paste_dispatched = [&app](const std::string& payload) {
    return app.shell().emit_to("recorder", "dictation:paste-dispatched", payload);
  };
  n.send_correction_paste_dispatched = [&app](const std::string& generation_id) -> Result<void> {
    // The helper is looked up when the callback runs, not when it is built, so one registered in
    // between is found and a missing one gives an error.
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return native_helper::send_correction_paste_dispatched(*helper, generation_id);
  };
  n.send_previous_clipboard = [&app](const std::string& generation_id, const std::string& hex) -> Result<void> {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return native_helper::send_correction_previous_clipboard(*helper, generation_id, hex);
  };
  n.emit_app_notice_text = [&app](const std::string& text) { register_dictation_control(app).emit_app_notice(text); };
  n.spawn_blocking = [&app](std::function<void()> work) { app.runtime().spawn_blocking(std::move(work)); };
  return n;
}

}  // namespace

mirelle::PasteDelivery insert_text_via_clipboard_worker(state::App& app, const mirelle::InsertionRequest& request) {
  InsertionState& insertion = insertion_state(app);
  return mirelle::insert_text_via_clipboard_worker(insertion_neighbours(app, insertion), insertion.lock, request);
}

void prepare_clipboard_worker(state::App& app) {
  InsertionState& insertion = insertion_state(app);
  // A dictation that ended before this ran (a refused start) wants none.
  const auto dictating = [&app] {
    const auto status =
        register_dictation_control(app).with_session([](commands::DictationSession& s) { return s.status; });
    return status == commands::RecorderStatus::recording || status == commands::RecorderStatus::processing;
  };
  // The check goes in as a function, so the status is read when it is asked for, not when this
  // call began.
  insertion.prepared.prepare(insertion_neighbours(app, insertion), insertion.lock, foreground_window_handle(app),
                             dictating);
}

void discard_prepared_clipboard_worker(state::App& app) {
  if (auto* insertion = app.try_state<InsertionState>()) insertion->prepared.discard();
}

void close_prepared_clipboard_worker(state::App& app) {
  if (auto* insertion = app.try_state<InsertionState>()) insertion->prepared.close();
}

}  // namespace velmora::app
