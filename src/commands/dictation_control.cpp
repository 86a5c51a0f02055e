/*
 * Runs a dictation from its trigger to its end: a toggle starts a recording, stops the active one
 * or collapses a display left behind, and the helper, the recorder overlay and the main page are
 * told of the change. The session record is changed under session_mutex_ first, and windows,
 * events and helper lines follow once that lock is released. Because work can then arrive late, a
 * dictation is known by its trace id, which posted and timed steps compare with the session before
 * acting. Events and notices wait in queues until their page reports ready. Hotkey capture has its
 * own mutex, taken before the session's, and a generation counter that disarms old watchdogs.
 */
#include "commands/dictation_control.h"

#include "common/json/record.h"
#include "common/text.h"
#include "core/log.h"
#include "shell/reply.h"

namespace velmora::commands {
namespace {

using core::log_info;
using core::log_value;
using core::log_warn;

// The result is a complete JSON value with its quotes, so it can be spliced into an object or sent
// alone as a payload.
std::string json_string(std::string_view text) { return shell::json_quote(std::string(text)); }

std::string mode_json(AssistantMode mode) { return json_string(records::wire_name(mode)); }

// Without the mark an empty value would leave a bare "key=" in the log line, easily misread as
// running into the next key.
std::string or_empty_mark(const std::string& text) { return text.empty() ? "<empty>" : text; }

// The overlay's window work is the windows module's alone; a control built
// without it is miswired, and the log says so at each call because most
// callers drop the answer.
Error unwired_window_work(std::string_view neighbour) {
  std::string message = "dictation control has no window work for " + std::string(neighbour);
  core::log_error(kLogTarget, message);
  return make_error(ErrorCode::internal, std::move(message));
}

// The application name a Windows executable path shows: its file stem.
std::optional<records::TargetApp> scene_of(std::string_view frontmost) {
  const std::string_view id = text::trim_white_space(frontmost);
  // The control's own windows and a blank reading give no scene, so the recorder is not told it is
  // dictating into this application.
  if (id.empty() || id == kOwnApplicationId) return std::nullopt;
  const std::string_view name = text::trim_white_space(windows_file_stem(id));
  if (name.empty()) return std::nullopt;
  // The path "C:\Apps\Notes.exe" gives the name "Notes", while the id keeps the whole trimmed
  // path.
  return records::TargetApp{std::string(name), std::string(id)};
}

}  // namespace

DictationControl::DictationControl(shell::Shell& shell, Timers& timers, DictationNeighbours neighbours)
    : shell_(shell), timers_(timers), neighbours_(std::move(neighbours)) {}

// --- status and overlay ------------------------------------------------------

bool DictationControl::emit_recorder_status(RecorderStatus status, bool show_on_ready, bool notify_recorder,
                                            bool hide_on_idle, std::optional<std::string> trace_id,
                                            bool ends_named_recording) {
  std::string current;
  {
    std::lock_guard lock(session_mutex_);
    // A status that names a replaced dictation is dropped whole. The false return tells the caller
    // that nothing was stored or announced.
    if (trace_id.has_value() && *trace_id != session_.trace_id) return false;
    // A status without a trace id belongs to whichever dictation is current.
    const std::string& named = trace_id.has_value() ? *trace_id : session_.trace_id;
    // A dictation the helper cancelled keeps every later status away from
    // the recorder, except the cancel's own idle that keeps the feedback up.
    if (session_.cancelled_trace_id == named && !(status == RecorderStatus::idle && !hide_on_idle)) return false;
    // The recording is ended under the same lock that stores the status, so no reader can find the
    // new status beside the old active flag. An unnamed status leaves these fields alone, since
    // its caller has not said which recording is over.
    if (trace_id.has_value() && ends_named_recording) {
      session_.context_text.clear();
      session_.active = false;
      session_.stop_requested = false;
    }
    session_.status = status;
    // A requested stop outlives just the move to processing, where it makes a second stop be
    // ignored. Another status closes that stop and clears the flag.
    if (status != RecorderStatus::processing) session_.stop_requested = false;
    current = session_.trace_id;
  }
  // The payload carries the session's trace id, so a status sent without one still tells the pages
  // which dictation it concerns.
  const std::string payload =
      "{\"status\":" + json_string(records::wire_name(status)) + ",\"traceId\":" + json_string(current) + "}";
  emit_app_event_to("main", "recorder:status", payload);
  if (notify_recorder) emit_recorder_event("recorder:status", payload);
  // The window step runs later through the shell's queue, so it takes copies of the status and
  // trace id and checks them again when its turn comes.
  shell_.post([this, status, current, show_on_ready, hide_on_idle] {
    apply_recorder_visibility(status, current, show_on_ready, hide_on_idle);
  });
  if (neighbours_.refresh_tray_status) neighbours_.refresh_tray_status();
  if (neighbours_.recorder_status_changed) neighbours_.recorder_status_changed(status);
  return true;
}

// Turns a stored status into a window step. Idle hides the overlay, or keeps it up while cancel
// feedback is pending, and ready shows or hides it as the caller asked. Recording and processing
// leave the window as it is, because start_dictation has already presented it.
void DictationControl::apply_recorder_visibility(RecorderStatus status, const std::string& trace_id,
                                                 bool show_on_ready, bool hide_on_idle) {
  bool keep_for_feedback = false;
  {
    std::lock_guard lock(session_mutex_);
    // A later status change carries its own step.
    if (session_.status != status || session_.trace_id != trace_id) return;
    const bool cancelled = session_.cancelled_trace_id == trace_id;
    // For a cancelled dictation the one step let through is the idle that keeps the overlay up. An
    // ordinary idle for the same trace would hide the feedback too early.
    if (cancelled && (status != RecorderStatus::idle || hide_on_idle)) return;
    // Read under the lock and used after it, because the window calls below must not run while the
    // session is locked.
    keep_for_feedback = cancelled && session_.cancel_feedback_pending;
  }
  if (status == RecorderStatus::idle && hide_on_idle) {
    (void)hide_recorder_window();
  } else if (status == RecorderStatus::idle && keep_for_feedback) {
    (void)present_recorder_window();
  } else if (status == RecorderStatus::ready) {
    if (show_on_ready) {
      (void)present_recorder_window();
    } else {
      (void)hide_recorder_window();
    }
  }
  // Reached by each status that passed the checks, even when no window call was made or one
  // failed, so the helper's view is refreshed from the present state.
  sync_recorder_active("failed to sync recorder visibility: ");
}

// Answers the page's report that it has drawn a frame for this trace.
void DictationControl::present_fresh_recorder_frame(const std::string& trace_id) {
  {
    std::lock_guard lock(session_mutex_);
    // A late report must not bring back an overlay that was hidden meanwhile or that now serves
    // another dictation.
    if (trace_id.empty() || trace_id != session_.trace_id || !session_.recorder_visible) return;
    // Set before the window call, so code reached through that call already finds the frame marked
    // as presented.
    session_.fresh_frame_presented = true;
  }
  if (auto presented = present_recorder_window(); !presented.has_value()) {
    log_warn(kLogTarget, "failed to present fresh recorder frame: " + presented.error().message);
  }
}

Result<void> DictationControl::present_recorder_window(const std::optional<shell::ScreenPoint>& target_centre) {
  // A missing window is an ordinary not_found for the caller, while the missing callback on the
  // next line is a wiring error and is logged.
  if (!shell_.has_window("recorder")) return make_error(ErrorCode::not_found, std::string(kRecorderMissing));
  if (!neighbours_.place_recorder_window) return unwired_window_work("place_recorder_window");
  // The windows module marks the overlay presented itself, before it asks
  // for the window to show: marking it again here could undo a hide that
  // came in between.
  return neighbours_.place_recorder_window(target_centre);
}

Result<void> DictationControl::hide_recorder_window() {
  if (!neighbours_.hide_recorder_window) return unwired_window_work("hide_recorder_window");
  return neighbours_.hide_recorder_window();
}

// True when either the shell or the session says the overlay is up. A failed or negative window
// query falls through to the session's flag, which covers a show still on its way.
bool DictationControl::recorder_active() {
  auto visible = shell_.is_visible("recorder");
  if (visible.has_value() && visible.value()) return true;
  std::lock_guard lock(session_mutex_);
  return session_.recorder_visible;
}

void DictationControl::sync_recorder_active(std::string_view failure_prefix) {
  HelperLines* lines = helper();
  // Running without a helper is allowed and leaves nothing to bring up to date.
  if (lines == nullptr) return;
  if (auto synced = lines->sync_recorder_active(); !synced.has_value()) {
    log_warn(kLogTarget, std::string(failure_prefix) + synced.error().message);
  }
}

// Drops the active and stop flags but leaves the status, trace id and context text. The end is
// logged just when a recording was active, so a repeated call adds no second line.
void DictationControl::clear_active_recording_flag(std::string_view reason) {
  std::optional<AssistantMode> ended;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.active) ended = session_.dictation_mode;
    session_.active = false;
    session_.stop_requested = false;
  }
  // Logged after the release: no lock is held while writing the log.
  if (ended.has_value()) {
    log_info(kLogTarget, "[dictation][session:end] mode=" + std::string(records::wire_name(*ended)) +
                             " reason=" + std::string(reason));
  }
}

// --- emitters ------------------------------------------------------------------

void DictationControl::emit_app_event(const std::string& event, const std::string& payload_json) {
  shell_.emit_all(event, payload_json);
}

void DictationControl::emit_app_event_to(const std::string& label, const std::string& event,
                                         const std::string& payload_json) {
  // A failed send is logged here and not returned, so an unreachable page does not stop the
  // dictation steps that follow.
  if (auto sent = shell_.emit_to(label, event, payload_json); !sent.has_value()) {
    log_warn(kLogTarget, "failed to emit " + event + " to " + label + ": " + sent.error().message);
  }
}

void DictationControl::emit_recorder_event(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lock(session_mutex_);
    // The flag is tested and the event queued under one lock, the same one under which
    // mark_recorder_ready sets the flag and takes the queue. An event is therefore either in the
    // batch taken there or sent directly, and cannot be stranded in between.
    if (!session_.recorder_page_ready) {
      session_.held_recorder_events.push_back(HeldEvent{event, payload_json});
      return;
    }
  }
  emit_app_event_to("recorder", event, payload_json);
}

void DictationControl::emit_app_notice(const std::string& text) {
  {
    std::lock_guard lock(session_mutex_);
    if (!session_.main_ready) {
      // The plain text is held and quoted when it is sent, so both paths build the payload alike.
      session_.held_app_notices.push_back(text);
      return;
    }
  }
  emit_app_event_to("main", "app:notice", json_string(text));
}

void DictationControl::release_held_app_notices() {
  std::deque<std::string> held;
  {
    std::lock_guard lock(session_mutex_);
    session_.main_ready = true;
    // The queue is emptied by a swap under the lock and sent after it, so no page is called while
    // the session is locked.
    held.swap(session_.held_app_notices);
  }
  for (const auto& text : held) emit_app_event_to("main", "app:notice", json_string(text));
}

// After this, events for that page are queued again until it reports ready. Labels other than
// these two have no queue and change nothing.
void DictationControl::forget_page_ready(const std::string& label) {
  with_session([&label](DictationSession& s) {
    if (label == "recorder") s.recorder_page_ready = false;
    if (label == "main") s.main_ready = false;
  });
}

// --- lifecycle -----------------------------------------------------------------

std::string_view dictation_phase_word(DictationPhase phase) {
  switch (phase) {
    case DictationPhase::start:
      return "start";
    case DictationPhase::stop:
      return "stop";
    case DictationPhase::cancel:
      return "cancel";
  }
  // Reached just for a value outside the three phases. The switch has no default, so a compiler
  // can point out a phase added later.
  return "";
}

// The flag and the status together choose the step. Active while processing is ignored, active
// otherwise stops, inactive with a status in progress is a leftover display, and the rest starts.
// Text comes back just for a failed start, so an empty answer also covers a toggle that was
// ignored, stopped something or asked for a login.
std::optional<std::string> DictationControl::handle_dictation_toggle(const StartInputs& inputs) {
  bool active = false;
  RecorderStatus status = RecorderStatus::idle;
  with_session([&](DictationSession& s) {
    active = s.active;
    status = s.status;
  });
  if (active && status == RecorderStatus::processing) {
    log_info(kLogTarget, "[dictation][toggle] ignored while previous result is processing");
    return std::nullopt;
  }
  if (active) {
    stop_active_dictation();
    return std::nullopt;
  }
  // A status such as recording with the active flag down has nothing left to stop. This toggle
  // clears the display, and the next one can start.
  if (in_progress(status)) {
    collapse_stale_recorder_display("hotkey-toggle");
    return std::nullopt;
  }
  return start_dictation(inputs);
}

// The order matters: login is checked before anything changes, the target is read before the
// overlay appears, and the session exists before the helper and pages hear its trace id. The
// returned text is an error for the user.
std::optional<std::string> DictationControl::start_dictation(const StartInputs& inputs) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t trigger_ms = inputs.trigger_time_ms.value_or(neighbours_.now_unix_ms());
  // A caller that names no mode gets the one last chosen with set_active_mode.
  const AssistantMode mode =
      inputs.mode.value_or(with_session([](DictationSession& s) { return s.active_mode; }));

  const bool logged_in = neighbours_.stored_login_signed_in();
  const auto login_status = neighbours_.login_session_status();
  const bool onboarding = with_session([](DictationSession& s) { return s.onboarding_active; });
  // Outside onboarding both the stored login and the verified session are needed. A refusal
  // returns no error text, because the login request is itself the answer and a notice would
  // double it.
  if (!onboarding && !(login_status == state::LoginSessionStatus::verified && logged_in)) {
    neighbours_.require_login_for_hotkey(mode);
    return std::nullopt;
  }

  // An empty reported target counts as no report, so the foreground process is asked instead.
  const bool reported = inputs.reported_target.has_value() && !inputs.reported_target->empty();
  const std::string frontmost = reported ? *inputs.reported_target : neighbours_.capture_foreground_target();
  const std::string_view target_source = reported ? "native-helper" : "foreground-process";

  const std::string trace_id = "recording-" + neighbours_.new_uuid();
  std::string target;
  bool onboarding_at_begin = false;
  // Target, modes, source and trace id change under one lock, so no reader can pair the new trace
  // with the former mode.
  with_session([&](DictationSession& s) {
    target = record_dictation_target(s, frontmost);
    s.recorder_mode = mode;
    s.dictation_mode = mode;
    s.start_source = inputs.source;
    begin_dictation_session(s, trace_id);
    // Written after begin_dictation_session so that this value is the final one. An empty target
    // leaves the field as that call left it.
    if (!target.empty()) s.target_app_id = target;
    onboarding_at_begin = s.onboarding_active;
  });

  const std::uint64_t now_ms = neighbours_.now_unix_ms();
  // The times are unsigned, so a clock set back must not wrap. A trigger at 1000 with now at 1250
  // gives 250, and with now at 940 it gives 0.
  const std::uint64_t trigger_to_target = now_ms > trigger_ms ? now_ms - trigger_ms : 0;
  const auto start_path =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log_info(kLogTarget, "[timing][target] phase=captured traceId=" + trace_id + " mode=" +
                           std::string(records::wire_name(mode)) + " source=" + std::string(target_source) +
                           " triggerToTargetMs=" + std::to_string(trigger_to_target) +
                           " startPathMs=" + std::to_string(start_path) +
                           " frontmostBundleId=" + or_empty_mark(frontmost) +
                           " targetBundleId=" + or_empty_mark(target));

  // A new question discards the previous answer and clears it from the pages before recording
  // begins. Failing to hide its window is no reason to refuse the dictation.
  if (mode == AssistantMode::ask) {
    with_session([](DictationSession& s) { s.ask_result.reset(); });
    (void)hide_ask_result_window();
    emit_app_event("ask:result", "null");
  }

  if (HelperLines* lines = helper()) {
    if (auto sent = lines->send_dictation_lifecycle(DictationPhase::start, trace_id); !sent.has_value()) {
      // The dictation goes on without the helper's part, as the overlay can still record its
      // start.
      log_warn(kLogTarget, "[text-input][focus] start unavailable traceId=" + trace_id + " error=" +
                               sent.error().message);
    }
  }

  if (auto presented = present_recorder_window(inputs.target_centre); !presented.has_value()) {
    // A begun dictation without an overlay would turn every later toggle
    // into a stop that finds nothing to stop: end it as a cancel does, so
    // the helper hears the cancel and the next toggle starts again.
    cancel_dictation_session(trace_id);
    return presented.error().message;
  }

  emit_app_event_to("main", "recorder:mode", mode_json(mode));
  // The recorder gets its status first and recorder:start second. If its page is not ready, both
  // wait in the queue in this same order.
  emit_recorder_status(RecorderStatus::recording, true, true, true);

  records::HotkeyTrigger trigger;
  trigger.mode = mode;
  // Uses the value read when the session began, so an onboarding change during the steps above
  // does not alter this trigger.
  trigger.onboarding_active = onboarding_at_begin;
  trigger.trace_id = trace_id;
  trigger.source = inputs.source;
  trigger.triggered_at_unix_ms = trigger_ms;
  // Built from the raw reading, not the recorded target, so that scene_of decides by itself what
  // counts as a scene.
  trigger.scene = scene_of(frontmost);
  emit_recorder_event("recorder:start", json::to_text(trigger));
  return std::nullopt;
}

void DictationControl::stop_active_dictation() {
  // A display without an active recording is cleared here, and there is then nothing to send a
  // stop for.
  if (collapse_stale_recorder_display("stop-command")) return;
  const bool stopped = with_session([](DictationSession& s) {
    // Check and change share one lock, so of two stop requests arriving together one goes on and
    // the other is logged as ignored.
    if (s.stop_requested || !s.active || !in_progress(s.status)) return false;
    s.active = false;
    s.stop_requested = true;
    s.stopped_traces.insert(s.trace_id);
    return true;
  });
  if (!stopped) {
    log_info(kLogTarget, "[dictation][stop] ignored because no active recording can be stopped");
    return;
  }
  if (HelperLines* lines = helper()) {
    const std::string trace_id = with_session([](DictationSession& s) { return s.trace_id; });
    if (auto sent = lines->send_dictation_lifecycle(DictationPhase::stop, trace_id); !sent.has_value()) {
      log_warn(kLogTarget, "[text-input][focus] stop unavailable traceId=" + trace_id + " error=" +
                               sent.error().message);
    }
  }
  // The overlay shows processing before it is told to stop. This status leaves stop_requested set.
  emit_recorder_status(RecorderStatus::processing, true, true, true);
  emit_recorder_event("recorder:stop", "null");
}

// Stale means a status in progress with no active recording. Returns true when it cleared such a
// display, which tells stop_active_dictation to go no further.
bool DictationControl::collapse_stale_recorder_display(std::string_view source) {
  std::string trace_id;
  RecorderStatus status = RecorderStatus::idle;
  const bool stale = with_session([&](DictationSession& s) {
    if (!in_progress(s.status) || s.active) return false;
    // Copied out under the lock, so the log line, the dismissal and the idle name the same
    // dictation even if a new one begins meanwhile.
    trace_id = s.trace_id;
    status = s.status;
    s.active = false;
    s.stop_requested = false;
    return true;
  });
  if (!stale) return false;
  log_warn(kLogTarget, "[dictation][recovery] stale active display collapsed source=" + std::string(source) +
                           " status=" + std::string(status_log_name(status)) + " traceId=" + trace_id);
  emit_recorder_event("recorder:dismiss", json_string(trace_id));
  // The idle is the collapsed dictation's only: a start that came in since
  // the lock was let go has its own status, and announced idle while active
  // it could never be stopped.
  emit_recorder_status(RecorderStatus::idle, true, true, true, trace_id, false);
  return true;
}

// Without a trace id the current dictation is ended, and with one the named dictation. When the
// session helper reports nothing ended, the helper and pages hear nothing.
void DictationControl::cancel_dictation_session(const std::optional<std::string>& trace_id) {
  const auto ended = with_session([&](DictationSession& s) {
    return trace_id.has_value() ? end_dictation_session(s, *trace_id) : end_dictation_session(s);
  });
  if (!ended.has_value()) return;
  if (HelperLines* lines = helper()) (void)lines->send_dictation_lifecycle(DictationPhase::cancel, *ended);
  log_info(kLogTarget, "[dictation] recording session ended reason=recorder-cancelled traceId=" + *ended);
  // Naming the ended trace keeps this idle off a dictation that began after the lock was released.
  emit_recorder_status(RecorderStatus::idle, false, true, true, *ended);
}

// Returns text just when the helper could not be brought up to date. An empty answer covers
// success as well as a stale trace or a held paste recovery.
std::optional<std::string> DictationControl::finish_dictation_session(const std::optional<std::string>& trace_id,
                                                                      bool preserve_paste_recovery) {
  const auto current = with_session([&](DictationSession& s) -> std::optional<std::string> {
    if (trace_id.has_value() && *trace_id != s.trace_id) return std::nullopt;
    // Without the preserve flag the tracked correction is dropped. With it, a pending recovery
    // stops the finish here, because the ready status below would hide the overlay that shows the
    // result.
    if (!preserve_paste_recovery) {
      s.tracked_correction = {};
    } else if (holds_paste_recovery(s)) {
      return std::nullopt;
    }
    return s.trace_id;
  });
  if (!current.has_value()) return std::nullopt;
  // A false answer means the dictation was replaced or cancelled since the lock was released, so
  // the helper is not synced on its behalf.
  if (!emit_recorder_status(RecorderStatus::ready, false, true, true, *current)) return std::nullopt;
  if (HelperLines* lines = helper()) {
    if (auto synced = lines->sync_recorder_active(); !synced.has_value()) return synced.error().message;
  }
  return std::nullopt;
}

void DictationControl::mark_input_stopped(const std::string& trace_id) {
  const bool current = with_session([&](DictationSession& s) {
    // Reports for an earlier or cancelled dictation are dropped before they can touch the current
    // status.
    if (trace_id != s.trace_id || s.cancelled_trace_id == trace_id) return false;
    // A trace that already ended, completed or failed keeps its status: a
    // late report would otherwise leave an unannounced "processing".
    if (s.finished_traces.contains(trace_id)) return true;
    // When stop_active_dictation came first, these fields are already set and are left alone. When
    // the input ended by itself, this report does the same work.
    if (!s.stop_requested && s.active && in_progress(s.status)) {
      s.active = false;
      s.stop_requested = true;
      s.stopped_traces.insert(trace_id);
    }
    s.status = RecorderStatus::processing;
    return true;
  });
  if (!current) return;
  // A new start may have come in since the first check. The helper then gets no stop for a
  // dictation that is no longer current.
  const bool still = with_session([&](DictationSession& s) { return trace_id == s.trace_id; });
  if (!still) return;
  if (HelperLines* lines = helper()) (void)lines->send_dictation_lifecycle(DictationPhase::stop, trace_id);
}

// Serves two reports. With a trace id the page has drawn a frame for that dictation, and without
// one the page has finished loading and can receive events.
void DictationControl::mark_recorder_ready(const std::string& label, const std::optional<std::string>& trace_id) {
  if (label != "recorder") return;
  if (trace_id.has_value()) {
    // The id is copied into the task because the argument may be gone when the shell runs it.
    shell_.post([this, trace = *trace_id] { present_fresh_recorder_frame(trace); });
    return;
  }
  std::deque<HeldEvent> held;
  with_session([&](DictationSession& s) {
    // Setting the flag and taking the queue in one step leaves no moment at which an event could
    // be queued after the batch was taken.
    s.recorder_page_ready = true;
    held.swap(s.held_recorder_events);
  });
  // A start held here waited for the page, not for the dictation's own path: the log tells them apart.
  log_info(kLogTarget, "[timing][recorder] phase=page-ready heldEvents=" + std::to_string(held.size()));
  for (const auto& event : held) emit_app_event_to("recorder", event.event, event.payload_json);
  // The start's other hidden pages waited for this one, so that it came up alone.
  shell_.release_held_page_loads();
}

// While a recording is active its own starting mode is reported. Changing the active mode affects
// neither answer, just later starts that name no mode.
AssistantMode DictationControl::recorder_mode() {
  return with_session([](DictationSession& s) { return s.active ? s.dictation_mode : s.recorder_mode; });
}

void DictationControl::set_active_mode(AssistantMode mode) {
  with_session([mode](DictationSession& s) { s.active_mode = mode; });
  if (neighbours_.refresh_tray_status) neighbours_.refresh_tray_status();
}

// The text stays with the session until a status ends the named recording and clears it.
void DictationControl::set_dictation_context(std::string text) {
  with_session([&text](DictationSession& s) { s.context_text = std::move(text); });
}

void DictationControl::update_transcript(const std::string& transcript) {
  emit_app_event_to("main", "dictation:transcript-updated", json_string(transcript));
}

// Signing in is not required to stop a running dictation or during onboarding. A start from here
// still passes the stricter login check in start_dictation.
void DictationControl::toggle_mode_dictation_from_tray(AssistantMode mode) {
  const bool logged_in = neighbours_.stored_login_signed_in();
  bool running = false;
  bool onboarding = false;
  with_session([&](DictationSession& s) {
    // Either sign counts as running, so a leftover display can also be cleared from the tray while
    // signed out.
    running = in_progress(s.status) || s.active;
    onboarding = s.onboarding_active;
  });
  if (onboarding || logged_in || running) {
    StartInputs inputs;
    inputs.mode = mode;
    if (auto failed = handle_dictation_toggle(inputs)) emit_app_notice(*failed);
    return;
  }
  neighbours_.require_login_for_hotkey(mode);
}

void DictationControl::toggle_dictation_from_tray() {
  const bool logged_in = neighbours_.stored_login_signed_in();
  bool running = false;
  bool onboarding = false;
  AssistantMode active_mode = AssistantMode::dictate;
  with_session([&](DictationSession& s) {
    running = in_progress(s.status) || s.active;
    onboarding = s.onboarding_active;
    active_mode = s.active_mode;
  });
  if (onboarding || logged_in || running) {
    // The empty inputs leave the mode to start_dictation. The mode read above serves the login
    // request below.
    if (auto failed = handle_dictation_toggle(StartInputs{})) emit_app_notice(*failed);
    return;
  }
  neighbours_.require_login_for_hotkey(active_mode);
}

// The target is fixed now and used after the delay, because the foreground window may differ by
// then. An empty one is read anew at that time. The task holds a plain pointer to this control,
// which must outlive it.
void DictationControl::run_deferred_start(AssistantMode mode, RecorderStartSource source, std::string target) {
  timers_.after(kDeferredStartDelay, [this, mode, source, target = std::move(target)] {
    StartInputs inputs;
    inputs.mode = mode;
    inputs.source = source;
    inputs.reported_target = target;
    // Goes straight to the start and not through the toggle, so it cannot turn into a stop.
    if (auto failed = start_dictation(inputs)) emit_app_notice(*failed);
  });
}

// --- shortcut trigger and capture mode -----------------------------------------

void DictationControl::handle_hotkey_trigger(AssistantMode mode, const StartInputs& details) {
  bool onboarding = false;
  bool capture = false;
  AssistantMode active_mode = AssistantMode::dictate;
  with_session([&](DictationSession& s) {
    onboarding = s.onboarding_active;
    capture = s.hotkey_capture_active;
    active_mode = s.active_mode;
  });
  const bool logged_in = neighbours_.stored_login_signed_in();
  const auto login_status = neighbours_.login_session_status();
  // Read again after the login calls, as the session may have changed during them. A dictation
  // under way can then still be stopped by hotkey when the login has lapsed.
  const bool exempt =
      with_session([](DictationSession& s) { return in_progress(s.status) || s.onboarding_active || s.active; });
  if (exempt) {
    // Onboarding accepts the hotkey of the mode being practised and ignores the others.
    if (onboarding && mode != active_mode) {
      log_info(kLogTarget, "[hotkey] ignored onboarding mode mismatch expected=" +
                               std::string(records::wire_name(active_mode)) +
                               " received=" + std::string(records::wire_name(mode)));
      return;
    }
  } else if (!(login_status == state::LoginSessionStatus::verified && logged_in)) {
    neighbours_.require_login_for_hotkey(mode);
    return;
  }

  StartInputs inputs;
  // A key pressed during capture passes on none of its details, so a start that follows reads its
  // own time and target.
  if (!capture) inputs = details;
  inputs.mode = mode;
  inputs.source = RecorderStartSource::hotkey;
  if (capture) {
    emit_app_event("hotkeys:captured", mode_json(mode));
    // Outside onboarding a captured key is just reported to the pages. During onboarding it also
    // goes on to drive the dictation.
    if (!onboarding) return;
  }
  if (auto failed = handle_dictation_toggle(inputs)) emit_app_notice(*failed);
}

Result<void> DictationControl::send_capture_mode(bool on) {
  HelperLines* lines = helper();
  // With no helper there is nothing to switch, which counts as success and lets capture work
  // within the pages alone.
  if (lines == nullptr) return {};
  return lines->send_capture_mode(on);
}

std::optional<std::string> DictationControl::set_hotkey_capture_mode(const std::string& label, bool active) {
  if (!active) {
    // A false result, meaning capture was off or belongs to another page, is not an error for the
    // caller.
    auto released = release_hotkey_capture(label, kReleaseRendererRequest);
    if (!released.has_value()) return released.error().message;
    return std::nullopt;
  }
  std::unique_lock capture(capture_mutex_);
  // Gives this capture its own number for the watchdog. One armed with 4 does nothing once a
  // release or a newer capture has moved the counter to 5.
  const std::uint64_t generation = ++capture_generation_;
  capture_owner_ = label;
  // Set before the helper is told, so a key it reports at once is already treated as a capture.
  with_session([](DictationSession& s) { s.hotkey_capture_active = true; });
  auto sent = send_capture_mode(true);
  if (sent.has_value()) {
    // Released before the timer is armed, since the watchdog takes this same mutex.
    capture.unlock();
    timers_.after(kCaptureWatchdog, [this, generation] { release_capture_on_watchdog(generation); });
    return std::nullopt;
  }
  with_session([](DictationSession& s) { s.hotkey_capture_active = false; });
  capture_owner_.reset();
  // Undoes the request in full. The number moves on, and the helper is told to switch off in case
  // it acted before the failure. The first error is the one returned.
  ++capture_generation_;
  (void)send_capture_mode(false);
  return sent.error().message;
}

// Returns true when capture was on and has been switched off, and false when it was off or another
// page owns it. An error means the helper could not be told, though the session's flag is already
// down.
Result<bool> DictationControl::release_hotkey_capture(const std::string& label, std::string_view reason) {
  std::lock_guard capture(capture_mutex_);
  bool was_on = false;
  {
    std::lock_guard lock(session_mutex_);
    // Ownership counts just while capture is on. When it is off, another label passes and the
    // helper is still sent the switch.
    if (session_.hotkey_capture_active && capture_owner_ != label) return false;
    // Disarms the watchdog of the capture being released.
    ++capture_generation_;
    capture_owner_.reset();
    was_on = session_.hotkey_capture_active;
    session_.hotkey_capture_active = false;
  }
  // Sent even when capture mode was off: the helper may have missed a switch.
  auto sent = send_capture_mode(false);
  if (was_on) {
    const std::string line = "[hotkey] capture released reason=" + std::string(reason);
    if (reason == kReleaseRendererRequest) {
      log_info(kLogTarget, line);
    } else {
      log_warn(kLogTarget, line);
    }
    emit_app_event("hotkeys:reset", json_string(reason));
  }
  // Reported last, so the pages are reset even when the helper could not be reached.
  if (!sent.has_value()) return sent.error();
  return was_on;
}

void DictationControl::release_capture_on_blur(const std::string& label, std::string_view reason) {
  // A loss of focus has no caller waiting for an answer, so the failure ends in the log.
  if (auto released = release_hotkey_capture(label, reason); !released.has_value()) {
    log_warn(kLogTarget,
             "[hotkey] failed to release capture reason=" + std::string(reason) + ": " + released.error().message);
  }
}

void DictationControl::release_capture_on_watchdog(std::uint64_t generation) {
  // Taken for the whole release, so a new capture cannot begin between the generation check and
  // the switch sent to the helper.
  std::lock_guard capture(capture_mutex_);
  const std::uint64_t current = capture_generation_.load();
  bool release = false;
  {
    std::lock_guard lock(session_mutex_);
    // A different number means that the capture this timer guarded has ended, and the one now
    // running keeps its own watchdog.
    release = generation == current && session_.hotkey_capture_active;
    if (release) {
      session_.hotkey_capture_active = false;
      capture_owner_.reset();
    }
  }
  if (!release) return;
  ++capture_generation_;
  if (auto sent = send_capture_mode(false); !sent.has_value()) {
    log_warn(kLogTarget, "[hotkey] capture watchdog failed to release native state: " + sent.error().message);
  }
  log_warn(kLogTarget, "[hotkey] capture released reason=watchdog-timeout");
  emit_app_event("hotkeys:reset", json_string(kReleaseWatchdog));
}

// The flag is stored first and stays stored if a later step fails, so an error does not mean
// onboarding was left unchanged.
Result<bool> DictationControl::set_onboarding_active(bool active) {
  const bool previous = with_session([active](DictationSession& s) {
    return std::exchange(s.onboarding_active, active);
  });
  // The layout changes just when the value does, but the helper is told on a repeated call too,
  // which lets it catch up.
  if (active != previous && neighbours_.set_main_window_onboarding_layout) {
    if (auto laid_out = neighbours_.set_main_window_onboarding_layout(active); !laid_out.has_value()) {
      return laid_out.error();
    }
  }
  if (HelperLines* lines = helper()) {
    if (auto sent = lines->send_onboarding_active(active); !sent.has_value()) return sent.error();
    // The bindings are synced after the helper knows the onboarding state.
    if (auto synced = lines->sync_helper_bindings(); !synced.has_value()) return synced.error();
  }
  return active;
}

// Unlike cancel_dictation_session, this keeps the overlay up for a moment to show that the
// dictation was cancelled, and a timer hides it afterwards.
void DictationControl::cancel_dictation_from_helper() {
  const auto cancelled = with_session([](DictationSession& s) { return end_session_for_helper_cancel(s); });
  if (!cancelled.has_value()) return;
  if (HelperLines* lines = helper()) (void)lines->send_dictation_lifecycle(DictationPhase::cancel, *cancelled);
  emit_recorder_event("recorder:cancel-feedback", json_string(*cancelled));
  // Passing false for hide_on_idle is what lets this idle through the cancelled-trace checks in
  // both status steps.
  emit_recorder_status(RecorderStatus::idle, true, true, false, *cancelled);
  timers_.after(kCancelFeedbackHide, [this, trace = *cancelled] { hide_recorder_after_cancel_feedback(trace); });
}

void DictationControl::hide_recorder_after_cancel_feedback(const std::string& trace_id) {
  const bool still_ours = with_session([&trace_id](DictationSession& s) {
    // A new dictation or another status since the cancel means the overlay is in use again, so
    // this timer must not hide it.
    return s.status == RecorderStatus::idle && s.trace_id == trace_id;
  });
  if (!still_ours) return;
  if (auto scheduled = schedule_recorder_hide(trace_id); !scheduled.has_value()) {
    log_warn(kLogTarget, "failed to hide recorder after cancellation feedback: " + scheduled.error().message);
  }
}

Result<void> DictationControl::schedule_recorder_hide(const std::string& trace_id) {
  if (!neighbours_.schedule_recorder_hide) return unwired_window_work("schedule_recorder_hide");
  return neighbours_.schedule_recorder_hide(trace_id);
}

// --- paste recovery ----------------------------------------------------------------

void DictationControl::schedule_paste_recovery() {
  shell_.post([this] { apply_paste_recovery(); });
}

void DictationControl::apply_paste_recovery() {
  const auto snapshot = with_session([](DictationSession& s) {
    // Snapshot and session are handled under one lock, so the recovery is judged against the trace
    // and active flag of the same moment.
    return native_helper::take_paste_recovery_snapshot(s.tracked_correction, s.trace_id, s.active);
  });
  if (!snapshot.has_value()) return;
  const std::string_view recovery = snapshot->not_editable ? "target-not-editable" : "previous-clipboard-inserted";
  log_warn(kLogTarget, "[text-input] recovery=" + std::string(recovery) + " traceId=" + snapshot->trace_id +
                           " generationId=" + log_value(snapshot->generation_id) +
                           " action=show-result retryPaste=false autoCopy=false");
  const records::PasteRecoveredPayload payload{snapshot->trace_id, snapshot->generation_id, snapshot->inserted_text,
                                             snapshot->target_not_editable_outcome, snapshot->not_editable};
  emit_recorder_event("dictation:paste-recovered", json::to_text(payload));
  // Ready shows the overlay with the recovered text. The recorder is not sent the plain status,
  // because the event above already tells it what to display.
  emit_recorder_status(RecorderStatus::ready, true, false, true);
}

// --- ask result and clipboard ----------------------------------------------------

std::optional<records::AskAnswer> DictationControl::get_ask_result() {
  // Hands out a copy made inside the session call, so a later clear does not affect the caller.
  return with_session([](DictationSession& s) { return s.ask_result; });
}

Result<void> DictationControl::clear_ask_result() {
  with_session([](DictationSession& s) { s.ask_result.reset(); });
  // The pages are cleared before the window is hidden, and stay cleared if hiding fails.
  emit_app_event("ask:result", "null");
  return hide_ask_result_window();
}

Result<void> DictationControl::hide_ask_result_window() {
  // The windows module does the work when it is wired. Otherwise the shell hides the window
  // directly, and a failed hide still counts as done.
  if (neighbours_.hide_ask_result_window) return neighbours_.hide_ask_result_window();
  if (!shell_.has_window("ask-result")) return make_error(ErrorCode::not_found, std::string(kAskResultMissing));
  (void)shell_.hide("ask-result");
  return {};
}

// An error means a write failed. False means the write was accepted but the last read failed or
// found other text.
Result<bool> DictationControl::write_clipboard_text(const std::string& text) {
  if (auto written = shell_.write_clipboard_text(text); !written.has_value()) return written.error();
  auto read = shell_.read_clipboard_text();
  if (!read.has_value() || read.value() != text) {
    // Another program may have taken the clipboard between the write and
    // the read: one more write, and the second read decides.
    if (auto again = shell_.write_clipboard_text(text); !again.has_value()) return again.error();
  }
  // Read in both cases, so even a first match is confirmed once more before the answer is true.
  auto confirmed = shell_.read_clipboard_text();
  return confirmed.has_value() && confirmed.value() == text;
}

}  // namespace velmora::commands
