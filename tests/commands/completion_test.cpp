// The completion of a dictation: refusals and the claim, the two routes, the
// history item on the real history database, and the announcements.

#include "completion_fixture.h"

#include "common/json/record.h"

namespace velmora::commands::testing {
namespace {

using Completion = CompletionTest;

// Goes through the JSON text, so the checks see the field names as they are sent and can tell an
// absent field from an empty one.
nlohmann::json value_of(const records::ProcessResponse& response) { return nlohmann::json::parse(json::to_text(response)); }

// The real history database whose next row writes fail, as a full disk would.
class FailingWrites final : public store::HistoryDatabase {
 public:
  FailingWrites(std::unique_ptr<store::HistoryDatabase> real, int failures)
      : real_(std::move(real)), failures_(failures) {}
  // This and the other calls apart from upsert_item are passed straight on, so reads show what the
  // real database holds.
  Result<int> schema_version() override { return real_->schema_version(); }
  Result<void> create_schema() override { return real_->create_schema(); }
  Result<void> migrate_legacy_history(const std::function<Result<void>(const RecordSink&)>& fill) override {
    return real_->migrate_legacy_history(fill);
  }
  Result<void> enable_wal() override { return real_->enable_wal(); }
  Result<void> mark_migration_complete() override { return real_->mark_migration_complete(); }
  Result<std::optional<records::HistoryItem>> find_item(const std::string& account, const std::string& id) override {
    return real_->find_item(account, id);
  }
  // Counts down the planned failures and then passes writes on. With a count of one, the first
  // write fails without touching the database and the second is stored, which is what the retry
  // tests rely on.
  Result<void> upsert_item(const std::string& account, const records::HistoryItem& item) override {
    if (failures_ > 0) {
      --failures_;
      return make_error(ErrorCode::io_failed, "database or disk is full");
    }
    return real_->upsert_item(account, item);
  }
  Result<std::optional<RemovedRefs>> delete_items(const std::string& account,
                                                  const std::optional<std::vector<std::string>>& ids,
                                                  std::optional<std::int64_t> before_us) override {
    return real_->delete_items(account, ids, before_us);
  }
  Result<bool> is_audio_file_referenced(const std::string& file_name) override {
    return real_->is_audio_file_referenced(file_name);
  }
  Result<bool> has_account_rows(const std::string& account) override { return real_->has_account_rows(account); }

 private:
  std::unique_ptr<store::HistoryDatabase> real_;
  int failures_;
};

// The order of the checks is ask mode, account, transcript, result. Two cases break several rules
// at once to show which answer wins: the first has ask mode, another account and a blank
// transcript, and the third has both texts blank.
TEST_F(Completion, Refusals_InTheirOrder_LeaveTheTraceToComplete) {
  const std::string trace = started_and_stopped();
  records::LoginState other = login;
  other.user_id = "8";
  struct Case {
    const char* name;
    std::function<void(records::RealtimeCompletionInput&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"ask before every other check",
       [&](records::RealtimeCompletionInput& in) {
         in.mode = AssistantMode::ask;
         in.expected_login = other;
         in.transcript = "";
       },
       kAskModeUnsupported},
      {"another account", [&](records::RealtimeCompletionInput& in) { in.expected_login = other; },
       kAccountSessionChanged},
      {"a blank transcript first", [](records::RealtimeCompletionInput& in) { in.transcript = "  "; in.result = " "; },
       kNoMeaningfulContent},
      {"a blank result", [](records::RealtimeCompletionInput& in) { in.result = "\n"; }, kInvalidRealtimeResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace is the same in each case. If one refusal had claimed it, the completion after the
    // loop would be turned away as a duplicate.
    auto input = completion(trace);
    c.change(input);
    auto refused = complete(input);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.error);
  }
  // A refusal leaves no row and sends no history event.
  EXPECT_TRUE(payloads_to("main", "history:changed").empty());
  EXPECT_FALSE(stored("sess-1").has_value());

  auto input = completion(trace);
  input.expected_login = login;
  ASSERT_TRUE(complete(input).has_value()) << "nothing was claimed by the refusals";
  // This input is valid as well and differs just in naming no expected login, so the refusal can
  // only come from the trace having been claimed.
  auto again = complete(completion(trace));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kDuplicateDictationRequest);
}

TEST_F(Completion, Foreground_StoresInsertsAndAnnouncesInOrder) {
  // The capture has to exist before the completion runs, because the log lines checked at the end
  // are written during it.
  core_test::LogCapture log;
  const std::string trace = started_and_stopped();
  auto answered = complete(completion(trace));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  const auto response = value_of(answered.value());

  // The answer carries the trimmed text. The tracking line further down keeps the untrimmed
  // original beside the inserted text.
  EXPECT_EQ(response["result"], "你好，world。");
  EXPECT_EQ(response["explanation"], "");
  EXPECT_EQ(response["generationId"], "gen-1");
  EXPECT_EQ(response["billedChars"], 12);
  EXPECT_EQ(response["autoPasteSucceeded"], true);
  EXPECT_EQ(response["forceRecorderResult"], false);
  const auto& item = response["item"];
  EXPECT_EQ(item["id"], "sess-1");
  EXPECT_EQ(item["traceId"], trace);
  EXPECT_EQ(item["utteranceId"], "utt-1");
  EXPECT_EQ(item["source"], "你好 world");
  EXPECT_EQ(item["result"], "你好，world。");
  // Seven fits the visible graphemes of the transcript "你好 world", two and five with the space
  // left out. The result has nine, since its two punctuation marks count, and that is the
  // text_length in the action event.
  EXPECT_EQ(item["characterCount"], 7);
  EXPECT_EQ(item["durationMs"], 2400);
  EXPECT_EQ(item["createdAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(item["applicationId"], foreground);
  EXPECT_FALSE(item.contains("targetLanguage"));
  EXPECT_FALSE(item.contains("error"));

  // Reads the row back through the store, so the item is known to be saved and not merely returned
  // in the answer.
  const auto saved = stored("sess-1");
  ASSERT_TRUE(saved.has_value()) << "the item is in the history database";
  EXPECT_EQ(saved->result, "你好，world。");
  EXPECT_EQ(saved->application_id, foreground);

  // history:changed (to every window) comes before the completion itself.
  const auto main = event_names_to("main");
  const auto changed = std::find(main.begin(), main.end(), "history:changed");
  const auto completed = std::find(main.begin(), main.end(), "dictation:completed");
  ASSERT_NE(changed, main.end());
  ASSERT_NE(completed, main.end());
  // Both iterators point into the same list, so comparing them compares the order of sending.
  EXPECT_LT(changed, completed);
  EXPECT_EQ(payloads_to("ask-result", "history:changed").size(), 1u);
  const auto sent = payloads_to("main", "dictation:completed");
  ASSERT_EQ(sent.size(), 1u);
  // The recorder window must get exactly the payload that the main window got, and just once.
  EXPECT_EQ(payloads_to("recorder", "dictation:completed"), sent);
  const auto payload = nlohmann::json::parse(sent[0]);
  // The input echoed in the event is the cleaned one: the transcript is trimmed, and a selection
  // that was not given is null.
  EXPECT_EQ(payload["input"]["transcript"], "你好 world");
  EXPECT_EQ(payload["input"]["traceId"], trace);
  EXPECT_TRUE(payload["input"]["selectedText"].is_null());
  EXPECT_EQ(payload["response"], response);
  const auto told = events_to("main");
  const auto ready = std::find(told.begin(), told.end(),
                               "recorder:status {\"status\":\"ready\",\"traceId\":\"" + trace + "\"}");
  ASSERT_NE(ready, told.end());
  // The names and the full lines list the same events in the same order, so positions in one can
  // be compared with positions in the other. Ready must come directly before the completion, with
  // no event between them.
  EXPECT_EQ(ready + 1 - told.begin(), completed - main.begin()) << "ready, then the completion";
  EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::ready);
  EXPECT_FALSE(session([](DictationSession& s) { return s.active; }));

  // The order matters here: the target is probed and the tracking request sent before the paste is
  // announced as starting, and the dispatch is told last. The number 4242 is the fixture's window.
  EXPECT_EQ(correction_lines(),
            (std::vector<std::string>{
                "probe_input_target\tgen-1\t4242",
                "track_correction {\"generationId\":\"gen-1\",\"operationType\":\"POLISH\","
                "\"serverOriginalText\":\" 你好，world。\\n\",\"insertedText\":\"你好，world。\"}",
                "correction_paste_starting\t0\tgen-1", "correction_paste_dispatched\tgen-1"}));
  EXPECT_EQ(helper.removed(), std::vector<std::string>{"gen-1"});
  ASSERT_EQ(insertions.size(), 1u);
  EXPECT_EQ(insertions[0].text, "你好，world。");
  EXPECT_EQ(insertions[0].generation_id, std::optional<std::string>("gen-1"));
  EXPECT_EQ(insertions[0].target, 4242u);
  EXPECT_EQ(neighbours(), std::vector<std::string>{"bind gen-1"});
  EXPECT_EQ(milestones, 1);
  ASSERT_EQ(actions.size(), 1u);
  // A single action event describes the whole delivery. Its parameters are compared as one object,
  // so an added or dropped key fails the test too.
  EXPECT_EQ(action_name(0), "voice_auto_paste");
  EXPECT_EQ(action_parameters(0), (nlohmann::json{{"auto_paste_succeeded", true},
                                                  {"fallback_clipboard_result", "not_needed"},
                                                  {"mode", "dictate"},
                                                  {"result", "inserted"},
                                                  {"session_id", "sess-1"},
                                                  {"show_result_window", false},
                                                  {"source", "realtime_v2"},
                                                  {"target_app_name", "notepad"},
                                                  {"target_bundle_id", foreground},
                                                  {"target_is_self", false},
                                                  {"text_length", 9},
                                                  {"trace_id", trace},
                                                  {"utterance_id", "utt-1"}}));
  EXPECT_TRUE(session([](DictationSession& s) {
    return s.tracked_correction.completed && !s.tracked_correction.result_shown;
  }));
  // Both lengths are taken after trimming and count characters, not bytes: "你好 world" is 8
  // characters but 12 bytes in UTF-8, and the result is 9 characters but 17 bytes.
  EXPECT_TRUE(log.has("[realtime] completion applied traceId=" + trace +
                      " mode=dictate utteranceId=utt-1 sessionId=sess-1 generationId=gen-1 transcriptLength=8"
                      " resultLength=9 billedChars=12 isSensitive=false"));
  EXPECT_TRUE(log.has("[timing][target] phase=writeback-captured traceId=" + trace));
}

// The page's ids reach the diagnostic log that feedback uploads: a line break
// in one must not start a line of its own there.
TEST_F(Completion, IdsFromThePage_CannotForgeLogLines) {
  core_test::LogCapture log;
  const std::string trace = started_and_stopped();
  auto input = completion(trace);
  input.utterance_id = "utt-1\n[forged]";
  input.session_id = "sess-1\r\n[forged]";
  input.generation_id = "gen-1\x1b[2J";
  ASSERT_TRUE(complete(input).has_value());
  EXPECT_TRUE(log.has("[realtime] completion applied traceId=" + trace +
                      " mode=dictate utteranceId=utt-1\\n[forged] sessionId=sess-1\\r\\n[forged]"
                      " generationId=gen-1\\u001b[2J transcriptLength=8"));
  // Looks at all captured lines and not just the one above, since the ids may be logged in other
  // places during the completion.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  }
}

TEST_F(Completion, TraceIds_TrimmedOrDerivedFromTheUtterance) {
  struct Case {
    std::optional<std::string> given;
    std::string utterance;
    std::string expected;
  };
  // With no dictation begun yet, any trace may complete (in the background).
  const Case cases[] = {
      {std::nullopt, "u-1", "realtime-u-1"},
      {std::string("   "), "u-2", "realtime-u-2"},
      {std::string(" trace-3\t"), "u-3", "trace-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto input = completion("");
    input.trace_id = c.given;
    input.utterance_id = c.utterance;
    input.session_id = "sess-" + c.utterance;
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered.value().item.trace_id, std::optional<std::string>(c.expected));
    // Sending the same input again is refused, so the claim also holds for an id that was derived
    // and not given.
    auto again = complete(input);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, kDuplicateDictationRequest);
  }
}

// There are two ways into the background: the input asks for it, or another dictation has begun
// since this one stopped. Both must store the item and answer without inserting text or changing
// the recorder's status.
TEST_F(Completion, Background_StoresAndAnswers_ButLeavesTheDictationAlone) {
  struct Case {
    const char* name;
    bool background_only;
  };
  for (const Case& c : {Case{"asked for", true}, Case{"a newer dictation began", false}}) {
    SCOPED_TRACE(c.name);
    const std::string trace = started_and_stopped();
    std::string completing = trace;
    if (!c.background_only) {
      EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt) << "starts the next dictation";
      shell.run_pending();
    }
    const auto status = session([](DictationSession& s) { return s.status; });
    // Earlier events remain in the shell's list, so the count is noted here and only what follows
    // it is compared.
    const auto before = shell.emitted_to("main").size();
    auto input = completion(completing);
    input.background_only = c.background_only;
    input.session_id = std::string("sess-bg-") + c.name;
    input.mode = AssistantMode::translate;
    input.audio_duration_ms = 0;
    input.selected_text = "  ";
    input.target_language = std::nullopt;
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_FALSE(answered.value().auto_paste_succeeded);
    EXPECT_FALSE(answered.value().force_recorder_result);
    const auto& item = answered.value().item;
    // These values differ from the foreground's. There a zero duration is dropped, a blank
    // selection is removed and a missing target language is taken from the settings, while here
    // they are stored as given.
    EXPECT_EQ(item.duration_ms, std::optional<std::uint64_t>(0)) << "unchanged in the background";
    EXPECT_EQ(item.selected_text, std::optional<std::string>("  "));
    EXPECT_EQ(item.target_language, std::nullopt);
    EXPECT_EQ(item.application_id, std::nullopt);
    EXPECT_TRUE(stored(input.session_id).has_value());

    const auto main = shell.emitted_to("main");
    std::vector<std::string> after;
    for (auto i = before; i < main.size(); ++i) after.push_back(main[i].event);
    // Comparing the whole list shows that neither a recorder status nor dictation:completed is
    // sent for a background completion.
    EXPECT_EQ(after, std::vector<std::string>{"history:changed"});
    EXPECT_EQ(session([](DictationSession& s) { return s.status; }), status);
    EXPECT_TRUE(insertions.empty());
    EXPECT_TRUE(correction_lines().empty());
    // Tidy up for the next case.
    control->cancel_dictation_session(std::nullopt);
    shell.run_pending();
  }
}

// In the background the stored row is the only outcome, so a failed write must be reported and the
// trace left free. The same input then succeeds on the second try and is refused on the third.
TEST_F(Completion, Background_AFailedHistoryWrite_LeavesTheTraceForTheRetry) {
  struct Case {
    const char* name;
    bool background_only;
  };
  for (const Case& c : {Case{"asked for", true}, Case{"a newer dictation began", false}}) {
    SCOPED_TRACE(c.name);
    const std::string trace = started_and_stopped();
    if (!c.background_only) {
      EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt) << "starts the next dictation";
      shell.run_pending();
    }
    with_store([](store::LocalStore& local) {
      // The second pass wraps the wrapper of the first. The inner one has used up its failure by
      // then, so just the new outer one fails, and only once.
      local.history = std::make_unique<FailingWrites>(std::move(local.history), 1);
    });
    auto input = completion(trace);
    input.background_only = c.background_only;
    input.session_id = std::string("sess-retry-") + c.name;

    auto failed = complete(input);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("disk is full"), std::string::npos) << failed.error().message;
    // The failed attempt must leave no row, so that the row found after the retry is known to come
    // from the retry.
    EXPECT_FALSE(stored(input.session_id).has_value());

    auto retried = complete(input);
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    EXPECT_TRUE(stored(input.session_id).has_value());
    auto again = complete(input);
    ASSERT_FALSE(again.has_value()) << "written once, claimed once";
    EXPECT_EQ(again.error().message, kDuplicateDictationRequest);
    // Stays empty through the failure, the retry and the duplicate: a retry must not turn into a
    // paste.
    EXPECT_TRUE(insertions.empty());
    control->cancel_dictation_session(std::nullopt);
    shell.run_pending();
  }
}

// In the foreground the text matters more than the row: the completion succeeds and inserts even
// though nothing was stored. The claim is kept, so sending it again is refused and the text is not
// inserted twice.
TEST_F(Completion, Foreground_AFailedHistoryWrite_StillDeliversAndKeepsTheClaim) {
  const std::string trace = started_and_stopped();
  with_store([](store::LocalStore& local) {
    local.history = std::make_unique<FailingWrites>(std::move(local.history), 1);
  });
  auto answered = complete(completion(trace));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(insertions.size(), 1u);
  EXPECT_FALSE(stored("sess-1").has_value());
  auto again = complete(completion(trace));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kDuplicateDictationRequest);
}

TEST_F(Completion, ForegroundItem_DropsAZeroDuration_TakesTheSettingsLanguage_AndTrimsTheSelection) {
  const std::string trace = started_and_stopped();
  // The language is changed after the dictation has stopped and still reaches the item, so the
  // settings are read when the completion runs and not when the dictation starts.
  change_settings([](records::DictationSettings& s) { s.target_language = "ja"; });
  auto input = completion(trace);
  input.mode = AssistantMode::translate;
  input.audio_duration_ms = 0;
  // The selection is two ordinary spaces around an ideographic space. It is dropped as blank, so
  // trimming must know more than ASCII whitespace.
  input.selected_text = " \u3000 ";
  auto answered = complete(input);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  const auto& item = answered.value().item;
  EXPECT_EQ(item.duration_ms, std::nullopt);
  EXPECT_EQ(item.target_language, std::optional<std::string>("ja"));
  EXPECT_EQ(item.selected_text, std::nullopt);
  const auto payload = nlohmann::json::parse(payloads_to("main", "dictation:completed").at(0));
  EXPECT_TRUE(payload["input"]["selectedText"].is_null());
}

// The two switches reach differently far. Turning keep_history off prevents just the row, while
// the milestone is still recorded and the correction still tracked. With skip_history set, none of
// the three happens, even though keep_history is on.
TEST_F(Completion, KeepHistoryAndSkipHistory_DecideTheItemTheMilestoneAndTheTracking) {
  struct Case {
    bool keep_history;
    bool skip_history;
    bool stored;
    int milestones;
    bool tracked;
  };
  const Case cases[] = {
      {true, false, true, 1, true},
      {false, false, false, 1, true},
      {true, true, false, 0, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("keepHistory=") + (c.keep_history ? "on" : "off") +
                 " skipHistory=" + (c.skip_history ? "true" : "false"));
    change_settings([&](records::DictationSettings& s) { s.keep_history = c.keep_history; });
    const std::string trace = started_and_stopped();
    // The counter adds up over the passes, so it is reset to compare the count of this case alone.
    milestones = 0;
    auto input = completion(trace);
    // A new session id for each pass keeps a row stored by an earlier case from being found by a
    // later one.
    input.session_id = "sess-k" + std::to_string(++index);
    input.skip_history = c.skip_history;
    ASSERT_TRUE(complete(input).has_value());
    EXPECT_EQ(stored(input.session_id).has_value(), c.stored);
    EXPECT_EQ(milestones, c.milestones);
    // The untracked case runs after two tracked ones, so false here also shows that their armed
    // state does not carry over.
    EXPECT_EQ(session([](DictationSession& s) { return s.tracked_correction.armed; }), c.tracked);
  }
}

TEST_F(Completion, VisibleGraphemes) {
  // Whitespace is left out and punctuation counts: two characters, the comma, five letters and the
  // exclamation mark make nine.
  EXPECT_EQ(count_visible_graphemes("你好， hello !"), 9u);
  EXPECT_EQ(count_visible_graphemes(""), 0u);
  // A letter and its combining accent are two code points but one grapheme.
  EXPECT_EQ(count_visible_graphemes("e\u0301"), 1u);
}

}  // namespace
}  // namespace velmora::commands::testing
