/*
 * Holds the rules by which a dictation session changes state, working on its data alone without
 * emitting events or touching windows. No function here takes a lock, so the caller must hold the
 * session lock, as DictationControl::with_session does. The stopped and finished trace sets settle
 * late reports: a stopped trace may still be claimed for completion, a finished one may not. A
 * claim can be undone only with the snapshot taken before it.
 */
#include "commands/dictation_session.h"

namespace velmora::commands {

std::string_view status_log_name(RecorderStatus status) {
  switch (status) {
    case RecorderStatus::idle: return "Idle";
    case RecorderStatus::connecting: return "Connecting";
    case RecorderStatus::recording: return "Recording";
    case RecorderStatus::processing: return "Processing";
    case RecorderStatus::ready: return "Ready";
  }
  return "Idle";
}

// The stopped and finished sets are kept, so late reports of earlier dictations are still judged
// correctly. The status is not set here either.
void begin_dictation_session(DictationSession& session, std::string_view trace_id) {
  session.fresh_frame_presented = false;
  session.recorder_visible = false;
  session.cancelled_trace_id.reset();
  session.cancel_feedback_pending = false;
  session.tracked_correction = {};
  session.trace_id = std::string(trace_id);
  session.active = true;
  session.stop_requested = false;
  session.claimed_trace_id.clear();
  permissions::drop_pending_permission_start(session.permissions);
}

// Without a trace id it ends whatever is current; a foreign id changes nothing and returns
// nothing. The session keeps its trace id afterwards.
std::optional<std::string> end_dictation_session(DictationSession& session, std::optional<std::string_view> trace_id) {
  if (trace_id.has_value() && *trace_id != session.trace_id) return std::nullopt;
  std::string ended = session.trace_id;
  session.stopped_traces.erase(ended);
  session.finished_traces.insert(ended);
  session.tracked_correction = {};
  session.status = RecorderStatus::idle;
  session.active = false;
  session.stop_requested = false;
  return ended;
}

// Succeeds at most once per trace until released. With "b" current, "a" can be claimed only if it
// was marked stopped; with no current trace, any unfinished one can.
bool claim_dictation_completion(DictationSession& session, std::string_view trace_id) {
  if (trace_id.empty()) return false;
  const std::string trace(trace_id);
  if (session.finished_traces.contains(trace)) return false;
  const bool was_stopped = session.stopped_traces.erase(trace) > 0;
  if (!was_stopped && !session.trace_id.empty() && trace != session.trace_id) return false;
  session.claimed_trace_id = trace;
  session.finished_traces.insert(trace);
  return true;
}

// Must be taken before the claim, which erases the stopped mark and overwrites the claimed id.
CompletionClaimBefore before_completion_claim(const DictationSession& session, std::string_view trace_id) {
  return {session.stopped_traces.contains(std::string(trace_id)), session.claimed_trace_id};
}

void release_dictation_claim(DictationSession& session, std::string_view trace_id, const CompletionClaimBefore& before) {
  // If a later claim or a new dictation has replaced this claim, nothing is restored and the trace
  // stays finished.
  if (trace_id.empty() || session.claimed_trace_id != trace_id) return;
  const std::string trace(trace_id);
  session.finished_traces.erase(trace);
  if (before.was_stopped) session.stopped_traces.insert(trace);
  session.claimed_trace_id = before.claimed_trace_id;
}

void mark_trace_finished(DictationSession& session, std::string_view trace_id) {
  const std::string trace(trace_id);
  session.stopped_traces.erase(trace);
  session.finished_traces.insert(trace);
}

std::optional<std::string> end_session_for_helper_cancel(DictationSession& session) {
  if (session.status == RecorderStatus::idle) return std::nullopt;
  auto ended = end_dictation_session(session, session.trace_id);
  if (ended.has_value()) {
    session.cancelled_trace_id = *ended;
    session.cancel_feedback_pending = true;
  }
  return ended;
}

// Returns whether onboarding was active, read first because the reset clears it. Fields not named
// here, such as last_external_app_id, survive.
bool take_dictation_session(DictationSession& session) {
  const bool onboarding = session.onboarding_active;
  session.cancelled_trace_id.reset();
  session.cancel_feedback_pending = false;
  session.tracked_correction = {};
  session.status = RecorderStatus::idle;
  session.trace_id.clear();
  session.active = false;
  session.stop_requested = false;
  session.stopped_traces.clear();
  session.finished_traces.clear();
  session.claimed_trace_id.clear();
  session.onboarding_active = false;
  session.hotkey_capture_active = false;
  session.context_text.clear();
  session.target_app_id.clear();
  session.ask_result.reset();
  session.permissions.pending_permission_start.reset();
  session.held_recorder_events.clear();
  return onboarding;
}

// Our own window is returned but not remembered. After "a.exe", an unreadable foreground yields
// "a.exe" again.
std::string record_dictation_target(DictationSession& session, std::string_view frontmost, std::string_view own) {
  if (frontmost == own) return std::string(own);
  if (frontmost.empty()) return session.last_external_app_id;
  session.last_external_app_id = std::string(frontmost);
  return session.last_external_app_id;
}

bool holds_paste_recovery(const DictationSession& session) {
  const auto& record = session.tracked_correction;
  if (!record.armed || record.trace_id != session.trace_id) return false;
  if (record.text_confirmed || record.result_shown) return false;
  // An unverified delivery is not enough alone; the target must also be known as not editable.
  return record.previous_clipboard_inserted || (record.delivery_unverified && record.target_not_editable);
}

}  // namespace velmora::commands
