// The failure report: the account check, what is worth keeping, the merge
// with an item of the same id on the real history database, the end of the
// recording, "dictation:failed" in both forms, and the destinations.

#include "completion_fixture.h"

#include "common/json/record.h"
#include "common/text.h"

namespace velmora::commands::testing {
namespace {

using Failure = CompletionTest;

// Builds an ordinary, retryable dictate report with a session, an utterance and a trace, and
// without recorder_feedback; a test then changes just the fields its case is about. The transcript
// and message carry outer spaces, so the exact comparisons further down also check trimming. The
// session id becomes the history id, so two reports left at "sess-1" in one test meet in the
// merge.
records::RealtimeFailureInput failure(const std::string& trace) {
  records::RealtimeFailureInput input;
  input.mode = AssistantMode::dictate;
  input.transcript = " 打开文件 ";
  input.utterance_id = "utt-1";
  input.session_id = "sess-1";
  input.generation_id = "gen-1";
  input.scope = "UTTERANCE";
  input.code = "SERVICE_FAILED";
  input.message = "  服务暂时不可用  ";
  input.retryable = true;
  input.retry_after_ms = 1500;
  input.trace_id = trace;
  return input;
}

// The values are given in field order: severity, message, duration, main window flag, action. The
// first three already lie inside the limits, so they reach the page unchanged and only the action
// and the flag decide what happens.
records::RecorderFailurePresentation presentation(std::string action, bool show_main_window = true) {
  return {"action-required", "请登录", 3000, show_main_window, std::move(action)};
}

// Text is meaningful as soon as one character is neither white space nor one of the listed marks,
// so "ok" rescues a string that is otherwise punctuation. The ideographic space U+3000 counts as
// white space. The look-alike dots differ: U+00B7 and U+2022 are ignored, while U+30FB counts as
// content.
TEST(FailureTexts, MeaningfulContent_IgnoresWhiteSpaceAndTheLoneMarks) {
  struct Case {
    const char* text;
    bool meaningful;
  };
  const Case cases[] = {
      {"", false},
      {"，。？ ", false},
      {"，\u3002 ok!", true},
      {"\u3010\u3011\u2026", false},
      {"\u2014\u3000", false},
      {"\u30FB", true},
      {"\"'\u201C\u201D\u2018\u2019-[]()", false},
      {"\uFF08\uFF09\u300A\u300B\u2022\u00B7\uFF1B\uFF1A\u3001;:", false},
      {"1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_meaningful_failure_content(c.text), c.meaningful) << c.text;
  }
}

// Text is trimmed, and a message that is blank after trimming drops the whole presentation, even
// with a valid action. The duration is held between 1000 and 10000 ms: 0 becomes 1000, 60000
// becomes 10000 and 1001 stays. A severity that is unknown or in the wrong case, such as "fatal"
// or "Warning", becomes "warning".
TEST(FailureTexts, Presentation_IsBoundedAndDroppedWithoutAMessage) {
  struct Case {
    records::RecorderFailurePresentation given;
    std::optional<records::RecorderFailurePresentation> expected;
  };
  // Both strings are longer than their limits: 90 characters are cut to 80 for the message and 45
  // to 40 for the action.
  const std::string long_message(90, 'm');
  const std::string long_action(45, 'a');
  const Case cases[] = {
      {{"info", " 提示 ", 0, true, " microphone-permission "},
       records::RecorderFailurePresentation{"info", "提示", 1000, true, "microphone-permission"}},
      {{"fatal", "x", 1001, false, ""}, records::RecorderFailurePresentation{"warning", "x", 1001, false, ""}},
      {{"Warning", long_message, 60000, false, long_action},
       records::RecorderFailurePresentation{"warning", std::string(80, 'm'), 10000, false, std::string(40, 'a')}},
      {{"action-required", "   ", 3000, true, "login"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_failure_presentation(c.given), c.expected) << c.given.message;
}

// The service's code and the page's ids and action reach the diagnostic log
// that feedback uploads: a line break in one must not start a line there.
TEST_F(Failure, ValuesFromTheServiceAndThePage_CannotForgeLogLines) {
  core_test::LogCapture log;
  const std::string trace = started_and_stopped();
  auto input = failure(trace);
  input.code = "SERVICE_FAILED\r\n[forged]";
  input.session_id = "sess-1\n[forged]";
  // The line break sits inside the action, where trimming the ends does not remove it, so it has
  // to be escaped when the action is logged.
  input.recorder_feedback = records::RecorderFailurePresentation{"warning", "稍后再试", 3000, true, "x\ny"};
  // Opening the destination must fail here, because the log line that carries the action is the
  // one written for that failure.
  locked([&] { destination_error = "主窗口尚未创建。"; });
  ASSERT_TRUE(control->record_dictation_failure(*app_state, input).has_value());
  // The doubled backslashes stand for a literal backslash and letter in the log: the break is
  // shown as text and the forged part stays on the same line.
  EXPECT_TRUE(log.has("[realtime] input failed mode=dictate code=SERVICE_FAILED\\r\\n[forged] retryable=true"));
  EXPECT_TRUE(log.has("[realtime] failed to show recorder failure destination action=x\\ny error="));
  // Looks through the whole capture as well, so a raw break in another logged value, such as the
  // session id, is also caught.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST_F(Failure, AnotherAccount_IsRefusedBeforeAnythingChanges) {
  const std::string trace = started_and_stopped();
  auto input = failure(trace);
  // Starts from the fixture's own login and changes the user id alone, so the refusal can come
  // only from the account comparison.
  input.expected_login = login;
  input.expected_login->user_id = "8";
  auto refused = control->record_dictation_failure(*app_state, input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kFailureSessionChanged);
  EXPECT_FALSE(stored("sess-1").has_value());
  EXPECT_TRUE(payloads_to("main", "dictation:failed").empty());
  // An accepted failure uses up its trace, after which a completion is refused as a duplicate.
  // That the completion still works shows that the account is compared before the trace is
  // claimed.
  EXPECT_TRUE(complete(completion(trace)).has_value()) << "the trace was not marked";
}

// Follows one report through its effects in turn: the returned item, the stored copy, the events,
// the recorder status, the log line and finally the refusal of a completion for the same trace.
TEST_F(Failure, Accepted_WritesTheFailedItem_EndsTheRecording_AndRefusesALateCompletion) {
  core_test::LogCapture log;
  const std::string trace = started_and_stopped();
  // Changed after the recording has stopped but before the report arrives; the failed item is
  // expected to carry this value.
  change_settings([](records::DictationSettings& s) { s.remove_trailing_period = true; });
  auto written = control->record_dictation_failure(*app_state, failure(trace));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  ASSERT_TRUE(written.value().has_value());
  const records::HistoryItem& item = *written.value();
  EXPECT_EQ(item.id, "sess-1");
  EXPECT_EQ(item.source, "打开文件");
  // An empty result together with an error is the shape of a failed item; the merge cases below
  // build their earlier failure the same way.
  EXPECT_EQ(item.result, "");
  EXPECT_EQ(item.error, std::optional<std::string>("服务暂时不可用"));
  EXPECT_EQ(item.failure_code, std::optional<std::string>("SERVICE_FAILED"));
  EXPECT_EQ(item.failure_scope, std::optional<std::string>("UTTERANCE"));
  EXPECT_EQ(item.failure_retryable, std::optional<bool>(true));
  EXPECT_EQ(item.polish_remove_trailing_period, std::optional<bool>(true));
  EXPECT_EQ(item.target_language, std::nullopt);
  EXPECT_EQ(item.application_id, std::optional<std::string>(foreground));
  // Characters are counted, not bytes: the trimmed transcript has 4 characters but takes 12 bytes
  // in UTF-8.
  EXPECT_EQ(item.character_count, 4u);
  EXPECT_EQ(item.trace_id, std::optional<std::string>(trace));
  EXPECT_EQ(stored("sess-1"), item) << "as the history database holds it";
  EXPECT_EQ(payloads_to("ask-result", "history:changed").size(), 1u);

  // The whole text is compared, so the key order matters, and without a presentation the
  // "recorderFeedback" key is left out instead of being sent as null.
  EXPECT_EQ(payloads_to("main", "dictation:failed"),
            std::vector<std::string>{"{\"mode\":\"dictate\",\"transcript\":\"打开文件\",\"message\":\"服务暂时不可用\","
                                     "\"traceId\":\"" + trace + "\"}"});
  EXPECT_TRUE(payloads_to("recorder", "dictation:failed").empty()) << "no presentation: nothing for the recorder";
  // Without a presentation the recorder goes back to idle; with one it ends as ready, as the tests
  // below expect.
  EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::idle);
  EXPECT_TRUE(log.has("[realtime] input failed mode=dictate code=SERVICE_FAILED retryable=true retryAfterMs=1500"
                      " transcriptLength=4"));
  // The failure has claimed the trace, so a result that arrives afterwards cannot overwrite the
  // failed item or be delivered.
  auto late = complete(completion(trace));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, kDuplicateDictationRequest);
}

// A report is kept for one of three reasons: meaningful words under a code other than
// UTTERANCE_CANCELLED, a recoverable recording for the utterance, or the scope "GENERATION" in
// exactly that case together with a session. Cancelled words alone are dropped, but a cancelled
// utterance with a recording is kept.
TEST_F(Failure, WorthKeeping_ByRecordingContentOrGenerationScope) {
  struct Case {
    const char* name;
    std::string code;
    std::string transcript;
    std::optional<std::string> scope;
    bool session;
    bool recoverable;
    bool written;
  };
  const Case cases[] = {
      {"words", "SERVICE_FAILED", "打开", "UTTERANCE", true, false, true},
      {"only marks", "SERVICE_FAILED", "，。？ ", "UTTERANCE", true, false, false},
      {"cancelled words", "UTTERANCE_CANCELLED", "打开", "UTTERANCE", true, false, false},
      {"cancelled with a recording", "UTTERANCE_CANCELLED", "", "UTTERANCE", true, true, true},
      {"generation scope", "UTTERANCE_CANCELLED", "", "GENERATION", true, false, true},
      {"generation scope without a session", "UTTERANCE_CANCELLED", "", "GENERATION", false, false, false},
      {"lower-case scope", "UTTERANCE_CANCELLED", "", "generation", true, false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new utterance and session id for each case keeps an item written earlier from entering the
    // merge and changing the outcome.
    const std::string utterance = "utt-w" + std::to_string(++index);
    // The set is emptied first, so a recording offered to an earlier case cannot make a later one
    // worth keeping.
    locked([&] {
      recoverable.clear();
      if (c.recoverable) recoverable.insert(utterance);
    });
    auto input = failure("");
    // No dictation is started here: a report without a trace is still judged and stored on its
    // content alone.
    input.trace_id = std::nullopt;
    input.code = c.code;
    input.transcript = c.transcript;
    input.scope = c.scope;
    input.utterance_id = utterance;
    input.session_id = c.session ? std::optional<std::string>("sess-w" + std::to_string(index)) : std::nullopt;
    auto written = control->record_dictation_failure(*app_state, input);
    // Not worth keeping is no error: the call succeeds with an empty optional, so success and the
    // written item are checked separately.
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(written.value().has_value(), c.written);
    EXPECT_EQ(stored(c.session ? *input.session_id : utterance).has_value(), c.written)
        << "the utterance names the item without a session";
  }
}

TEST_F(Failure, SkipHistoryOrHistoryOff_WriteNothing_ButStillEndTheRecording) {
  // One flag drives both settings so that exactly one of them blocks the write: in the first pass
  // history is on and the report asks to skip it, in the second the report allows it and history
  // is off.
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skipHistory" : "keepHistory off");
    change_settings([&](records::DictationSettings& s) { s.keep_history = skip; });
    const std::string trace = started_and_stopped();
    auto input = failure(trace);
    input.skip_history = skip;
    // A presentation that does not show the main window is enough to reach the recorder and to
    // leave it ready instead of idle.
    input.recorder_feedback = presentation("", false);
    auto written = control->record_dictation_failure(*app_state, input);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written.value().has_value());
    EXPECT_FALSE(stored("sess-1").has_value());
    EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::ready);
    EXPECT_FALSE(payloads_to("recorder", "dictation:failed").empty());
  }
}

// A failed item gives way to the new report whatever its utterance. A successful one is never
// overwritten: for the same utterance it is returned and the report stays silent, since that
// dictation did succeed, while for another or no utterance the reply is empty and the failure is
// still announced.
TEST_F(Failure, MergeWithAnItemOfTheSameId) {
  struct Case {
    const char* name;
    std::optional<std::string> existing_utterance;
    bool existing_failed;
    std::string reply;        // "new", "existing" or "null"
    std::string kept;         // what the database holds: "new" or "existing"
    bool announced;           // status and dictation:failed
  };
  const Case cases[] = {
      {"failed, same utterance", "utt-1", true, "new", "new", true},
      {"successful, same utterance", "utt-1", false, "existing", "existing", false},
      {"successful, another utterance", "utt-0", false, "null", "existing", true},
      {"successful, no utterance", std::nullopt, false, "null", "existing", true},
      {"failed, another utterance", "utt-0", true, "new", "new", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    const std::string id = "sess-m" + std::to_string(++index);
    records::HistoryItem existing;
    existing.id = id;
    existing.created_at = "2026-01-01T00:00:00+00:00";
    existing.mode = "dictate";
    existing.source = "旧的";
    // The result and the error are set as opposites, so the stored item is plainly either a
    // success or a failure.
    existing.result = c.existing_failed ? "" : "旧的结果";
    existing.session_id = id;
    existing.utterance_id = c.existing_utterance;
    existing.duration_ms = 1234;
    existing.audio_save_failed = true;
    if (c.existing_failed) existing.error = "earlier failure";
    add_item(existing);

    const std::string trace = started_and_stopped();
    // Events pile up over the cases, so the announcement is judged by whether the count grows.
    const auto failed_before = payloads_to("main", "dictation:failed").size();
    auto input = failure(trace);
    input.session_id = id;
    auto reply = control->record_dictation_failure(*app_state, input);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const auto now = stored(id);
    ASSERT_TRUE(now.has_value());
    if (c.kept == "existing") {
      EXPECT_EQ(now->result, existing.result);
      EXPECT_EQ(now->error, existing.error);
    } else {
      EXPECT_EQ(now->error, std::optional<std::string>("服务暂时不可用"));
      EXPECT_EQ(now->source, "打开文件");
      // Replacing a failure of the same utterance keeps its creation time, duration and
      // failed-audio flag. With "utt-0" against "utt-1" these belong to another recording, so the
      // new item must not take them over.
      const bool same_utterance = c.existing_utterance == input.utterance_id;
      EXPECT_EQ(now->created_at == existing.created_at, same_utterance);
      EXPECT_EQ(now->duration_ms == existing.duration_ms, same_utterance);
      EXPECT_EQ(now->audio_save_failed, same_utterance);
    }
    if (c.reply == "null") {
      EXPECT_FALSE(reply.value().has_value());
      EXPECT_TRUE(log.has("[realtime] local failure history save skipped historyId=" + id));
    } else {
      ASSERT_TRUE(reply.value().has_value());
      EXPECT_EQ(*reply.value(), *now);
    }
    EXPECT_EQ(payloads_to("main", "dictation:failed").size() > failed_before, c.announced);
    // The silent case leaves the recorder at processing, because the report has not ended the
    // dictation.
    EXPECT_EQ(session([](DictationSession& s) { return s.status; }),
              c.announced ? RecorderStatus::idle : RecorderStatus::processing);
    // Ends a dictation that may still be processing, and runs the queued window work, before the
    // next case starts its own.
    control->cancel_dictation_session(std::nullopt);
    shell.run_pending();
  }
}

// The action picks the destination after trimming and by exact case: " microphone-permission "
// opens the permissions page, but "Login" matches nothing and just shows the main window, as an
// empty action does. When the flag is false no window is opened and no notice sent, even for a
// known action.
TEST_F(Failure, APresentation_GoesToTheRecorderSorted_AndSendsTheUserToItsDestination) {
  struct Case {
    std::string action;
    bool show_main_window;
    std::optional<std::string> destination;  // none: nowhere
  };
  const Case cases[] = {
      {"login", true, "page account"},
      {"usage", true, "page account"},
      {"update", true, "settings about"},
      {"contact-support", true, "settings feedback"},
      {" microphone-permission ", true, "settings permissions"},
      {"microphone-device", true, "settings permissions"},
      {"", true, "show main"},
      {"Login", true, "show main"},
      {"login", false, std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + (c.show_main_window ? " shown" : " not shown"));
    const std::string trace = started_and_stopped();
    // Calls are recorded across cases, so the list is emptied to compare it with this case's
    // single destination.
    locked([&] { neighbour_calls.clear(); });
    const auto notices_before = notices().size();
    auto input = failure(trace);
    // A fresh id makes this a plain write instead of a merge with the previous case's failure.
    input.session_id = "sess-p" + std::to_string(++index);
    input.recorder_feedback = presentation(c.action, c.show_main_window);
    ASSERT_TRUE(control->record_dictation_failure(*app_state, input).has_value());
    // Advancing by zero runs what is already due without moving the clock; the destination and the
    // notice are read only after that.
    timers.advance(std::chrono::milliseconds(0));
    EXPECT_EQ(neighbours(), c.destination.has_value() ? std::vector<std::string>{*c.destination}
                                                      : std::vector<std::string>{});
    EXPECT_EQ(notices().size() - notices_before, c.show_main_window ? 1u : 0u);
    if (c.show_main_window) {
      EXPECT_EQ(notices().back(), "\"请登录\"");
    }
    EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::ready);

    const std::string trimmed(text::trim_white_space(c.action));
    // This is the main window's key order. The action is expected trimmed, and an empty one is
    // still sent as "".
    const std::string feedback_ordered = "{\"severity\":\"action-required\",\"message\":\"请登录\",\"durationMs\":3000,"
                                         "\"showMainWindow\":" + std::string(c.show_main_window ? "true" : "false") +
                                         ",\"action\":\"" + trimmed + "\"}";
    EXPECT_EQ(payloads_to("main", "dictation:failed").back(),
              "{\"mode\":\"dictate\",\"transcript\":\"打开文件\",\"message\":\"服务暂时不可用\",\"recorderFeedback\":" +
                  feedback_ordered + ",\"traceId\":\"" + trace + "\"}");
    // The recorder gets the same values with the keys in alphabetical order, in the outer object
    // and in the nested one, so the two texts cannot be compared with each other.
    EXPECT_EQ(payloads_to("recorder", "dictation:failed").back(),
              "{\"message\":\"服务暂时不可用\",\"mode\":\"dictate\",\"recorderFeedback\":{\"action\":\"" + trimmed +
                  "\",\"durationMs\":3000,\"message\":\"请登录\",\"severity\":\"action-required\",\"showMainWindow\":" +
                  std::string(c.show_main_window ? "true" : "false") + "},\"traceId\":\"" + trace +
                  "\",\"transcript\":\"打开文件\"}");
  }
}

TEST_F(Failure, AFailedDestination_IsLoggedAndTheNoticeStillGoes) {
  core_test::LogCapture log;
  const std::string trace = started_and_stopped();
  locked([&] { destination_error = "主窗口尚未创建。"; });
  // Both reports carry the same trace and session. The second replaces the first failed item and
  // is still announced, which gives two notices.
  for (const std::string action : {"login", "update"}) {
    auto input = failure(trace);
    input.recorder_feedback = presentation(action);
    ASSERT_TRUE(control->record_dictation_failure(*app_state, input).has_value());
  }
  timers.advance(std::chrono::milliseconds(0));
  // The two failures are logged in different forms: this line names the action, while opening the
  // about settings has a message of its own.
  EXPECT_TRUE(log.has("[realtime] failed to show recorder failure destination action=login error=主窗口尚未创建。"));
  EXPECT_TRUE(log.has("failed to open about settings for recorder feedback: 主窗口尚未创建。"));
  EXPECT_EQ(notices().size(), 2u);
}

// A report for a trace other than the current one may add its item to history, but it must not
// touch the status, the trace or the windows of the dictation now processing.
TEST_F(Failure, AStaleReport_MayStoreButLeavesTheDictationAlone) {
  const std::string trace = started_and_stopped();
  const auto main_before = shell.emitted_to("main").size();
  auto input = failure("recording-older");
  // This would normally open the account page, so the empty neighbour list below shows that a
  // stale report's presentation is not acted on.
  input.recorder_feedback = presentation("login");
  auto written = control->record_dictation_failure(*app_state, input);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written.value().has_value()) << "the older dictation's failure is kept";
  const auto main = shell.emitted_to("main");
  // Exactly one new event, the history change: "dictation:failed" is not sent to the main window
  // for an older dictation.
  ASSERT_EQ(main.size(), main_before + 1);
  EXPECT_EQ(main.back().event, "history:changed");
  EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::processing);
  EXPECT_TRUE(neighbours().empty());
  // The older trace is marked finished as well, so a late completion for it counts as a duplicate.
  EXPECT_TRUE(session([&](DictationSession& s) { return s.finished_traces.contains("recording-older"); }));
  EXPECT_EQ(session([](DictationSession& s) { return s.trace_id; }), trace);
}

}  // namespace
}  // namespace velmora::commands::testing
