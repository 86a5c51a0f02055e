// The login state commands through the command table, with recording
// neighbours: what a sign-in and a sign-out set off and in which order, the
// session status events, the login event report, and the shortcut pressed
// while nobody is signed in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "account/login_transitions.h"
#include "tests/account/account_fixture.h"

namespace velmora::account {
namespace {

using testing::AccountWorld;

// Invokes the login commands by name, as the main window would, and reads their effects from the
// recorder as an ordered list of step texts. Fields of failures make single neighbours fail or
// change what they report, so a test can see which steps still run afterwards. The stored login,
// the reply and the captured log are checked beside the steps. Later tests skip the command table
// and call the transitions directly with app_state() and account, where the interest lies in
// repeated or racing calls.
class LoginCommands : public ::testing::Test, public AccountWorld {
 protected:
  // Expects the command to have settled by the time invoke returns, so tests can read the record
  // at once. ok tells a reply from a rejection, and json carries the one or the other.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args = "{}") {
    auto record = core.shell.invoke("main", command, args);
    EXPECT_TRUE(record->settled);
    return record;
  }
  // rfind with position 0 can match only at the very start, which makes it a prefix test. Leaving
  // the payload out of the prefix counts an event whatever it carried.
  std::vector<std::string> steps_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& step : recorder.steps())
      if (step.rfind(prefix, 0) == 0) found.push_back(step);
    return found;
  }
};

TEST_F(LoginCommands, SetLoginState_StoresAPendingLoginAndRunsTheTransitionInOrder) {
  auto record = call("set_login_state", R"({"payload":{"method":"   ","account":"   ","pci":" p1 ","pc":"","tp":null}})");
  ASSERT_TRUE(record->ok) << record->json;
  const auto reply = nlohmann::json::parse(record->json);
  EXPECT_EQ(reply["loggedIn"], false);
  EXPECT_EQ(reply["method"], "   ");  // kept, blank or not
  // A blank account is dropped from the state, whereas the blank method above is kept. The empty
  // pc and the null tp are left out in the same way.
  EXPECT_FALSE(reply.contains("account"));
  EXPECT_EQ(reply["pci"], " p1 ");  // kept untrimmed
  EXPECT_FALSE(reply.contains("pc"));
  EXPECT_FALSE(reply.contains("tp"));
  // The time is given in UTC with a numeric offset, not with a Z.
  EXPECT_TRUE(reply["loggedInAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(local->data.login.pci, " p1 ");

  const std::vector<std::string> expected = {
      "emit:account:session-status-changed=\"restoring\"",
      "emit:account:login-state-changed=" + record->json,
      "outbox",
      "emit:settings:changed=",
      "emit:history:changed=[]",
      "spawn_helper",
      "sync_bindings",
      "tray",
      "wake_login_sync",
  };
  auto steps = recorder.steps();
  // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(steps.size(), expected.size());
  // Only the beginnings are compared, so an entry such as settings:changed can leave its payload
  // open.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].rfind(expected[i], 0), 0u) << steps[i];
  EXPECT_EQ(recorder.count("milestone"), 0);  // a pending login is not signed in

  // The same payload again is a real change: a new time of login.
  auto again = call("set_login_state", R"({"payload":["   ", "   ", " p1 "]})");
  // The list form fills the fields by position: method, account, pci. The two left off the end, pc
  // and tp, count as absent.
  ASSERT_TRUE(again->ok) << again->json;
  EXPECT_NE(nlohmann::json::parse(again->json)["loggedInAt"], reply["loggedInAt"]);
  EXPECT_EQ(steps_starting("emit:account:session-status-changed").size(), 1u);  // still restoring: no event
}

TEST_F(LoginCommands, AFailedCommitRejectsWithTheStoreErrorAndSetsNothingOff) {
  // Without its directory the store cannot be written, so the commit fails.
  std::filesystem::remove_all(local->path.parent_path());
  auto record = call("set_login_state", R"({"payload":{"method":"phone","account":"a"}})");
  EXPECT_FALSE(record->ok);
  // No step at all was recorded, so the commit comes before the transition. The login in memory is
  // unchanged too and does not run ahead of the file.
  EXPECT_TRUE(recorder.steps().empty());
  EXPECT_EQ(local->data.login, records::LoginState{});
}

TEST_F(LoginCommands, ClearLoginState_RunsEverySignOutStepEvenAfterFailures) {
  // Several neighbours fail within the same sign-out. The failures of the line, the layout and the
  // window are each logged, and none of them stops the steps after it or turns the reply into a
  // rejection.
  failures.onboarding = true;
  failures.send_line = "write failed";
  failures.layout = "no layout";
  failures.show_main = "主窗口尚未创建。";
  core_test::LogCapture log;
  ASSERT_TRUE(call("set_login_state", R"({"payload":{"method":"m","pc":"x"}})")->ok);
  // Marks where the steps of the sign-in end, so that they can be cut off before the comparison.
  const std::size_t before = recorder.steps().size();

  auto record = call("clear_login_state");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(record->json, R"({"loggedIn":false})");
  auto steps = recorder.steps();
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<std::string> sign_out = {
      "emit:account:session-status-changed=\"signedOut\"",
      "stop_captures",
      "take_session",
      "emit_to:recorder:recorder:status=\"idle\"",
      "emit_to:main:recorder:status=\"idle\"",
      "emit:ask:result=null",
      "line:capture_off",
      "close_login_windows",
      "clear_http_cache",
      "hide_auxiliary",
      "layout:off",
      "show_main",
      "emit:account:login-state-changed={\"loggedIn\":false}",
  };
  // The sign-out steps are only the first part of the list; whatever the transition does after the
  // login event is not compared. The check also keeps the iterators below within the list.
  ASSERT_GE(steps.size(), sign_out.size());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(sign_out.size())), sign_out);
  EXPECT_TRUE(log.has("[account][logout] failed to leave hotkey capture mode: write failed"));
  EXPECT_TRUE(log.has("[account][logout] failed to restore main window layout: no layout"));
  EXPECT_TRUE(log.has("[account][logout] failed to show login page: 主窗口尚未创建。"));
  EXPECT_EQ(guard().native_cookie_store().records().size(), 0u);

  // Already signed out: it succeeds again, with the clean-up, but no second status event.
  failures.helper_running = false;
  ASSERT_TRUE(call("clear_login_state")->ok);
  // Still the one event of the first sign-out: the status was signedOut already.
  EXPECT_EQ(steps_starting("emit:account:session-status-changed=\"signedOut\"").size(), 1u);
  EXPECT_EQ(recorder.count("line:capture_off"), 1);  // no running helper: no line
  // One from the sign-in and one from each of the two sign-outs: this event is sent even when the
  // login has not changed.
  EXPECT_EQ(steps_starting("emit:account:login-state-changed").size(), 3u);
}

TEST_F(LoginCommands, GetLoginStateGivesTheStoredCopy) {
  ASSERT_TRUE(call("set_login_state", R"({"payload":{"method":"m","account":"acc"}})")->ok);
  auto record = call("get_login_state");
  ASSERT_TRUE(record->ok);
  // The account set by the first command comes back through the second, so the reply is built from
  // the stored login.
  EXPECT_EQ(nlohmann::json::parse(record->json)["account"], "acc");
}

// Payloads may be objects or lists. An object is refused for a repeated field, a wrong type or a
// missing method. A list is refused when it is empty, because the first field is required, or when
// it is longer than the fields: six items for the five of a login, three for the two of an event.
TEST_F(LoginCommands, PayloadReadersRefuseWhatTheRecordsDoNotAccept) {
  struct Case {
    const char* command;
    const char* args;
    const char* reason;  // a part of the rejection
  } cases[] = {
      {"set_login_state", R"({"payload":{"method":"a","method":"b"}})", "duplicate field `method`"},
      {"set_login_state", R"({"payload":{"method":"a","pci":7}})", "invalid type"},
      {"set_login_state", R"({"payload":{"account":"a"}})", "missing field `method`"},
      {"set_login_state", R"({"payload":[]})", "struct LoginResultPayload with 5 elements"},
      {"set_login_state", R"({"payload":["a",null,null,null,null,null]})", "fewer elements in array"},
      {"set_login_state", R"({"payload":"a"})", "struct LoginResultPayload"},
      {"report_login_event", R"({"payload":{"key":"a","key":"b"}})", "duplicate field `key`"},
      {"report_login_event", R"({"payload":{"key":1}})", "invalid type"},
      {"report_login_event", R"({"payload":[]})", "struct LoginEventPayload with 2 elements"},
      {"report_login_event", R"({"payload":["a",1,2]})", "fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto record = call(c.command, c.args);
    EXPECT_FALSE(record->ok) << c.args;
    EXPECT_NE(record->json.find(c.reason), std::string::npos) << c.args << " -> " << record->json;
  }
  // Refused payloads stop at the reader, before any step of the transition.
  EXPECT_TRUE(recorder.steps().empty());
}

// A missing payload and a null one are both logged as {}. Keys come out sorted, and sensitive ones
// are masked by name at any depth, as with the pc inside the nested list. The line break in the
// last key is written as an escape, so one report cannot spread over two log lines.
TEST_F(LoginCommands, ReportLoginEvent_LogsSortedRedactedPayloadsUnderTheCommandsTarget) {
  core_test::LogCapture log;
  struct Case {
    const char* args;
    const char* line;
  } cases[] = {
      {R"({"payload":{"key":"plain"}})", "[velmora_lib::commands][INFO][userId=anonymous] [account][event] key=plain payload={}"},
      {R"({"payload":["nulled",null]})", "key=nulled payload={}"},
      {R"({"payload":{"key":"text","payload":"abc"}})", "key=text payload=\"abc\""},
      {R"({"payload":{"key":"[a b]","payload":{"b":1,"a":2}}})", "key=[a b] payload={\"a\":2,\"b\":1}"},
      {R"({"payload":{"key":"creds","payload":{"pc":"P","pci":"I","accessToken":"T","nested":[{"pc":"Q"}],"ok":"v"}}})",
       "key=creds payload={\"accessToken\":\"[redacted]\",\"nested\":[{\"pc\":\"[redacted]\"}],\"ok\":\"v\",\"pc\":\"[redacted]\",\"pci\":\"[redacted]\"}"},
      {R"({"payload":{"key":"line\nforged"}})", "key=line\\u000aforged payload={}"},
  };
  for (const auto& c : cases) {
    auto record = call("report_login_event", c.args);
    ASSERT_TRUE(record->ok) << c.args;
    EXPECT_EQ(record->json, "null");
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
  // 600 characters are cut to the first 500 and the marker is added after them.
  const std::string long_key(600, 'k');
  ASSERT_TRUE(call("report_login_event", R"({"payload":{"key":")" + long_key + R"("}})")->ok);
  EXPECT_TRUE(log.has("key=" + std::string(500, 'k') + "...[truncated] payload={}"));
  // The value of pc was the string P, which would show up in the log with its closing quote if it
  // had not been masked.
  EXPECT_FALSE(log.has("P\""));
}

TEST_F(LoginCommands, SessionStatusEventsOnlyOnAChange_SettledFollowsEveryReport) {
  emit_account_session_status(app_state(), *account, state::LoginSessionStatus::verified);
  // The same status again sends no event, but the session stays settled.
  emit_account_session_status(app_state(), *account, state::LoginSessionStatus::verified);
  EXPECT_TRUE(app_state().session_status_settled());
  EXPECT_EQ(steps_starting("emit:account:session-status-changed").size(), 1u);
  emit_account_session_status(app_state(), *account, state::LoginSessionStatus::restoring);
  // Going back to restoring takes the settled mark away again, and as a real change it sends the
  // second event.
  EXPECT_FALSE(app_state().session_status_settled());
  EXPECT_EQ(steps_starting("emit:account:session-status-changed").size(), 2u);
}

// The restore and the login sync can report the same new status at once: the one that comes
// second finds it recorded, whichever got to the check first.
TEST_F(LoginCommands, TwoRacingReportsOfOneNewStatusSendOneEvent) {
  // The second report runs into the same hook. The exchange clears the flag before the thread
  // starts, so the inner call returns at once and does not start yet another thread.
  bool first = true;
  after_status_check = [&] {
    if (!std::exchange(first, false)) return;
    std::thread second(
        [&] { emit_account_session_status(app_state(), *account, state::LoginSessionStatus::verified); });
    // Waiting here lets the second report finish completely while the first stands just after its
    // check. This works only if the hook is called without holding a lock that the second report
    // needs.
    second.join();
  };
  emit_account_session_status(app_state(), *account, state::LoginSessionStatus::verified);
  EXPECT_EQ(steps_starting("emit:account:session-status-changed"),
            std::vector<std::string>{"emit:account:session-status-changed=\"verified\""});
  EXPECT_EQ(app_state().session_status(), state::LoginSessionStatus::verified);
}

TEST_F(LoginCommands, ASignedInLoginRecordsTheFirstLoginMilestone) {
  records::LoginState login;
  login.logged_in = true;
  apply_login_state(app_state(), *account, login);
  // The counterpart of the pending login above, which leaves this count at 0.
  EXPECT_EQ(recorder.count("milestone"), 1);
}

TEST_F(LoginCommands, RequireLoginForHotkey_NoticeOnlyWithoutAView_OneTaskAtATime) {
  require_login_for_hotkey(app_state(), *account, records::AssistantMode::translate);
  EXPECT_EQ(recorder.steps(), (std::vector<std::string>{
                                  "mode:1", "tray", "notice:请先完成登录，登录后再次使用快捷键开始语音输入或翻译。",
                                  "show_main", "login_view_task"}));
  // An existing view suppresses the notice, so its count stays at 1. The failing show_main does
  // not stop the call.
  failures.login_view_exists = true;
  failures.show_main = "ignored";
  require_login_for_hotkey(app_state(), *account, records::AssistantMode::ask);
  // No second task, because login_prompt is still set from the first call. The view is not the
  // reason: it also exists in the last call, which does start a task once the flag is cleared.
  EXPECT_EQ(recorder.count("login_view_task"), 1);
  EXPECT_EQ(steps_starting("notice:").size(), 1u);
  account->login_prompt.store(false);  // the task ended
  require_login_for_hotkey(app_state(), *account, records::AssistantMode::dictate);
  EXPECT_EQ(recorder.count("login_view_task"), 2);
}

// A failed start skips the shortcut sync, hence 0 syncs in those rows; after a good start the sync
// is tried once and its own failure is logged. logged_in changes only the wording of the line.
TEST_F(LoginCommands, HelperStartAndSyncFailuresAreLoggedByLoginKind) {
  core_test::LogCapture log;
  struct Case {
    bool logged_in;
    std::optional<std::string> spawn, sync;
    const char* line;
    int syncs;
  } cases[] = {
      {true, "no exe", std::nullopt, "[account] failed to start native helper after login: no exe", 0},
      {true, std::nullopt, "pipe", "[account] failed to sync shortcuts after login: pipe", 1},
      {false, "no exe2", std::nullopt, "[account] failed to keep login shortcuts available: no exe2", 0},
      {false, std::nullopt, "pipe2", "[account] failed to keep login shortcuts available: pipe2", 1},
  };
  for (const auto& c : cases) {
    // The recorder keeps counting over all rows, so each row compares the difference.
    const int syncs_before = recorder.count("sync_bindings");
    failures.spawn = c.spawn;
    failures.sync = c.sync;
    ensure_native_helper_after_login(*account, c.logged_in);
    EXPECT_TRUE(log.has(c.line)) << c.line;
    EXPECT_EQ(recorder.count("sync_bindings") - syncs_before, c.syncs) << c.line;
  }
  // Without a registered helper the call returns with nothing recorded, neither a start nor a
  // sync.
  failures.helper_registered = false;
  const std::size_t before = recorder.steps().size();
  ensure_native_helper_after_login(*account, true);
  EXPECT_EQ(recorder.steps().size(), before);
}

}  // namespace
}  // namespace velmora::account
