// Paste recovery on the main thread, once per insertion, and the
// "voice_auto_paste" parameters.

#include "dictation_fixture.h"

#include "commands/paste_telemetry.h"

namespace velmora::commands::testing {
namespace {

using PasteRecovery = DictationTest;

// A completed insertion of `trace` whose target turned out not editable.
void arm_refused_insertion(DictationControl& control, const std::string& trace) {
  // All fields change inside one with_session call, so no other thread can see a half-armed
  // record. The session is left inactive because recovery does nothing while a dictation is
  // active, as the first row of the case table below shows.
  control.with_session([&](DictationSession& s) {
    native_helper::arm_correction_tracking(s.tracked_correction, trace, "gen-1", "结果");
    s.tracked_correction.delivery_unverified = true;
    s.tracked_correction.target_not_editable = true;
    native_helper::mark_tracked_correction_complete(s.tracked_correction, "gen-1");
    s.active = false;
  });
}

TEST_F(PasteRecovery, ManySignals_OneAnnouncement_WithSortedPayloadAndReadyStatus) {
  core_test::LogCapture log;
  recorder_page_ready();
  const std::string trace = start();
  control->stop_active_dictation();
  arm_refused_insertion(*control, trace);
  // All three requests are queued before any of them runs, so a second announcement would show up
  // in the comparison below.
  for (int signal = 0; signal < 3; ++signal) control->schedule_paste_recovery();
  // The recorder's last event is still the stop sent by stop_active_dictation. Scheduling only
  // queues the work, and run_pending then carries it out on this thread.
  EXPECT_EQ(shell.emitted_to("recorder").back().event, "recorder:stop") << "nothing before the main thread runs";
  shell.run_pending();

  std::vector<std::string> recovered;
  for (const auto& event : events_to("recorder")) {
    if (event.starts_with("dictation:paste-recovered ")) recovered.push_back(event);
  }
  // Comparing the whole vector checks the count and the payload together. The payload is matched
  // as text, so its keys must stay in alphabetical order.
  EXPECT_EQ(recovered, (std::vector<std::string>{
                           "dictation:paste-recovered {\"generationId\":\"gen-1\",\"inputUnconfirmed\":true,"
                           "\"result\":\"结果\",\"targetNotEditable\":true,\"traceId\":\"" + trace + "\"}"}));
  EXPECT_EQ(events_to("main").back(), "recorder:status {\"status\":\"ready\",\"traceId\":\"" + trace + "\"}");
  EXPECT_EQ(log.count("[text-input] recovery=target-not-editable traceId=" + trace +
                      " generationId=gen-1 action=show-result retryPaste=false autoCopy=false"),
            1);
}

TEST_F(PasteRecovery, NothingForAnActiveDictation_AnOlderTrace_OrAShownResult) {
  struct Case {
    const char* name;
    std::function<void(DictationSession&)> change;
  };
  // Each row spoils one condition of a record that could otherwise be recovered, so a failing row
  // points to a single guard.
  const Case cases[] = {
      {"a dictation is active", [](DictationSession& s) { s.active = true; }},
      {"an older trace", [](DictationSession& s) { s.trace_id = "recording-newer"; }},
      {"the result was shown", [](DictationSession& s) { s.tracked_correction.result_shown = true; }},
      {"the insertion was confirmed", [](DictationSession& s) { s.tracked_correction.text_confirmed = true; }},
  };
  recorder_page_ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row begins a new session, so a trace id or active flag changed by the row before does
    // not carry over.
    control->with_session([](DictationSession& s) { begin_dictation_session(s, "recording-a"); });
    arm_refused_insertion(*control, "recording-a");
    // The change must follow the arming, which sets active to false and would undo the first row.
    control->with_session(c.change);
    // The count is taken after the setup, so only what the recovery itself emits can alter it.
    const auto before = shell.emitted().size();
    control->schedule_paste_recovery();
    shell.run_pending();
    EXPECT_EQ(shell.emitted().size(), before);
    EXPECT_FALSE(session([](DictationSession& s) { return s.tracked_correction.recovery_taken; }))
        << "the record stays unrecovered";
  }
}

TEST(PasteTelemetry, ParametersSortedWithTrimmedTargetAndOptionalLanguage) {
  PasteTelemetry telemetry;
  telemetry.mode = AssistantMode::translate;
  telemetry.trace_id = "t";
  telemetry.utterance_id = "u";
  telemetry.session_id = "s";
  // The spaces must be gone before the id is compared: the expected payload has both the bare id
  // and target_is_self true.
  telemetry.application_id = "  com.velmora ";
  telemetry.application_name = "";
  telemetry.paste_result = "inserted";
  telemetry.fallback_result = "not_needed";
  telemetry.auto_paste_succeeded = true;
  telemetry.show_result_window = false;
  telemetry.text_length = 12;
  telemetry.target_language = " en ";
  EXPECT_EQ(build_paste_telemetry_params(telemetry).dump(),
            R"({"auto_paste_succeeded":true,"fallback_clipboard_result":"not_needed","mode":"translate",)"
            R"("result":"inserted","session_id":"s","show_result_window":false,"source":"realtime_v2",)"
            R"("target_app_name":"unknown","target_bundle_id":"com.velmora","target_is_self":true,)"
            R"("target_language":"en","text_length":12,"trace_id":"t","utterance_id":"u"})");

  // The same object is reused with two fields changed. An empty id is reported as "unknown" and is
  // not self, while a language of spaces only drops its key altogether.
  telemetry.application_id = "";
  telemetry.target_language = "   ";
  const auto params = build_paste_telemetry_params(telemetry);
  EXPECT_EQ(params["target_bundle_id"], "unknown");
  EXPECT_EQ(params["target_is_self"], false);
  EXPECT_FALSE(params.contains("target_language"));
}

}  // namespace
}  // namespace velmora::commands::testing
