#pragma once

// Dictation control: the dictation session with its recorder status, the
// commands that start, stop, cancel and finish a dictation, the shortcut
// trigger with shortcut capture mode, the recorder's and the main page's
// held events, and the ask result and clipboard writes.
//
// Contract:
// - One DictationControl lives for the whole program (registered state);
//   every member may be called from any thread.
// - Locks: the session lock guards the DictationSession; the capture lock
//   guards the capture owner and is always taken before the session lock.
//   The session lock is never held while an event is emitted, a window is
//   changed, a closure is posted, a helper line is written or another lock
//   is taken: each operation copies what it needs and releases it first.
//   Because decisions and actions are apart, racing callers are settled by
//   the session operations themselves (a later begin replaces the trace; a
//   status change naming a foreign trace is refused).
// - Window work runs on the shell's main thread: status changes post a
//   visibility step there, which checks the session again before it acts,
//   so an outdated step does nothing.
// - Neighbours that other modules own (the login prompt, the tray, the
//   window placement, the foreground probe, the input helper) come in as
//   DictationNeighbours, so tests run the same code against recording fakes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/completion_rules.h"
#include "commands/dictation_session.h"
#include "common/result.h"
#include "mirelle/insertion.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "records/correction_binding.h"
#include "records/payloads.h"
#include "shell/shell.h"
#include "shell/window_description.h"
#include "state/app_state.h"

namespace velmora::commands {

// The log target of dictation control.
inline constexpr std::string_view kLogTarget = "velmora_lib::commands";

// What a start is asked with; see the callers for which carry what.
struct StartInputs {
  std::optional<AssistantMode> mode;  // none: the session's active mode
  RecorderStartSource source = RecorderStartSource::other;
  std::optional<std::string> reported_target;   // empty counts as none
  std::optional<std::uint64_t> trigger_time_ms;  // since 1970; none: now
  // The centre of the window that will receive the text, when the shortcut
  // that starts a dictation reports it: the overlay goes to that window's
  // monitor when the cursor's cannot be told.
  std::optional<shell::ScreenPoint> target_centre;
};

// The dictation's steps travik hears of, as "dictation_<word>\t<traceId>".
enum class DictationPhase { start, stop, cancel };
// "start", "stop" or "cancel".
std::string_view dictation_phase_word(DictationPhase phase);

// The lines dictation control writes to the input helper. Each sends
// nothing and succeeds while the helper has not reported ready.
class HelperLines {
 public:
  virtual ~HelperLines() = default;
  virtual Result<void> send_dictation_lifecycle(DictationPhase phase, std::string_view trace_id) = 0;
  // "recorder_active\t1" or "\t0", from DictationControl::recorder_active().
  virtual Result<void> sync_recorder_active() = 0;
  virtual Result<void> send_capture_mode(bool on) = 0;
  virtual Result<void> send_onboarding_active(bool on) = 0;
  virtual Result<void> sync_helper_bindings() = 0;

  // The correction tracking of one inserted text. The generation id is
  // checked by the caller: none of these sees one holding a control
  // character.
  virtual Result<void> send_probe_input_target(std::string_view request_id, std::uint64_t window) = 0;
  // The helper's capability reply for `request_id`, filled once.
  virtual std::shared_ptr<native_helper::PreparationSlot> request_input_target_capability(
      const std::string& request_id) = 0;
  virtual void remove_pending_helper_request(const std::string& request_id) = 0;
  // Fails with "原生 helper 尚未就绪。" before the helper's ready line.
  virtual Result<void> send_track_correction(const native_helper::CorrectionTrackingRequest& request) = 0;
  virtual Result<void> send_correction_paste_starting(bool prepared, std::string_view generation_id) = 0;
  virtual Result<void> send_correction_paste_dispatched(std::string_view generation_id) = 0;
  virtual Result<void> send_cancel_correction(std::string_view generation_id) = 0;
};

using records::CorrectionBinding;

// Runs a task after a delay on a thread of the runtime; tests advance it.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The modules a dictation reaches; the clock and new ids ride along.
struct DictationNeighbours {
  // Each read under its own lock, never together.
  std::function<bool()> stored_login_signed_in;
  std::function<state::LoginSessionStatus()> login_session_status;
  // The whole reaction to a start or shortcut of a signed-out user.
  std::function<void(AssistantMode mode)> require_login_for_hotkey;
  // The foreground application's executable name, "com.velmora" for us,
  // empty when it cannot be read.
  std::function<std::string()> capture_foreground_target;
  // The recorder overlay's window work (the windows module's). Required:
  // while one is unset, the call that needs it fails and logs the error.
  // Places and shows the existing "recorder" window without activating it.
  std::function<Result<void>(const std::optional<shell::ScreenPoint>& target_centre)> place_recorder_window;
  // Hides it, ends its following and, once it is hidden, resets its page.
  std::function<Result<void>()> hide_recorder_window;
  // Posts the hide that follows a cancelled dictation's feedback.
  std::function<Result<void>(const std::string& trace_id)> schedule_recorder_hide;
  // Hides the existing "ask-result" window as a managed window; fails with
  // "问答结果窗口尚未创建。" when it does not exist.
  std::function<Result<void>()> hide_ask_result_window;
  std::function<void()> refresh_tray_status;
  // Every recorder status taken (the insertion readies its worker while a
  // dictation records); called on the thread that set it, so it must not wait.
  std::function<void(RecorderStatus status)> recorder_status_changed;
  std::function<Result<void>(bool active)> set_main_window_onboarding_layout;
  // Null while the input helper is not registered.
  std::function<HelperLines*()> helper;
  std::function<std::uint64_t()> now_unix_ms;
  // A version-4 UUID in canonical lower-case text.
  std::function<std::string()> new_uuid;

  // What the completion and the failure recording use of their neighbours.
  // The foreground window's handle at this moment, 0 when there is none.
  std::function<std::uint64_t()> foreground_window;
  // One clipboard-worker transaction; blocks until its outcome is known.
  std::function<mirelle::PasteDelivery(const mirelle::InsertionRequest& request)> insert_text;
  // Personalization: an error text for an invalid id or an unknown account.
  std::function<Result<CorrectionBinding>(const std::string& generation_id)> bind_correction_generation;
  std::function<void(const CorrectionBinding& binding)> unbind_correction_generation;
  // Telemetry: both return at once and report nothing.
  std::function<void(std::string_view name, const nlohmann::json& parameters)> send_action_event;
  std::function<void()> record_first_voice_milestone;
  // The recovery recording of `utterance_id` for the account with that audio
  // key, beside the store file; asked under the store lock.
  std::function<bool(const std::filesystem::path& store_file, const std::string& account_key,
                     const std::string& utterance_id)>
      has_recoverable_local_recording;
  // Where a failure sends the user.
  std::function<Result<void>(const std::string& page)> open_main_window_page;
  std::function<Result<void>()> show_main_window;
  // Blocks until the settings window shows `tab`; run off the caller's thread.
  std::function<Result<void>(const std::string& tab)> run_settings_window_task;
};

// The ways out of shortcut capture mode.
inline constexpr std::string_view kReleaseRendererRequest = "renderer-request";
inline constexpr std::string_view kReleaseOwnerUnavailable = "owner-window-unavailable";
inline constexpr std::string_view kReleaseWatchdog = "watchdog-timeout";

inline constexpr std::chrono::milliseconds kCaptureWatchdog{30'000};
inline constexpr std::chrono::milliseconds kCancelFeedbackHide{1'200};
inline constexpr std::chrono::milliseconds kDeferredStartDelay{150};

inline constexpr std::string_view kRecorderMissing = "录音浮窗尚未创建。";
inline constexpr std::string_view kAskModeUnsupported = "实时语音 v1 当前不支持问答模式。";
inline constexpr std::string_view kAccountSessionChanged = "ACCOUNT_SESSION_CHANGED";
inline constexpr std::string_view kDuplicateDictationRequest = "DUPLICATE_DICTATION_REQUEST";
inline constexpr std::string_view kFailureSessionChanged = "[session_changed] 录音账号已切换";
inline constexpr std::string_view kDefaultFailureMessage = "实时语音处理失败，请稍后重试。";
inline constexpr std::string_view kAskResultMissing = "问答结果窗口尚未创建。";

class DictationControl {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::commands::DictationControl";

  DictationControl(shell::Shell& shell, Timers& timers, DictationNeighbours neighbours);

  // Runs `work` on the session under the session lock; `work` must not emit,
  // post, touch windows or write to the helper.
  template <typename F>
  auto with_session(F&& work) -> decltype(work(std::declval<DictationSession&>())) {
    std::lock_guard lock(session_mutex_);
    return work(session_);
  }

  // --- status and overlay ----------------------------------------------------
  // The only way a status is announced; false when refused (a foreign or
  // helper-cancelled trace). A named trace also ends its recording (no
  // longer active, its context cleared) unless `ends_named_recording` is
  // false: then the name only refuses the status once another dictation
  // has begun.
  bool emit_recorder_status(RecorderStatus status, bool show_on_ready, bool notify_recorder, bool hide_on_idle,
                            std::optional<std::string> trace_id = std::nullopt, bool ends_named_recording = true);
  void clear_active_recording_flag(std::string_view reason);
  // Main thread: the recorder drew a frame for `trace_id`.
  void present_fresh_recorder_frame(const std::string& trace_id);
  Result<void> present_recorder_window(const std::optional<shell::ScreenPoint>& target_centre = std::nullopt);
  Result<void> hide_recorder_window();
  // The "recorder" window visible, or the overlay presented.
  bool recorder_active();

  // --- emitters ----------------------------------------------------------------
  void emit_app_event(const std::string& event, const std::string& payload_json);
  void emit_app_event_to(const std::string& label, const std::string& event, const std::string& payload_json);
  // Held until the recorder page has reported ready.
  void emit_recorder_event(const std::string& event, const std::string& payload_json);
  // "app:notice" to "main", held until the main page has reported ready.
  void emit_app_notice(const std::string& text);
  // The main page's ready report: the held notices go out, in order.
  void release_held_app_notices();
  // The window's page was made anew (its renderer died): what is sent to the
  // recorder or the main window is held again until the new page reports ready.
  void forget_page_ready(const std::string& label);

  // --- lifecycle ---------------------------------------------------------------
  // Nothing, or the error text of a failed start.
  std::optional<std::string> handle_dictation_toggle(const StartInputs& inputs);
  std::optional<std::string> start_dictation(const StartInputs& inputs);
  void stop_active_dictation();
  bool collapse_stale_recorder_display(std::string_view source);
  void cancel_dictation_session(const std::optional<std::string>& trace_id);
  // Nothing, or the helper's error text.
  std::optional<std::string> finish_dictation_session(const std::optional<std::string>& trace_id,
                                                      bool preserve_paste_recovery);
  void mark_input_stopped(const std::string& trace_id);
  void mark_recorder_ready(const std::string& label, const std::optional<std::string>& trace_id);
  AssistantMode recorder_mode();
  void set_active_mode(AssistantMode mode);
  void set_dictation_context(std::string text);
  void update_transcript(const std::string& transcript);
  void toggle_mode_dictation_from_tray(AssistantMode mode);
  void toggle_dictation_from_tray();
  // After the deferred-start delay, on a timer thread.
  void run_deferred_start(AssistantMode mode, RecorderStartSource source, std::string target);

  // --- shortcut trigger and capture mode ---------------------------------------
  void handle_hotkey_trigger(AssistantMode mode, const StartInputs& details);
  // Nothing, or the rejection's text.
  std::optional<std::string> set_hotkey_capture_mode(const std::string& label, bool active);
  // True when capture mode was on and has been left; an error text from the helper.
  Result<bool> release_hotkey_capture(const std::string& label, std::string_view reason);
  void release_capture_on_blur(const std::string& label, std::string_view reason);
  void release_capture_on_watchdog(std::uint64_t generation);
  Result<bool> set_onboarding_active(bool active);
  void cancel_dictation_from_helper();
  void hide_recorder_after_cancel_feedback(const std::string& trace_id);
  Result<void> schedule_recorder_hide(const std::string& trace_id);

  // --- paste recovery -----------------------------------------------------------
  // The tracked insertion may need recovery: the decision runs on the main
  // thread, so announcements are serialised and each insertion is announced
  // at most once however many signals arrive.
  void schedule_paste_recovery();
  void apply_paste_recovery();

  // --- completion and failure ----------------------------------------------------
  // The body of complete_realtime_dictation; blocks while the text is
  // inserted. The store lock and the session lock are taken in turn, never
  // together, and neither across the insertion.
  Result<records::ProcessResponse> apply_dictation_completion(state::AppState& app_state,
                                                            const records::RealtimeCompletionInput& input);
  // The body of record_realtime_failure: the item written, the successful
  // item that stopped the report, or nothing.
  Result<std::optional<records::HistoryItem>> record_dictation_failure(state::AppState& app_state,
                                                                     const records::RealtimeFailureInput& input);
  // The foreground target of the insertion, recorded in the session.
  std::string capture_writeback_target(const std::string& trace_id);

  // --- ask result and clipboard ------------------------------------------------
  std::optional<records::AskAnswer> get_ask_result();
  Result<void> clear_ask_result();
  Result<void> hide_ask_result_window();
  // True when a read after the write gave back exactly `text`.
  Result<bool> write_clipboard_text(const std::string& text);

 private:
  struct Delivery;
  struct DeliveryInputs;
  Delivery deliver_completion_text(const DeliveryInputs& in);
  Delivery deliver_by_paste(const DeliveryInputs& in, std::string& paste_result, std::string& fallback_result,
                            bool& inserted);
  void send_failure_destination(const records::RecorderFailurePresentation& presentation);
  void apply_recorder_visibility(RecorderStatus status, const std::string& trace_id, bool show_on_ready,
                                 bool hide_on_idle);
  void sync_recorder_active(std::string_view failure_prefix);
  HelperLines* helper() const { return neighbours_.helper ? neighbours_.helper() : nullptr; }
  Result<void> send_capture_mode(bool on);
  bool signed_in();

  shell::Shell& shell_;
  Timers& timers_;
  DictationNeighbours neighbours_;

  std::mutex session_mutex_;
  DictationSession session_;

  // Taken before the session lock whenever both are held.
  std::mutex capture_mutex_;
  std::optional<std::string> capture_owner_;
  std::atomic<std::uint64_t> capture_generation_{0};
};

}  // namespace velmora::commands
