// The delivery of a completed text: the routes, every PasteDelivery kind,
// the result-window decision, the correction tracking lines and the
// superseded insertion.

#include "completion_fixture.h"

namespace velmora::commands::testing {
namespace {

using Delivery = CompletionTest;

// Expected for the invalid_text row; the other not_dispatched statuses in the table have wording
// of their own.
const std::string kGenericNotice = "本次未发送自动粘贴，结果已显示，可手动复制。";

// Each row scripts one delivery outcome, runs a dictation from start to completion, and compares
// the outcome's traces: the answer's flags, the telemetry, the notices, the last helper line, the
// bind and unbind calls, and the log. A new kind or status needs a row that settles all of these
// together.
TEST_F(Delivery, EveryKind_MapsToPasteResultFallbackNoticeAndHelperLines) {
  using Kind = mirelle::PasteDeliveryKind;
  struct Case {
    Kind kind;
    // Set only for not_dispatched, where it names the reason. The reason picks the notice and
    // appears in the notDispatched log line; both target_missing and recorder_target lead to the
    // same notice.
    std::string status;
    std::string paste_result;
    // The three families are not_needed after a confirmed insertion, skipped_ plus the paste
    // result when a paste went out without confirmation, and preserved when no dispatch is known
    // to have happened.
    std::string fallback;
    std::string notice;  // empty: none
    // Decides how the tracking ends: true expects correction_paste_dispatched and a binding that
    // stays, false expects cancel_correction and an unbind. An uncertain dispatch counts as false.
    bool dispatched;
    // True for inserted alone. An unverified paste or a changed clipboard is dispatched without
    // counting as a success, yet does not force the result window either.
    bool auto_paste_succeeded;
    bool force_recorder_result;
  };
  const Case cases[] = {
      {Kind::inserted, "", "inserted", "not_needed", "", true, true, false},
      {Kind::unverified, "", "unverified", "skipped_unverified", "", true, false, false},
      {Kind::clipboard_changed, "", "clipboard_changed", "skipped_clipboard_changed", "", true, false, false},
      {Kind::dispatch_uncertain, "", "dispatch_uncertain", "preserved",
       "未能确认粘贴发送状态，请检查目标输入框；结果已保留。", false, false, true},
      {Kind::not_dispatched, "queue_timeout", "not_dispatched", "preserved",
       "上一次粘贴尚未结束，本次等待超时；结果已保留。", false, false, true},
      {Kind::not_dispatched, "target_missing", "not_dispatched", "preserved",
       "当前没有可用的目标输入窗口，结果已保留，可点击复制。", false, false, true},
      {Kind::not_dispatched, "recorder_target", "not_dispatched", "preserved",
       "当前没有可用的目标输入窗口，结果已保留，可点击复制。", false, false, true},
      {Kind::not_dispatched, "target_changed", "not_dispatched", "preserved",
       "目标窗口已切换，未执行自动粘贴；结果已保留，可点击复制。", false, false, true},
      {Kind::not_dispatched, "clipboard_busy", "not_dispatched", "preserved",
       "剪贴板正被其他程序占用，未执行自动粘贴；结果已保留。", false, false, true},
      {Kind::not_dispatched, "broker_unavailable", "not_dispatched", "preserved",
       "粘贴模块无法启动，本次未发送粘贴；结果已保留。", false, false, true},
      {Kind::not_dispatched, "clipboard_snapshot_unavailable", "not_dispatched", "preserved",
       "当前剪贴板备份失败，未执行自动粘贴；结果已保留，可手动复制。", false, false, true},
      {Kind::not_dispatched, "invalid_text", "not_dispatched", "preserved", kGenericNotice, false, false, true},
  };
  // Numbers the generation and session ids, so the second row completes as gen-2 with sess-gen-2
  // and its helper lines cannot be confused with those of the row before.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paste_result + " " + c.status);
    core_test::LogCapture log;
    const std::string trace = started_and_stopped();
    // Runs after the start and stop, so what those steps recorded is gone and action 0 below
    // belongs to the completion. The lock is the one the fixture's neighbour callbacks take as
    // well.
    locked([&] {
      delivery = {c.kind, c.status};
      neighbour_calls.clear();
      actions.clear();
    });
    // Notices pile up over the rows, so only the tail past this count is this row's: with 2
    // notices before, the comparison starts at the third.
    const auto notices_before = notices().size();
    auto input = completion(trace);
    const std::string generation = "gen-" + std::to_string(++index);
    input.generation_id = generation;
    input.session_id = "sess-" + generation;
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered.value().auto_paste_succeeded, c.auto_paste_succeeded);
    EXPECT_EQ(answered.value().force_recorder_result, c.force_recorder_result);

    const auto params = action_parameters(0);
    EXPECT_EQ(params["result"], c.paste_result);
    EXPECT_EQ(params["fallback_clipboard_result"], c.fallback);
    EXPECT_EQ(params["show_result_window"], c.force_recorder_result) << "showDictationResult is off";
    const auto all = notices();
    const std::vector<std::string> sent(all.begin() + static_cast<long>(notices_before), all.end());
    // Compares the whole list, so a second notice fails the row just as a missing one does. The
    // payload is JSON, hence the dump, which adds the quotes.
    EXPECT_EQ(sent, c.notice.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{nlohmann::json(c.notice).dump()});
    const auto lines = correction_lines();
    // The last line is the closing one: the first row ends with correction_paste_dispatched for
    // gen-1, the fourth with cancel_correction for gen-4.
    EXPECT_EQ(lines.back(), (c.dispatched ? "correction_paste_dispatched\t" : "cancel_correction\t") + generation);
    const std::vector<std::string> bound{"bind " + generation};
    const std::vector<std::string> unbound{"bind " + generation, "unbind " + generation};
    EXPECT_EQ(neighbours(), c.dispatched ? bound : unbound);
    // Checks both directions: the line has to be there for not_dispatched and absent for the other
    // kinds.
    EXPECT_EQ(log.has("[mirelle] traceId=" + trace + " notDispatched=" + c.status), c.kind == Kind::not_dispatched);
    EXPECT_TRUE(log.has("[timing][paste] phase=delivery-decision traceId=" + trace + " pasteResult=" + c.paste_result));
  }
}

// Three routes that end without an insertion: sensitive text is held back even with auto paste on,
// auto paste off copies the text, and a failed copy forces the result window and tells the user
// why. None of them may start correction tracking.
TEST_F(Delivery, SuppressedAndCopyRoutes) {
  struct Case {
    const char* name;
    bool sensitive;
    bool auto_paste;
    bool clipboard_fails;
    std::string paste_result;  // in the decision log
    bool force_recorder_result;
    // Whether an action is recorded at all; of these routes only the sensitive one does so.
    bool telemetry;
    std::string notice;
  };
  const Case cases[] = {
      {"sensitive", true, true, false, "suppressed_sensitive", true, true, ""},
      {"copied", false, false, false, "clipboard_copied", false, false, ""},
      {"copy failed", false, false, true, "not_attempted", true, false, "结果已生成，但复制到剪贴板失败：no owner"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    change_settings([&](records::DictationSettings& s) { s.auto_paste = c.auto_paste; });
    const std::string trace = started_and_stopped();
    locked([&] { actions.clear(); });
    // Armed after the start and stop, so the write that fails is the completion's own. The error
    // text comes back at the end of the expected notice.
    if (c.clipboard_fails) shell.fail_next("write_clipboard_text", "no owner");
    const int writes = shell.clipboard_writes();
    auto input = completion(trace);
    input.is_sensitive = c.sensitive;
    input.session_id = "sess-r" + std::to_string(++index);
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_FALSE(answered.value().auto_paste_succeeded);
    EXPECT_EQ(answered.value().force_recorder_result, c.force_recorder_result);
    EXPECT_TRUE(insertions.empty());
    EXPECT_TRUE(correction_lines().empty()) << "no helper line without an insertion";
    if (c.sensitive) {
      // An unchanged write count shows that sensitive text did not go to the clipboard, not even
      // for a moment; reading the clipboard afterwards would miss a write that was restored.
      EXPECT_EQ(shell.clipboard_writes(), writes);
    }
    if (!c.sensitive && !c.clipboard_fails) {
      auto clipboard = shell.read_clipboard_text();
      EXPECT_EQ(clipboard.value(), "你好，world。");
    }
    // The trailing space ends the value, so a longer result that merely begins with the expected
    // word does not match.
    EXPECT_TRUE(log.has("pasteResult=" + c.paste_result + " "));
    EXPECT_EQ(locked([&] { return actions.size(); }), c.telemetry ? 1u : 0u);
    if (c.telemetry) {
      EXPECT_EQ(action_parameters(0)["result"], "suppressed_sensitive");
      EXPECT_EQ(action_parameters(0)["fallback_clipboard_result"], "suppressed_sensitive");
    }
    const auto all = notices();
    EXPECT_EQ(!c.notice.empty() && !all.empty() && all.back() == nlohmann::json(c.notice).dump(), !c.notice.empty());
  }
}

// What is reported into the tracked correction while the insertion runs can overrule the delivery
// kind. The rows change the session from inside the insertion, then check that the answer, the
// telemetry and the session agree on the outcome.
TEST_F(Delivery, ResultWindow_ForcedWhenTheInsertionIsNotConfirmed) {
  struct Case {
    const char* name;
    mirelle::PasteDeliveryKind kind;
    std::function<void(native_helper::TrackedCorrection&)> reported;  // while the insertion runs
    bool empty_target;
    std::string paste_result;
    bool auto_paste_succeeded;
    bool force_recorder_result;
  };
  using Kind = mirelle::PasteDeliveryKind;
  const Case cases[] = {
      {"previous clipboard pasted", Kind::inserted,
       [](native_helper::TrackedCorrection& r) { r.previous_clipboard_inserted = true; }, false,
       "previous_clipboard_inserted", false, true},
      {"previous clipboard but confirmed", Kind::inserted,
       [](native_helper::TrackedCorrection& r) {
         r.previous_clipboard_inserted = true;
         // Confirmed text outweighs the report of a pasted previous clipboard: with both flags set
         // the result stays inserted and no window is forced, whereas the row above, with the
         // first flag alone, forces it.
         r.text_confirmed = true;
       },
       false, "inserted", true, false},
      {"unverified into a field that is not editable", Kind::unverified,
       [](native_helper::TrackedCorrection& r) { r.target_not_editable = true; }, false, "unverified", false, true},
      {"inserted with no target", Kind::inserted, nullptr, true, "inserted", false, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.empty_target) locked([&] { foreground = ""; });
    const std::string trace = started_and_stopped();
    // Emptying the foreground before the start is not enough, since the session also remembers an
    // external app; both have to be blank for the completion to have no target.
    if (c.empty_target) control->with_session([](DictationSession& s) { s.last_external_app_id.clear(); });
    const std::string generation = "gen-w" + std::to_string(++index);
    locked([&] {
      actions.clear();
      delivery = {c.kind, ""};
      // Copies the row's callback, because this function is kept in the fixture and outlives the
      // loop's reference to the row.
      during_insertion = [this, reported = c.reported] {
        if (reported) control->with_session([&](DictationSession& s) { reported(s.tracked_correction); });
      };
    });
    auto input = completion(trace);
    input.generation_id = generation;
    input.session_id = "sess-" + generation;
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(action_parameters(0)["result"], c.paste_result);
    EXPECT_EQ(answered.value().auto_paste_succeeded, c.auto_paste_succeeded);
    EXPECT_EQ(answered.value().force_recorder_result, c.force_recorder_result);
    EXPECT_EQ(session([](DictationSession& s) { return s.tracked_correction.result_shown; }),
              c.force_recorder_result);
    locked([&] { foreground = "C:\\Program Files\\Editor\\notepad.exe"; });
  }
}

// Follows how text length, mode, helper state and account binding choose between POLISH tracking,
// DELIVERY tracking and none. The insertion goes ahead in all rows, so a tracking failure costs
// only the tracking.
TEST_F(Delivery, TrackingRequest_TypeAndArming) {
  struct Case {
    const char* name;
    AssistantMode mode;
    std::size_t result_length;  // ASCII letters: UTF-16 units too
    bool helper_ready;
    std::optional<std::string> bind_error;
    // POLISH sends the original text along for comparison; DELIVERY sends an empty
    // serverOriginalText. The switch lies between 20,000 and 20,001 units, and at 200,001 nothing
    // is armed.
    std::string operation;  // empty: not armed
    std::string warning;
  };
  const Case cases[] = {
      {"dictate", AssistantMode::dictate, 5, true, std::nullopt, "POLISH", ""},
      {"translate binds nothing", AssistantMode::translate, 5, true, std::nullopt, "DELIVERY", ""},
      {"20,000 units still compared", AssistantMode::dictate, 20'000, true, std::nullopt, "POLISH", ""},
      {"20,001 units", AssistantMode::dictate, 20'001, true, std::nullopt, "DELIVERY", ""},
      {"200,001 units", AssistantMode::dictate, 200'001, true, std::nullopt, "",
       "[personalization] failed to arm correction tracking generationId=gen-t5 error="
       "文本超过后台观察范围；自动输入仍按正常路径执行。"},
      {"helper not ready", AssistantMode::dictate, 5, false, std::nullopt, "",
       "failed to arm correction tracking generationId=gen-t6 error=原生 helper 尚未就绪。"},
      {"binding refused", AssistantMode::dictate, 5, true, std::string("no account"), "DELIVERY",
       "[personalization] failed to bind correction account generationId=gen-t7 error=no account"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    // While this is false the fake helper refuses the track_correction line with the error quoted
    // in the table. It is set back at the end of the row because the helper lives for the whole
    // test.
    helper.ready = c.helper_ready;
    const std::string trace = started_and_stopped();
    const std::string generation = "gen-t" + std::to_string(++index);
    locked([&] {
      bind_error = c.bind_error;
      neighbour_calls.clear();
      insertions.clear();
    });
    auto input = completion(trace);
    input.mode = c.mode;
    input.result = std::string(c.result_length, 'a');
    input.generation_id = generation;
    input.session_id = "sess-" + generation;
    ASSERT_TRUE(complete(input).has_value());
    std::optional<nlohmann::json> request;
    for (const auto& line : correction_lines()) {
      // The 17 skips "track_correction" (16 characters) and the space after it, leaving the JSON.
      if (line.starts_with("track_correction ")) request = nlohmann::json::parse(line.substr(17));
    }
    ASSERT_EQ(insertions.size(), 1u) << "the text is inserted either way";
    if (c.operation.empty()) {
      EXPECT_FALSE(request.has_value());
      // An insertion without armed tracking carries no generation id, so it is not tied to a
      // correction that nobody follows.
      EXPECT_EQ(insertions[0].generation_id, std::nullopt);
      EXPECT_EQ(correction_lines().back(), "correction_paste_starting\t0\t" + generation) << "nothing to close";
    } else {
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ((*request)["operationType"], c.operation);
      EXPECT_EQ((*request)["serverOriginalText"], c.operation == "POLISH" ? input.result : "");
      EXPECT_EQ(insertions[0].generation_id, std::optional<std::string>(generation));
    }
    // Translate does not bind and a refused binding does not count; the over-long and
    // helper-not-ready rows do bind first, which is why they must unbind once arming fails.
    const bool binds = c.mode == AssistantMode::dictate && !c.bind_error.has_value();
    const auto calls = neighbours();
    EXPECT_EQ(!calls.empty() && calls[0] == "bind " + generation, binds);
    if (binds && c.operation.empty()) {
      EXPECT_EQ(calls.back(), "unbind " + generation) << "tracking failed";
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.has(c.warning));
    }
    helper.ready = true;
  }
}

// Helper lines separate their fields with tabs, so an id holding a tab or a line break would
// change how a line is read. Such an id is kept out of the probe and tracking lines altogether,
// and the completion goes on without it.
TEST_F(Delivery, AGenerationIdWithAControlCharacter_ReachesNoHelperLine_AndTheTextIsStillInserted) {
  // The explicit length 4 covers g, e, n and the control byte. The last id holds U+0085, which is
  // two bytes in UTF-8, so looking only for single bytes below 0x20 would not find it.
  const std::string ids[] = {"gen\tx", "gen\nprobe_input_target\t1\t2", "gen\r", std::string("gen\x01", 4), "gen\x7f",
                             "gen\u0085"};
  int index = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(index);
    core_test::LogCapture log;
    const std::string trace = started_and_stopped();
    locked([&] { insertions.clear(); });
    auto input = completion(trace);
    input.generation_id = id;
    input.session_id = "sess-c" + std::to_string(++index);
    auto answered = complete(input);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_TRUE(correction_lines().empty());
    // No capability waiter is registered either, so nothing is left pending under the id.
    EXPECT_TRUE(helper.requested().empty());
    ASSERT_EQ(insertions.size(), 1u);
    EXPECT_EQ(insertions[0].generation_id, std::nullopt);
    EXPECT_TRUE(log.has("[text-input] generation id holds a control character; no probe or tracking lines traceId=" +
                        trace));
  }
}

TEST_F(Delivery, APreparedCapabilityReply_IsToldWithThePasteStart) {
  // The fake fills the waiter as soon as it is registered, so the reply is there before the paste
  // starts and the line carries 1 in place of 0.
  helper.capability_reply = "prepared";
  const std::string trace = started_and_stopped();
  ASSERT_TRUE(complete(completion(trace)).has_value());
  const auto lines = correction_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "correction_paste_starting\t1\tgen-1"), lines.end());
}

// The older completion still returns a value, but with both flags false and without notice,
// telemetry or completed event. Its binding and its pending helper request are undone, while the
// session now belongs to the newer dictation and must not be touched.
TEST_F(Delivery, ANewDictationDuringTheInsertion_SupersedesItQuietly) {
  const std::string trace = started_and_stopped();
  locked([&] {
    // Starts the new dictation from within the insertion, so the session has already changed hands
    // when the completion resumes.
    during_insertion = [this] { EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt); };
  });
  const auto notices_before = notices().size();
  auto answered = complete(completion(trace));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_FALSE(answered.value().auto_paste_succeeded);
  EXPECT_FALSE(answered.value().force_recorder_result);
  EXPECT_EQ(notices().size(), notices_before);
  EXPECT_TRUE(actions.empty()) << "no telemetry";
  EXPECT_TRUE(payloads_to("main", "dictation:completed").empty());
  EXPECT_EQ(neighbours(), (std::vector<std::string>{"bind gen-1", "unbind gen-1"}));
  EXPECT_EQ(helper.removed(), std::vector<std::string>{"gen-1"});
  // The paste start remains the last line: after being superseded the completion sends neither a
  // dispatched nor a cancel line.
  EXPECT_EQ(correction_lines().back(), "correction_paste_starting\t0\tgen-1");
  EXPECT_EQ(milestones, 0);
  EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::recording)
      << "the newer dictation keeps its status";
  EXPECT_TRUE(stored("sess-1").has_value()) << "the history was saved before the insertion";
}

}  // namespace
}  // namespace velmora::commands::testing
