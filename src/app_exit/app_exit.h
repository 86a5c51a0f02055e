#pragma once

// The exit handshake. Every exit request that reaches the event loop is held
// back once: "main" and "recorder" are sent "app:shutdown-requested" with a
// fresh request id so their pages can close their realtime speech work, the
// native captures, the input helper and the correction outbox worker are
// stopped, and a task waits until both windows have acknowledged or 2 s have
// passed. Then the program exits with the requested code, or restarts.
//
// Phases: Idle -> Waiting -> Approved, never back. The phase is read and
// changed only under its mutex, held for a few operations (no event is sent
// and no wait happens under it). The restart flag is an atomic written before
// the exit request that starts or joins the handshake, read after the wait.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "state/registry.h"

namespace velmora::app_exit {

// What the exit asks of other modules; an empty one has nothing to stop.
struct Neighbours {
  // Posts the stop of every capture, never waiting for it (the caller is the
  // main thread); `stopped` is called, from any thread, once they have
  // stopped. The exit waits for that within its own window.
  std::function<void(std::function<void()> stopped)> stop_all_native_captures;
  // Closes the helper's input and waits for it (up to about a second).
  std::function<void()> stop_native_helper;
  // Sets the outbox's shutdown flag and wakes its worker.
  std::function<void()> stop_correction_outbox;
};

inline constexpr std::chrono::milliseconds kHandshakeTimeout{2'000};
inline constexpr char kShutdownEvent[] = "app:shutdown-requested";

class AppExitState {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::app_exit::AppExitState";

  enum class Phase { invalid = 0, idle, waiting, approved };

  // The handshake's window is the program's 2 s; a test that needs the
  // acknowledgements (not the clock) to end the exit gives it a longer one.
  explicit AppExitState(std::chrono::milliseconds window = kHandshakeTimeout) : window_(window) {}
  std::chrono::milliseconds window() const { return window_; }

  // Fired once, when the last pending window has acknowledged.
  using CompletionSignal = std::function<void()>;

  struct NewRequest {
    std::string request_id;
    std::vector<std::string> labels;
  };

  // Idle: becomes Waiting and answers the new request; Waiting: nothing (the
  // exit is held back by the running handshake); Approved: nothing either.
  std::optional<NewRequest> begin(CompletionSignal signal);
  Phase phase() const;
  // Returns whether the label was pending and removed.
  bool acknowledge(const std::string& label, const std::string& request_id);
  void approve();

  void request_restart() { restart_requested_.store(true); }
  bool restart_requested() const { return restart_requested_.load(); }

 private:
  const std::chrono::milliseconds window_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::idle;
  std::string request_id_;
  std::set<std::string> pending_;
  CompletionSignal signal_;
  std::atomic<bool> restart_requested_{false};
};

// A random version-4 UUID, hyphenated, lower case.
std::string new_request_id();

// This process's arguments for a restart the user asked for: the program
// path left out, and every "--autostart" too, so the restarted program never
// comes back hidden as if the system had started it.
std::vector<std::string> restart_arguments(const std::vector<std::string>& process_args);

// The shell's exit-request handler. The exit task waits for the handshake,
// then, within the same 2 s from the request, for the captures' stop; a
// capture that has not stopped by then is logged and the exit goes on.
void handle_exit_requested(state::App& app, const Neighbours& neighbours, shell::ExitRequest& request);
// Decides whether this exit is held back; starts the handshake when it is the first.
void request_app_exit(state::App& app, shell::ExitRequest& request);
// Command body: the label is the calling web view's, never an argument.
void acknowledge_app_exit(AppExitState& state, const std::string& label, const std::string& request_id);
// Command body: the exit that follows restarts instead.
void restart_app(state::App& app);

}  // namespace velmora::app_exit
