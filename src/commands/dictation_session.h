#pragma once

// The one dictation the program carries at a time, and the recorder overlay
// that shows it. Every member is read and changed only under the session
// lock of DictationControl; the operations here run with that lock held and
// never take it themselves.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "native_helper/tracked_correction.h"
#include "permissions/permissions.h"
#include "records/payload_enums.h"
#include "records/payloads.h"

namespace velmora::commands {

using records::AssistantMode;
using records::RecorderStartSource;
using records::RecorderStatus;

// This program's own application identifier: a start from one of our own
// windows writes into us, never into the last external application.
inline constexpr std::string_view kOwnApplicationId = "com.velmora";

struct HeldEvent {
  std::string event;
  std::string payload_json;  // serialised when it was emitted
};

struct DictationSession {
  // Not cleared when a dictation ends: late reports name the last trace.
  std::string trace_id;
  std::string claimed_trace_id;
  std::string context_text;
  std::string target_app_id;
  std::string last_external_app_id;
  std::deque<HeldEvent> held_recorder_events;
  std::deque<std::string> held_app_notices;
  // "armed" false stands for no record.
  native_helper::TrackedCorrection tracked_correction;
  std::optional<std::string> cancelled_trace_id;
  std::optional<records::AskAnswer> ask_result;
  // pending_permission_start and permission_state, owned by the permissions.
  permissions::PermissionSessionFields permissions;
  // Never pruned in a run: a late completion of any earlier trace is refused.
  std::set<std::string> stopped_traces;
  std::set<std::string> finished_traces;
  RecorderStartSource start_source = RecorderStartSource::other;
  bool cancel_feedback_pending = false;
  bool active = false;
  bool stop_requested = false;
  bool onboarding_active = false;
  bool hotkey_capture_active = false;
  // Set by the pages' ready reports, cleared only when the window gets a page
  // anew after its renderer died: a page reloaded in place gets no held
  // events again.
  bool recorder_page_ready = false;
  bool fresh_frame_presented = false;
  bool recorder_visible = false;
  bool main_ready = false;
  AssistantMode active_mode = AssistantMode::dictate;
  AssistantMode recorder_mode = AssistantMode::dictate;
  AssistantMode dictation_mode = AssistantMode::dictate;
  RecorderStatus status = RecorderStatus::idle;
};

// Connecting or recording: a recording that a toggle would stop.
constexpr bool in_progress(RecorderStatus status) {
  return status == RecorderStatus::connecting || status == RecorderStatus::recording;
}
// "Idle", "Recording", ...: the form in log lines.
std::string_view status_log_name(RecorderStatus status);

void begin_dictation_session(DictationSession& session, std::string_view trace_id);
// Nothing when `trace_id` is given and is not the current one; else the
// ended trace.
std::optional<std::string> end_dictation_session(DictationSession& session,
                                                 std::optional<std::string_view> trace_id = std::nullopt);
// True when the caller may complete `trace_id`; a trace is claimed once.
bool claim_dictation_completion(DictationSession& session, std::string_view trace_id);
// What a claim changes, read before it, so that the claim can be handed back.
struct CompletionClaimBefore {
  bool was_stopped = false;
  std::string claimed_trace_id;
};
CompletionClaimBefore before_completion_claim(const DictationSession& session, std::string_view trace_id);
// Undoes the claim of `trace_id` unless another completion claimed since, so
// that a retry of the same trace may complete it.
void release_dictation_claim(DictationSession& session, std::string_view trace_id, const CompletionClaimBefore& before);
void mark_trace_finished(DictationSession& session, std::string_view trace_id);
// The cancelled trace, or nothing when the recorder shows no dictation.
std::optional<std::string> end_session_for_helper_cancel(DictationSession& session);
// The sign-out reset; returns whether onboarding was running.
bool take_dictation_session(DictationSession& session);
// The insertion target of a starting dictation.
std::string record_dictation_target(DictationSession& session, std::string_view frontmost,
                                    std::string_view own = kOwnApplicationId);
// The record still offers a paste recovery for the current trace.
bool holds_paste_recovery(const DictationSession& session);

}  // namespace velmora::commands
