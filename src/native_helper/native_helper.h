#pragma once

// The supervisor of the input helper travik: exactly one child kept running
// beside velmora, its input writer, its two output readers, what happens
// when it ends (a new start one second later) and the orderly stop at exit;
// every command line velmora sends it; and the routing of every line it
// writes back (native_helper_event_loop, event_loop.h).
//
// Contract:
// - One NativeHelper lives for the whole program (registered at start-up);
//   every member may be called from any thread. It owns its reader and
//   restart threads: shut_down() (or the destructor) ends and joins them,
//   and no child is started after it.
// - The end of a child's output is handled for that child only: a child
//   given up earlier (stopped, then a new one started) that ends late
//   changes nothing of the one that runs now.
// - Locks: the child lock, the input lock and the waiter table's lock are
//   each taken alone, never together, and never with the application's own
//   locks (the neighbours below take those).
// - What other modules offer (dictation control, the recording interface,
//   the correction outbox, the login state) comes in as HelperNeighbours, so
//   the helper runs the same against the real modules and test fakes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "native_helper/tracked_correction.h"
#include "platform/child_process.h"
#include "shell/window_description.h"

namespace velmora::native_helper {

enum class HotkeyMode { dictate = 1, translate, ask };
std::string_view hotkey_mode_name(HotkeyMode mode);
// Exact, case-sensitive.
std::optional<HotkeyMode> parse_hotkey_mode(std::string_view text);

// What a "hotkey" line reports: the shortcut's mode and, where travik could
// tell, the application, window and centre of the target. The page's
// "recorder:start" payload is records::HotkeyTrigger (records/payloads.h),
// which dictation control writes from the session it begins.
struct HotkeyLine {
  HotkeyMode mode = HotkeyMode::dictate;
  std::optional<std::string> application;
  std::optional<std::uint64_t> window;
  std::optional<shell::ScreenPoint> point;
};

// A correction travik reported, with the fields of the outbox's record
// (personalization::GenerationCorrectionPayload) and its key names. The
// finish time is travik's clock reading, signed: a time before the epoch
// reaches the queue step and is refused there, which the outbox's record
// (personalization/correction_records.h, unsigned) could not carry.
struct ReportedCorrection {
  std::string generation_id;
  std::string operation_type;
  std::string original_text;
  std::string edited_text;
  std::int64_t edit_finished_at = 0;
};

struct HelperNeighbours {
  // The shell and the core.
  std::function<Result<std::filesystem::path>()> resource_directory;
  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
  // Adjusts the command's environment for travik's crash reporting; an
  // error is logged and the child starts anyway.
  std::function<Result<void>(platform::ChildCommand& command)> hotkey_helper_crash_env;

  // Dictation control and the recording interface.
  std::function<void(const std::string& text)> emit_app_notice_text;
  std::function<void(const HotkeyLine& trigger)> handle_hotkey_trigger;
  std::function<void()> cancel_dictation_from_helper;
  std::function<void()> schedule_paste_recovery;
  std::function<void()> start_typing_hint_check;
  std::function<Result<void>(const ReportedCorrection& payload)> enqueue_correction_job;

  // Short reads of the application state, each under its own lock.
  std::function<bool()> onboarding_active;
  std::function<bool()> hotkey_capture_active;
  std::function<bool()> signed_in;         // the stored login
  std::function<bool()> session_verified;  // LoginSessionStatus "verified"
  // The "recorder" window visible, or the recorder-presented flag set.
  std::function<bool()> recorder_active;
  // The stored polishHotkeys and translateHotkeys lists.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> shortcut_lists;
  // Runs `work` on the TrackedCorrection under the application state lock.
  std::function<void(const std::function<void(TrackedCorrection&)>& work)> with_tracked_correction;
};

struct HelperLimits {
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds stop_grace{1000};
  std::chrono::milliseconds stop_poll{10};
  std::size_t read_buffer_bytes = 8192;
  // A line longer than this ends the reading like invalid output: the
  // helper never writes one, and nothing else bounds the memory.
  std::size_t max_line_bytes = 4 * 1024 * 1024;
};

// Makes each of the helper's threads; throws std::system_error when the
// system refuses one (tests hand in one that does).
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// A one-shot cell filled with "prepared" or a failure text.
class PreparationSlot {
 public:
  void fill(std::string value);
  void close();
  // Never waits.
  bool prepared() const;
  std::optional<std::string> value() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  bool closed_ = false;
};

class NativeHelper {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::native_helper::NativeHelper";

  NativeHelper(HelperNeighbours neighbours, platform::ProcessStarter& starter, HelperLimits limits = {},
               ThreadStart thread_start = {});
  ~NativeHelper();

  const HelperNeighbours& neighbours() const { return neighbours_; }
  const HelperLimits& limits() const { return limits_; }

  // Starts the child unless one is held; serialised, so two callers never
  // start two children. Fails, with the child ended, when its readers
  // cannot be made.
  Result<void> spawn();
  // Closes the child's input, waits up to the grace for it to end, then
  // kills it. No restart follows.
  void stop();

  // While held, the lines a child writes wait in its pipe, unread by the
  // event routing: a child started while the program is still being set up
  // is heard only once what its lines reach exists. Open from the start;
  // the end of the program also ends the wait (the waiting lines are then
  // never handled).
  void hold_lines();
  void open_lines();

  // Runs `work` on a thread of this helper's own, joined at the end like its
  // readers; false when no thread could be started (or the program ends),
  // and `work` has not run.
  bool run_in_background(std::function<void()> work);

  // One line and "\n" on the child's input, whole, under the input lock.
  Result<void> send_line(std::string_view line);

  std::atomic<bool> helper_ready{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> hook_notice_shown{false};
  std::atomic<bool> fn_notice_shown{false};

  // Preparation waiters, keyed by generation id.
  std::shared_ptr<PreparationSlot> register_preparation_waiter(const std::string& generation_id);
  void remove_pending_helper_request(const std::string& generation_id);
  // Fills and removes the entry; nothing when there is none.
  void fill_preparation_waiter(const std::string& generation_id, std::string value);
  void fail_preparation_waiters(const std::string& text);

  bool has_child();
  // Waits until no reader or restart thread of this helper runs.
  bool wait_for_threads(std::chrono::milliseconds timeout);
  // The end of the program: stops the child, wakes the readers (a process
  // the child left behind may hold its output open) and the restart, and
  // joins them by the deadline. False when one of them was still running
  // then; it is joined by the destructor.
  bool shut_down(std::chrono::steady_clock::time_point deadline);

 private:
  struct OwnedThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void watch_output(platform::OwnedFd output, std::uint64_t child);
  void watch_errors(platform::OwnedFd error);
  void handle_exit(std::uint64_t child);
  void restart();
  void handle_error_line(const std::string& line);
  // Reads lines until the end, a read error or invalid UTF-8.
  // The waiter's entry, taken out of the table; null when there is none.
  std::shared_ptr<PreparationSlot> take_preparation_waiter(const std::string& generation_id);
  void read_lines(platform::OwnedFd fd, const std::function<void(const std::string&)>& handle);
  // The system's text when no thread could be made, or the program ends.
  Result<void> start_thread(std::function<void()> body);
  // False when the program ended while the lines were held.
  bool wait_for_open_lines();

  HelperNeighbours neighbours_;
  platform::ProcessStarter& starter_;
  HelperLimits limits_;
  ThreadStart thread_start_;

  // Held for a whole start: two callers never start two children.
  std::mutex spawn_mutex_;
  std::mutex child_mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex input_mutex_;
  platform::OwnedFd input_;
  std::mutex waiters_mutex_;
  std::map<std::string, std::shared_ptr<PreparationSlot>> waiters_;

  // Numbers the children, so that the end of one's output is told apart
  // from another's. Under the child lock, and under the input lock for the
  // input's own copy.
  std::uint64_t started_children_ = 0;
  std::uint64_t child_number_ = 0;
  std::uint64_t input_number_ = 0;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::list<OwnedThread> threads_;  // a list: a running thread's flag never moves
  int running_threads_ = 0;
  bool shutting_down_ = false;  // under threads_mutex_; wakes the restart's wait
  bool lines_held_ = false;     // under threads_mutex_
  // Readable once the program ends: the readers poll it beside their pipe.
  platform::OwnedFd wake_read_;
  platform::OwnedFd wake_write_;
};

}  // namespace velmora::native_helper
