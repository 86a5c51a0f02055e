// The session operations: claims, ends, helper cancels, the sign-out reset
// and the insertion target.

#include <gtest/gtest.h>

#include "commands/dictation_session.h"

namespace velmora::commands {
namespace {

// The current, stopped and finished traces set up the session before the claim; accepted is the
// answer expected.
struct ClaimCase {
  const char* name;
  std::string current;
  std::vector<std::string> stopped;
  std::vector<std::string> finished;
  std::string claim;
  bool accepted;
};

// A finished trace is refused even while it is the current one, and a stopped trace is accepted
// even while a newer one runs. An unknown trace passes just when the session has no trace at all:
// "realtime-u1" is accepted against "" and refused against "recording-a".
TEST(ClaimDictationCompletion, AcceptsEachTraceOnce_AndOnlyTheCurrentOrAStoppedOne) {
  const ClaimCase cases[] = {
      {"empty trace", "recording-a", {}, {}, "", false},
      {"the current trace", "recording-a", {}, {}, "recording-a", true},
      {"a finished trace", "recording-a", {}, {"recording-a"}, "recording-a", false},
      {"a stopped trace while a newer one runs", "recording-b", {"recording-a"}, {}, "recording-a", true},
      {"another trace while one is current", "recording-b", {}, {}, "recording-a", false},
      {"any new trace with no dictation yet", "", {}, {}, "realtime-u1", true},
      {"a derived trace after a dictation", "recording-a", {}, {}, "realtime-u1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationSession s;
    s.trace_id = c.current;
    s.stopped_traces.insert(c.stopped.begin(), c.stopped.end());
    s.finished_traces.insert(c.finished.begin(), c.finished.end());
    EXPECT_EQ(claim_dictation_completion(s, c.claim), c.accepted);
    // Accepting moves the trace from the stopped to the finished set, and a trace in the finished
    // set cannot be claimed again.
    if (c.accepted) {
      EXPECT_EQ(s.claimed_trace_id, c.claim);
      EXPECT_TRUE(s.finished_traces.contains(c.claim));
      EXPECT_FALSE(s.stopped_traces.contains(c.claim));
      EXPECT_FALSE(claim_dictation_completion(s, c.claim)) << "a second claim of the same trace";
    }
  }
}

TEST(EndDictationSession, EndsTheCurrentTrace_AndIgnoresAForeignOne) {
  DictationSession s;
  begin_dictation_session(s, "recording-a");
  s.status = RecorderStatus::recording;
  // Being stopped or being current would each be enough for a claim, so the refused claim at the
  // end rests on the trace having been finished.
  s.stopped_traces.insert("recording-a");
  native_helper::arm_correction_tracking(s.tracked_correction, "recording-a", "g1", "text");

  // A name that is not the current trace gives no result and changes nothing; without a name the
  // current dictation is ended and its trace returned.
  EXPECT_EQ(end_dictation_session(s, std::string_view("recording-other")), std::nullopt);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.status, RecorderStatus::recording);

  EXPECT_EQ(end_dictation_session(s), "recording-a");
  EXPECT_EQ(s.trace_id, "recording-a") << "the trace is kept for late reports";
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.status, RecorderStatus::idle);
  EXPECT_FALSE(s.tracked_correction.armed);
  EXPECT_TRUE(s.finished_traces.contains("recording-a"));
  EXPECT_FALSE(claim_dictation_completion(s, "recording-a")) << "a cancelled dictation cannot complete";
}

TEST(EndSessionForHelperCancel, NeedsADictationOnTheRecorder) {
  DictationSession s;
  begin_dictation_session(s, "recording-a");
  // The session is active here, so the idle status alone makes the cancel do nothing.
  s.status = RecorderStatus::idle;
  EXPECT_EQ(end_session_for_helper_cancel(s), std::nullopt);
  EXPECT_TRUE(s.active) << "an idle recorder is left alone";

  s.status = RecorderStatus::processing;
  EXPECT_EQ(end_session_for_helper_cancel(s), "recording-a");
  EXPECT_EQ(s.cancelled_trace_id, "recording-a");
  EXPECT_TRUE(s.cancel_feedback_pending);
  EXPECT_EQ(s.status, RecorderStatus::idle);

  // A new dictation clears both marks of the cancel, so they cannot be taken for its own.
  begin_dictation_session(s, "recording-b");
  EXPECT_EQ(s.cancelled_trace_id, std::nullopt);
  EXPECT_FALSE(s.cancel_feedback_pending);
}

// The session is filled first, so a field that was reset can be told from one that was empty from
// the start. Held recorder events go while held app notices stay, and the pending permission start
// goes while the known permission state stays.
TEST(TakeDictationSession, ResetsForSignOut_KeepingReadyFlagsModesAndPermissionState) {
  DictationSession s;
  begin_dictation_session(s, "recording-a");
  s.status = RecorderStatus::recording;
  s.onboarding_active = true;
  s.hotkey_capture_active = true;
  s.recorder_page_ready = true;
  s.main_ready = true;
  s.active_mode = AssistantMode::translate;
  s.last_external_app_id = "word.exe";
  s.held_recorder_events.push_back({"recorder:stop", "null"});
  s.held_app_notices.push_back("kept");
  s.ask_result = records::AskAnswer{"q", "a", "t"};
  s.permissions.permission_state = records::PermissionState{};
  s.permissions.pending_permission_start = permissions::PendingPermissionStart{};
  s.finished_traces.insert("recording-0");

  // The result tells whether onboarding was active before the reset, so a second call gives false.
  EXPECT_TRUE(take_dictation_session(s));
  EXPECT_EQ(s.trace_id, "");
  EXPECT_EQ(s.status, RecorderStatus::idle);
  EXPECT_FALSE(s.active || s.onboarding_active || s.hotkey_capture_active);
  EXPECT_TRUE(s.held_recorder_events.empty());
  EXPECT_TRUE(s.finished_traces.empty());
  EXPECT_FALSE(s.ask_result.has_value());
  EXPECT_FALSE(s.permissions.pending_permission_start.has_value());
  // Kept:
  EXPECT_EQ(s.held_app_notices.size(), 1u);
  EXPECT_TRUE(s.permissions.permission_state.has_value());
  EXPECT_TRUE(s.recorder_page_ready && s.main_ready);
  EXPECT_EQ(s.active_mode, AssistantMode::translate);
  EXPECT_EQ(s.last_external_app_id, "word.exe");
  EXPECT_FALSE(take_dictation_session(s)) << "onboarding was cleared";
}

TEST(RecordDictationTarget, OwnWindowsAndUnreadableForegroundsNeverReplaceTheLastExternalApp) {
  DictationSession s;
  s.last_external_app_id = "word.exe";
  // An own window is returned as the target but not remembered; an empty id falls back to the
  // remembered app; another app's id is both returned and remembered.
  EXPECT_EQ(record_dictation_target(s, "com.velmora"), "com.velmora");
  EXPECT_EQ(s.last_external_app_id, "word.exe");
  EXPECT_EQ(record_dictation_target(s, ""), "word.exe");
  EXPECT_EQ(record_dictation_target(s, "notepad.exe"), "notepad.exe");
  EXPECT_EQ(s.last_external_app_id, "notepad.exe");
}

// A begun dictation takes the place of a start still waiting for a permission, so the two do not
// stand side by side.
TEST(BeginDictationSession, DropsAPendingPermissionStart) {
  DictationSession s;
  s.permissions.pending_permission_start = permissions::PendingPermissionStart{};
  begin_dictation_session(s, "recording-a");
  EXPECT_FALSE(s.permissions.pending_permission_start.has_value());
}

}  // namespace
}  // namespace velmora::commands
