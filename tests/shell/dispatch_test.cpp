/*
 * Follows a call from a page through the shell to its settled record, on the headless backend with
 * two windows, main and recorder. Commands of the program go to the handler set by on_invoke,
 * while the app information and event commands used here are answered by the shell with no handler
 * set. Each call must settle exactly once, with either a JSON value or an error text. Emits are
 * checked through the list of events the shell recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "shell/headless_shell.h"

namespace {

using nlohmann::json;
using namespace velmora::shell;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowDescription main;
    main.label = "main";
    main.url = "index.html";
    ASSERT_TRUE(shell.create_window(main).has_value());
    WindowDescription recorder = main;
    recorder.label = "recorder";
    ASSERT_TRUE(shell.create_window(recorder).has_value());
  }

  // Errors are stored as JSON strings, so the text is parsed before it is compared. The
  // expectations here don't stop the test, and the parse runs even after one has failed.
  std::string error_text(const CallRecord& record) {
    EXPECT_TRUE(record.settled);
    EXPECT_FALSE(record.ok);
    return json::parse(record.json).get<std::string>();
  }

  HeadlessShell shell;
};

TEST_F(Dispatch, RejectsUnknownCommands_WithTheirName) {
  // Returning false tells the shell that the handler does not know the command, which produces the
  // rejection. The comparison is exact, so a different case or a trailing space is enough to miss,
  // and an empty name leaves nothing after the colon.
  shell.on_invoke([](Invocation& call) { return call.command == "get_settings"; });
  for (const char* name : {"Get_settings", "get_settings ", "get_setting", "", "no_such_command"}) {
    SCOPED_TRACE(name);
    auto record = shell.invoke("main", name);
    EXPECT_EQ(error_text(*record), std::string("unknown command: ") + name);
    EXPECT_EQ(record->settle_count, 1);
  }
}

TEST_F(Dispatch, SettlesExactlyOnce_WhateverTheHandlerDoes) {
  shell.on_invoke([](Invocation& call) {
    // The exception must not escape invoke: its text becomes part of the rejection the page
    // receives.
    if (call.command == "throws") throw std::runtime_error("disk on fire");
    if (call.command == "drops") return true;  // the reply goes away unsettled
    // The first settlement wins: the value stays "1", and neither the second value nor the late
    // rejection is counted.
    if (call.command == "twice") {
      call.reply.resolve("1");
      call.reply.resolve("2");
      call.reply.reject("3");
    }
    return true;
  });

  auto thrown = shell.invoke("main", "throws");
  EXPECT_EQ(error_text(*thrown), "command throws failed: disk on fire");

  auto dropped = shell.invoke("main", "drops");
  EXPECT_EQ(error_text(*dropped), "command drops ended without a reply");
  EXPECT_EQ(dropped->settle_count, 1);

  auto twice = shell.invoke("main", "twice");
  EXPECT_TRUE(twice->ok);
  EXPECT_EQ(twice->json, "1");
  EXPECT_EQ(twice->settle_count, 1);
}

TEST_F(Dispatch, AcceptsAReplySettledLaterOnAnotherThread) {
  std::thread worker;
  shell.on_invoke([&worker](Invocation& call) {
    // The thread holds its own copy of the reply, so the call is still open when the handler
    // returns and is not rejected as ended without a reply.
    worker = std::thread([reply = call.reply]() mutable { reply.resolve(R"({"done":true})"); });
    return true;
  });
  auto record = shell.invoke("recorder", "slow");
  // The record may be read only after the join, as the worker can still be settling it until then.
  worker.join();
  EXPECT_TRUE(record->ok);
  EXPECT_EQ(json::parse(record->json)["done"], true);
  EXPECT_EQ(record->settle_count, 1);
}

TEST_F(Dispatch, AnswersAppInformationItself) {
  struct Case {
    const char* command;
    const char* answer;
  };
  for (const Case& c : {Case{"plugin:app|name", "OrvaneVelmora"}, Case{"plugin:app|version", "1.1.0"},
                        Case{"plugin:app|identifier", "com.velmora"}}) {
    SCOPED_TRACE(c.command);
    auto record = shell.invoke("main", c.command);
    ASSERT_TRUE(record->ok);
    EXPECT_EQ(json::parse(record->json), c.answer);
  }
}

TEST_F(Dispatch, RoutesPageEmitsToOneWindowOrAll) {
  auto to_one = shell.invoke("main", "plugin:event|emit_to",
                             R"({"target":"recorder","event":"history-retry:sync","payload":{"n":1}})");
  ASSERT_TRUE(to_one->ok) << to_one->json;
  auto to_all = shell.invoke("recorder", "plugin:event|emit", R"({"event":"ping"})");
  ASSERT_TRUE(to_all->ok) << to_all->json;

  auto events = shell.emitted();
  // One event from the targeted emit plus one for each of the two windows from the broadcast gives
  // 3.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].label, "recorder");
  EXPECT_EQ(events[0].event, "history-retry:sync");
  EXPECT_EQ(json::parse(events[0].payload_json), json::parse(R"({"n":1})"));
  EXPECT_EQ(shell.emitted_to("main").size(), 1u);
  // The broadcast named no payload, and the window receives null in its place.
  EXPECT_EQ(shell.emitted_to("main")[0].payload_json, "null");
}

TEST_F(Dispatch, RejectsBadEmits_WithAClearMessage) {
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  // A missing argument and one of the wrong type give the same kind of message, and so do an array
  // and text that is not JSON.
  for (const Case& c : {
           Case{"plugin:event|emit_to", R"({"target":"gone","event":"x"})", "no window labelled gone"},
           Case{"plugin:event|emit_to", R"({"event":"x"})", "plugin:event|emit_to: missing string argument target"},
           Case{"plugin:event|emit", R"({"event":5})", "plugin:event|emit: missing string argument event"},
           Case{"plugin:event|emit", "[1]", "plugin:event|emit: arguments must be a JSON object"},
           Case{"plugin:event|emit", "{not json", "plugin:event|emit: arguments must be a JSON object"},
       }) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_text(*shell.invoke("main", c.command, c.args)), c.message);
  }
  // A rejected emit must leave no event behind, not even for some of the windows.
  EXPECT_TRUE(shell.emitted().empty());
}

}  // namespace
