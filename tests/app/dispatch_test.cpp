/*
 * Checks how a page's call gets from a command name and JSON text to a body, and back to a single
 * settled reply. Sync commands settle before invoke() returns and are read at once; task commands
 * settle on the runtime's workers, so the tests run the main-thread queue and poll the record
 * under the shell's lock. Where a test registers no state, accepted arguments still end in a
 * refusal, and its wording tells how far the call got.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app_exit/app_exit.h"
#include "tests/support/core_test_support.h"
#include "app/commands.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;
using core_test::wait_until;
using shell::CallRecord;

// Starts with two windows and no managed state. A test that needs the stored state calls
// register_state() itself; store stays null until then.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.add_window("recorder");
  }

  // The raw pointer is taken before ownership moves to the managed state. Through it a test can
  // change what the store answers between calls, for as long as core.app keeps that state.
  void register_state() {
    auto owned = std::make_unique<FakeStore>();
    store = owned.get();
    core.app.manage(state::new_app_state(std::move(owned)));
  }

  std::shared_ptr<CallRecord> call(const std::string& command, const std::string& args = "{}") {
    return core.shell.invoke("main", command, args);
  }
  // The message of a sync call that must be refused.
  std::string refusal(const std::string& command, const std::string& args) {
    // Fits sync commands that reject with a plain JSON string: an error object would make
    // get<std::string>() throw. An unsettled record yields an empty message, so its text is not
    // parsed.
    auto record = call(command, args);
    EXPECT_TRUE(record->settled);
    EXPECT_FALSE(record->ok);
    return record->settled ? nlohmann::json::parse(record->json).get<std::string>() : std::string();
  }
  // The outcome of each call's arguments: refused with a message that starts
  // with `error`, or (empty error) passed on to the body or its state check.
  struct ArgumentCase {
    const char* command;
    const char* args;
    const char* error;
  };
  // rfind(text, 0) == 0 tests for a prefix. An entry with an empty error still expects a refusal,
  // such as the one for missing state, so a test that registers state first could see the call
  // succeed and refusal() fail.
  void expect_argument_outcomes(const std::vector<ArgumentCase>& cases) {
    for (const auto& entry : cases) {
      SCOPED_TRACE(std::string(entry.command) + " " + entry.args);
      const std::string message = refusal(entry.command, entry.args);
      if (*entry.error == '\0') {
        EXPECT_NE(message.rfind("invalid args `", 0), 0u) << message;
      } else {
        EXPECT_EQ(message.rfind(entry.error, 0), 0u) << message;
      }
    }
  }
  // Task commands settle on the runtime; window work they post runs on the
  // shell's main thread, which the waiting test thread plays.
  // The record is read under the shell's lock, as the runtime's threads fill it under it.
  bool wait_settled(const std::shared_ptr<CallRecord>& record) {
    // Each poll runs the queued window work first; a task waiting for that work could not settle
    // while this thread merely slept.
    return wait_until([&] {
      core.shell.run_pending();
      return core.shell.outcome(*record).settled;
    });
  }
  CallRecord settled(const std::string& command, const std::string& args = "{}") {
    auto record = call(command, args);
    EXPECT_TRUE(wait_settled(record)) << command << " never settled";
    return core.shell.outcome(*record);
  }

  CoreApp core;
  FakeStore* store = nullptr;
};

TEST_F(Dispatch, LeavesUnknownNamesToTheShell_WhichRejectsThem) {
  for (const char* name : {"Get_settings", "get_settings ", "get_setting"}) {
    auto record = call(name);
    ASSERT_TRUE(record->settled) << name;
    EXPECT_FALSE(record->ok);
    EXPECT_EQ(record->json, shell::json_quote(std::string("unknown command: ") + name));
  }
}

// Unknown keys in the payload are ignored. The store is changed between the calls, so the answers
// true and then false show that each call reads it afresh.
TEST_F(Dispatch, AnswersGetSettingsWithTheStoredSettings_WhateverElseThePayloadHolds) {
  register_state();
  store->settings_text = std::string(R"({"theme":"dark","uiLanguage":"en"})");
  auto record = call("get_settings", R"({"unknown":1,"more":{"deep":[1,2]}})");
  ASSERT_TRUE(record->settled);  // sync: settled before invoke returned
  EXPECT_TRUE(record->ok);
  EXPECT_EQ(record->json, R"({"theme":"dark","uiLanguage":"en"})");

  store->legacy = true;
  EXPECT_EQ(call("is_legacy_installation")->json, "true");
  store->legacy = false;
  EXPECT_EQ(call("is_legacy_installation")->json, "false");
}

// State is registered, so missing state cannot be the cause of a refusal. get_settings reads no
// parameter and its message names the command alone; set_dictation_context names text as well. Two
// objects in a row, {}{}, are refused too.
TEST_F(Dispatch, RefusesArgumentsThatAreNoJsonObject_EvenWhereTheCommandReadsNone) {
  register_state();
  for (const char* args : {"not json", R"({"a":1)", "", "[]", R"("text")", "{}{}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(refusal("get_settings", args), "invalid args for command `get_settings`: the arguments are not a JSON object");
    EXPECT_EQ(refusal("set_dictation_context", args),
              "invalid args `text` for command `set_dictation_context`: the arguments are not a JSON object");
  }
}

TEST_F(Dispatch, RejectsACommandWhoseStateIsNotRegisteredYet_NamingCommandAndParameter) {
  auto record = call("get_settings");
  ASSERT_TRUE(record->settled);
  EXPECT_FALSE(record->ok);
  const std::string message = nlohmann::json::parse(record->json);
  EXPECT_NE(message.find("get_settings"), std::string::npos) << message;
  EXPECT_NE(message.find("`state`"), std::string::npos) << message;
}

TEST_F(Dispatch, ReadsArgumentsBeforeTheOwnersBodyRuns) {
  struct Case {
    const char* command;
    const char* args;
    bool reaches_body;
  };
  // The id must be a whole number of zero or more, and 3.0 does not count as one. 65536 is one
  // more than 16 unsigned bits hold. A retention of null is accepted like a missing one, but
  // keepHistory may not be left out.
  const std::vector<Case> cases = {
      {"dismiss_island_notice", R"({"id":3})", true},
      {"dismiss_island_notice", R"({"id":3.0})", false},
      {"dismiss_island_notice", R"({"id":-1})", false},
      {"dismiss_island_notice", R"({"id":"3"})", false},
      {"set_history_retention", R"({"keepHistory":true,"expectedLogin":{"loggedIn":false}})", true},
      {"set_history_retention", R"({"keepHistory":true,"historyRetentionDays":null,"expectedLogin":{"loggedIn":false}})", true},
      {"set_history_retention", R"({"keepHistory":true,"historyRetentionDays":65536,"expectedLogin":{"loggedIn":false}})", false},
      {"set_history_retention", R"({"keepHistory":true,"historyRetentionDays":-1,"expectedLogin":{"loggedIn":false}})", false},
      {"set_history_retention", R"({"historyRetentionDays":7,"expectedLogin":{"loggedIn":false}})", false},
      {"finish_dictation", R"({})", true},
      {"finish_dictation", R"({"traceId":null,"preservePasteRecovery":true})", true},
      {"finish_dictation", R"({"preservePasteRecovery":"yes"})", false},
      {"dismiss_island_notice", R"(not json)", false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(entry.command) + " " + entry.args);
    const std::string message = refusal(entry.command, entry.args);
    // Past the arguments a call meets its body or the missing-state refusal;
    // before them, only the argument error.
    const bool argument_error = message.rfind("invalid args `", 0) == 0;
    EXPECT_EQ(!argument_error, entry.reaches_body) << message;
  }
}

// A duplicate counts where the command reads it. In the third case the nested map is refused for
// its type, not for its repeated key; in the last, the duplicate lies in an argument the command
// does not read, so the call goes on.
TEST_F(Dispatch, AKeyGivenTwice_IsAnArgumentErrorForTheArgumentOrTheRecordItLiesIn) {
  expect_argument_outcomes({
      {"dismiss_island_notice", R"({"id":3,"id":4})",
       "invalid args `id` for command `dismiss_island_notice`: duplicate field `id`"},
      {"set_history_retention", R"({"keepHistory":true,"expectedLogin":{"loggedIn":false,"loggedIn":false}})",
       "invalid args `expectedLogin` for command `set_history_retention`: duplicate field `loggedIn`"},
      {"set_history_retention",
       R"({"keepHistory":true,"expectedLogin":{"loggedIn":false,"nickname":{"a":1,"a":2}}})",
       "invalid args `expectedLogin` for command `set_history_retention`: invalid type: map"},
      {"set_history_retention", R"({"keepHistory":true,"other":{"a":1,"a":2},"expectedLogin":{"loggedIn":false}})",
       ""},
  });
}

TEST_F(Dispatch, DecidesEveryDuplicateByItsRecord_AndNamesTheFieldAndThePositionAtFault) {
  expect_argument_outcomes({
      // A duplicate in an argument no row reads comes first and hides nothing.
      {"set_history_retention",
       R"({"keepHistory":true,"other":{"a":1,"a":2},"expectedLogin":{"loggedIn":false,"loggedIn":true}})",
       "invalid args `expectedLogin` for command `set_history_retention`: duplicate field `loggedIn`"},
      {"set_settings", R"({"settings":{"theme":"dark"},"settings":{"theme":"light"}})",
       "invalid args `settings` for command `set_settings`: duplicate field `settings`"},
      {"set_settings", R"({"settings":{"theme":5}})",
       "invalid args `settings` for command `set_settings`: invalid type: integer `5`, expected a string in field "
       "`theme` of struct DictationSettings"},
      {"set_settings", R"({"settings":{"theme":"dark","theme":"light"}})",
       "invalid args `settings` for command `set_settings`: duplicate field `theme`"},
      {"get_history_item", R"({"id":"h","expectedLogin":{"loggedIn":"no"}})",
       "invalid args `expectedLogin` for command `get_history_item`: invalid type: string \"no\", expected a "
       "boolean in field `loggedIn` of struct LoginState"},
      // The dictation inputs keep the last of a key given twice; their array
      // form names the first position it lacks.
      {"record_realtime_failure",
       R"({"input":{"mode":"ask","mode":"dictate","code":"C","message":"M","retryable":false}})", ""},
      {"record_realtime_failure", R"({"input":[]})",
       "invalid args `input` for command `record_realtime_failure`: invalid length 1, expected struct "
       "RealtimeFailureInput with 15 elements"},
  });
  // Polled through settled(), as a task command has not settled when invoke() returns. Six
  // elements are given and the message says 8: the number is the position found lacking, not the
  // count received.
  auto completion = settled("complete_realtime_dictation", R"({"input":[false,null,null,"ask","t","r"]})");
  EXPECT_EQ(nlohmann::json::parse(completion.json).get<std::string>(),
            "invalid args `input` for command `complete_realtime_dictation`: invalid length 8, expected struct "
            "RealtimeCompletionInput with 16 elements");
}

TEST_F(Dispatch, RejectsACommandOfAModuleNotBuilt_InThatCommandsOwnErrorForm) {
  // Has to be complete enough to be read, or the answer would be an argument error instead of the
  // error object. The two objects differ in form: the service error carries a traceId, the retry
  // error does not.
  const std::string signed_params =
      R"({"product":"","appVersion":"","client":"","mid":"","vendor":"","screen":"","model":"","imei":"",)"
      R"("network":"","keyfrom":"","abtest":"","vmuuid":"","keyid":"","mysticTime":0,"sign":"","pointParam":""})";
  auto service = settled("delete_hot_word", R"({"signedParams":)" + signed_params + R"(,"hotWordId":"h"})");
  EXPECT_FALSE(service.ok);
  EXPECT_EQ(service.json,
            R"({"status":501,"code":"COMMAND_NOT_AVAILABLE","message":"delete_hot_word is not available in this build",)"
            R"("retryable":false,"traceId":""})");
  // The retry run needs the account module's login cookies, which this
  // build does not have yet.
  auto retry = settled("retry_failed_history", R"({"historyId":"h","signedParams":)" + signed_params + "}");
  EXPECT_EQ(retry.json,
            R"({"status":501,"code":"COMMAND_NOT_AVAILABLE","message":"retry_failed_history is not available )"
            R"(in this build","retryable":false})");
}

TEST_F(Dispatch, ReadsTheArgumentsOfATaskInTheTask_AfterTheHandlerHasReturned) {
  // Hold the runtime's two workers, so the task cannot start before we look.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Both workers wait on the shared future, so the queued task has no thread to run on until the
  // gate opens. Otherwise a quick task could settle before the check below and fail the test by
  // chance.
  for (int worker = 0; worker < 2; ++worker) core.runtime.spawn([opened] { opened.wait(); });

  auto record = call("list_history_page", R"({"query":"not a query","expectedLogin":{"loggedIn":false}})");
  EXPECT_FALSE(core.shell.outcome(*record).settled) << "a task command must not read its arguments inside the handler";
  gate.set_value();
  ASSERT_TRUE(wait_settled(record));
  const CallRecord outcome = core.shell.outcome(*record);
  EXPECT_FALSE(outcome.ok);
  const std::string message = nlohmann::json::parse(outcome.json);
  EXPECT_EQ(message.rfind("invalid args `query` for command `list_history_page`", 0), 0u) << message;
}

// Walks the table, so a newly added command is covered without an edit here. [] is no JSON object
// and serves as the bad arguments; {} gets past the reading where no argument is required.
TEST_F(Dispatch, SettlesEveryCommandExactlyOnce_WithGoodAndWithBadArguments) {
  register_state();
  core.app.manage(std::make_shared<app_exit::AppExitState>());
  for (const auto& row : app::command_table()) {
    if (row.name == "restart_app") continue;  // would end the shell
    for (const char* args : {"{}", "[]"}) {
      SCOPED_TRACE(std::string(row.name) + " " + args);
      auto record = call(std::string(row.name), args);
      ASSERT_TRUE(wait_settled(record)) << row.name << " never settled";
      // Gives a second settlement from another thread a moment to arrive before the count is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(core.shell.outcome(*record).settle_count, 1);
    }
  }
}

// Drives a CommandCall by hand, with a callback that counts settlements. resolve() settles and
// returns true; not_built() and the later reject() come too late, so the count stays 1 and the
// first JSON text stands.
TEST_F(Dispatch, KeepsTheFirstSettlementOfAReply_AndIgnoresASecond) {
  auto record = std::make_shared<CallRecord>();
  shell::Reply reply("get_weekly_usage", [record](bool ok, const std::string& json) {
    ++record->settle_count;
    record->ok = ok;
    record->json = json;
  });
  app::CommandCall command{&core.app, app::find_command("get_weekly_usage"), "main", reply};
  EXPECT_TRUE(command.resolve("{\"first\":true}"));
  app::not_built(command);
  EXPECT_FALSE(command.reject("\"second\""));
  EXPECT_EQ(record->settle_count, 1);
  EXPECT_TRUE(record->ok);
  EXPECT_EQ(record->json, "{\"first\":true}");
}

// Both windows from SetUp have an acknowledgement to give. The command gets just the request id
// and takes the label from its caller, so invoking it from recorder uses up that window's turn: a
// second one returns false, while main's still returns true.
TEST_F(Dispatch, AcknowledgesAnExitForTheCallingWindow) {
  auto& exit_state = core.app.manage(std::make_shared<app_exit::AppExitState>());
  auto request = exit_state.begin([] {});
  ASSERT_TRUE(request.has_value());
  auto record = core.shell.invoke("recorder", "acknowledge_app_exit",
                                  "{\"requestId\":" + shell::json_quote(request->request_id) + "}");
  EXPECT_TRUE(record->ok);
  EXPECT_EQ(record->json, "null");
  // The label comes from the call's origin: "recorder" is no longer pending.
  EXPECT_FALSE(exit_state.acknowledge("recorder", request->request_id));
  EXPECT_TRUE(exit_state.acknowledge("main", request->request_id));
}

}  // namespace
