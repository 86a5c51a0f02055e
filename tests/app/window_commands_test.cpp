/*
 * Sends window commands through the shell's invoke handler under a chosen window label, and checks
 * the settled reply and, for the settings window, its visibility. The fixture builds an app over a
 * fake store, creates three windows and puts a recorder session into the recording state. Each
 * test then passes a caller label, a command name and JSON arguments to `call`, so argument
 * parsing and the caller check run as part of the command.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "state/app_state.h"
#include "tests/support/core_test_support.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() {
    // The placement is looked up by label alone, not through `core`, so it is cleared on both
    // sides of a test to keep one test from affecting another.
    windows::forget_overlay_placement("recorder");
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.app.manage(state::new_app_state(std::make_unique<core_test::FakeStore>()));
    // There is no window for the hot word toast here, and the last test depends on that. The check
    // is EXPECT because ASSERT returns from its function and cannot be used in a constructor.
    for (const char* label : {"main", "settings", "recorder"}) {
      EXPECT_TRUE(core.shell.create_window(windows::window_description(label)).has_value());
    }
    core.shell.run_pending();
    // The tip test relies on this id: "t1" names the current session, "t0" another one.
    core.app.manage(std::make_shared<windows::RecorderSession>()).with([](auto& fields) {
      fields.trace_id = "t1";
      fields.recorder_status = records::RecorderStatus::recording;
    });
  }
  ~WindowCommands() override { windows::forget_overlay_placement("recorder"); }

  // The settled reply: ok and its JSON (a rejection's message as text).
  std::pair<bool, std::string> call(const std::string& label, const std::string& command, const std::string& args) {
    return core.call(label, command, args);
  }

  core_test::CoreApp core;
};

TEST_F(WindowCommands, TheTipCommandReadsItsFrameAsAnObjectOrAPair_AndRefusesOtherForms) {
  // The frame and the session id may each be left out. A foreign session id is not an error: the
  // call succeeds and answers false.
  const std::pair<const char*, const char*> accepted[] = {
      {R"({"visible":true,"transient":true,"frame":{"width":400,"height":250}})", "true"},
      {R"({"visible":true,"transient":true,"frame":[100,1000],"sessionId":"t1"})", "true"},
      {R"({"visible":true,"transient":true,"sessionId":"t0"})", "false"},
  };
  for (const auto& [args, answer] : accepted) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("recorder", "set_recorder_shortcut_tip_visible", args), (std::pair<bool, std::string>{true, answer}));
  }
  // An array of three numbers, a string, and a missing `visible` are each rejected.
  for (const char* args : {R"({"visible":true,"transient":true,"frame":[1,2,3]})",
                           R"({"visible":true,"transient":true,"frame":"400x250"})",
                           R"({"transient":true})"}) {
    SCOPED_TRACE(args);
    const auto [ok, message] = call("recorder", "set_recorder_shortcut_tip_visible", args);
    EXPECT_FALSE(ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("invalid args `", 0), 0u) << message;
  }
}

TEST_F(WindowCommands, ABooleanArgumentIsRequired_AndTheCommandLayerSaysWhich) {
  for (const auto& [command, key] : {std::pair{"set_hot_word_toast_visible", "visible"},
                                     std::pair{"set_recorder_cursor_passthrough", "ignore"},
                                     std::pair{"set_recorder_duration_warning_visible", "visible"}}) {
    SCOPED_TRACE(command);
    const auto [ok, message] = call("recorder", command, "{}");
    EXPECT_FALSE(ok);
    // For the second pair the message must start with "invalid args `ignore` for command
    // `set_recorder_cursor_passthrough`".
    EXPECT_EQ(message.rfind(std::string("invalid args `") + key + "` for command `" + command + "`", 0), 0u)
        << message;
  }
}

TEST_F(WindowCommands, OnlyTheSettingsPageHidesTheSettingsWindow) {
  ASSERT_TRUE(call("main", "open_settings_window", R"({"tab":"about"})").first);
  EXPECT_TRUE(core.shell.window("settings")->visible);
  // The refusal depends on the caller's label: the same command with the same arguments succeeds
  // from "settings" below, where "null" is the JSON of an empty result.
  EXPECT_EQ(call("recorder", "hide_settings_window", "{}"),
            (std::pair<bool, std::string>{false, "只有设置窗口可以隐藏自身。"}));
  EXPECT_TRUE(core.shell.window("settings")->visible);
  EXPECT_EQ(call("settings", "hide_settings_window", "{}"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_FALSE(core.shell.window("settings")->visible);
}

TEST_F(WindowCommands, TheHotWordToastWithoutItsWindowIsAnError) {
  EXPECT_EQ(call("recorder", "set_hot_word_toast_visible", R"({"visible":true})"),
            (std::pair<bool, std::string>{false, "热词弹窗尚未创建。"}));
  EXPECT_EQ(call("main", "main_renderer_ready", "{}"), (std::pair<bool, std::string>{true, "null"}));
}

}  // namespace
