// The shell's own window operations as a page calls them, on the headless
// backend: each acts on the calling window, answers in the page's JSON form,
// and goes through the access decision first.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "shell/headless_shell.h"

namespace {

using nlohmann::json;
using namespace velmora::shell;

WindowDescription window_named(const std::string& label) {
  WindowDescription description;
  description.label = label;
  description.url = "index.html";
  description.size = {880, 600};
  description.visible = true;
  return description;
}

class BuiltInOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(window_named("main")).has_value());
    auto toast = window_named("hot-word-toast");
    toast.maximizable = false;
    ASSERT_TRUE(shell.create_window(toast).has_value());
    shell.run_pending();
  }

  json answer(const std::string& label, const std::string& command, const std::string& args = "{}") {
    auto record = shell.invoke(label, command, args);
    EXPECT_TRUE(record->settled);
    EXPECT_TRUE(record->ok) << command << ": " << record->json;
    return json::parse(record->json);
  }

  std::string refusal(const std::string& label, const std::string& command, const std::string& args = "{}",
                      PageOrigin origin = PageOrigin::own) {
    auto record = shell.invoke(label, command, args, origin);
    EXPECT_TRUE(record->settled);
    EXPECT_FALSE(record->ok) << command;
    return json::parse(record->json).get<std::string>();
  }

  HeadlessShell shell;
};

TEST_F(BuiltInOperations, MinimiseAndToggleMaximise_ChangeTheCallersWindowOnly) {
  EXPECT_EQ(answer("main", "plugin:window|is_maximized"), false);
  EXPECT_EQ(answer("main", "plugin:window|toggle_maximize"), nullptr);
  EXPECT_EQ(answer("main", "plugin:window|is_maximized"), true);
  EXPECT_FALSE(shell.window("hot-word-toast")->maximized);

  // The new size arrives afterwards, and the page hears of it.
  shell.run_pending();
  auto notes = shell.page_notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].label, "main");
  EXPECT_EQ(notes[0].event, kPageResizedEvent);
  EXPECT_EQ(json::parse(notes[0].payload_json), json::parse(R"({"width":1920,"height":1040})"));

  EXPECT_EQ(answer("main", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(answer("main", "plugin:window|is_maximized"), false);

  // A window that cannot be maximised says so and stays as it is.
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|is_maximizable"), false);
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|toggle_maximize"), nullptr);
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|is_maximized"), false);

  EXPECT_EQ(answer("main", "plugin:window|minimize"), nullptr);
  EXPECT_EQ(answer("main", "plugin:window|is_minimized"), true);
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|is_minimized"), false);
}

TEST_F(BuiltInOperations, CloseIsACloseRequest_ThatTheProgramMayTurnIntoAHide) {
  shell.on_window_event([this](const WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested && event.label == "main") {
      event.close->prevent();
      (void)shell.hide("main");
    }
  });
  EXPECT_EQ(answer("main", "plugin:window|close"), nullptr);
  ASSERT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.window("main")->visible);

  EXPECT_EQ(answer("hot-word-toast", "plugin:window|close"), nullptr);
  EXPECT_FALSE(shell.has_window("hot-word-toast"));
}

TEST_F(BuiltInOperations, ReadWindowAndScreenState_InThePagesForm) {
  shell.set_cursor_position({2000, 15});
  Monitor left;
  left.name = "left";
  left.size = {1920, 1080};
  left.work_area_size = {1920, 1040};
  left.primary = true;
  Monitor right = left;
  right.name = "right";
  right.position = {1920, 0};
  right.scale_factor = 2;
  right.primary = false;
  shell.set_monitors({left, right});

  EXPECT_EQ(answer("main", "plugin:window|cursor_position"), json::parse(R"({"x":2000,"y":15})"));
  EXPECT_EQ(answer("main", "plugin:window|scale_factor"), 1.0);
  EXPECT_EQ(answer("main", "plugin:window|outer_position"), json::parse(R"({"x":0,"y":0})"));
  EXPECT_EQ(answer("main", "plugin:window|inner_size"), json::parse(R"({"width":880,"height":600})"));
  EXPECT_EQ(answer("main", "plugin:window|is_visible"), true);
  EXPECT_EQ(answer("main", "plugin:window|theme"), nullptr);

  auto monitors = answer("main", "plugin:window|available_monitors");
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1], json::parse(R"({"name":"right","position":{"x":1920,"y":0},"size":{"width":1920,"height":1080},
      "workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scaleFactor":2.0})"));
  EXPECT_EQ(answer("main", "plugin:window|primary_monitor")["name"], "left");
  EXPECT_EQ(answer("main", "plugin:window|current_monitor")["name"], "left");
  EXPECT_EQ(answer("main", "plugin:window|monitor_from_point", R"({"x":2500,"y":10})")["name"], "right");
  EXPECT_EQ(answer("main", "plugin:window|monitor_from_point", R"({"x":-5,"y":10})"), nullptr);
  EXPECT_EQ(answer("main", "plugin:window|get_all_windows"), json::parse(R"(["hot-word-toast","main"])"));
}

TEST_F(BuiltInOperations, PassThroughAndDrag_AreRecordedOnTheCallersWindow) {
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|set_ignore_cursor_events", R"({"value":true})"), nullptr);
  EXPECT_TRUE(shell.window("hot-word-toast")->ignores_cursor_events);
  EXPECT_FALSE(shell.window("main")->ignores_cursor_events);
  EXPECT_EQ(answer("hot-word-toast", "plugin:window|set_ignore_cursor_events", R"({"value":false})"), nullptr);
  EXPECT_FALSE(shell.window("hot-word-toast")->ignores_cursor_events);

  EXPECT_EQ(answer("main", "plugin:window|start_dragging"), nullptr);
  EXPECT_EQ(shell.window("main")->drags_started, 1);
}

TEST_F(BuiltInOperations, RefuseMalformedCalls_AndCallsAboutAnotherWindow) {
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  for (const Case& c : {
           Case{"plugin:window|set_ignore_cursor_events", "{}",
                "plugin:window|set_ignore_cursor_events: missing boolean argument value"},
           Case{"plugin:window|set_ignore_cursor_events", R"({"value":"yes"})",
                "plugin:window|set_ignore_cursor_events: missing boolean argument value"},
           Case{"plugin:window|monitor_from_point", R"({"x":1})",
                "plugin:window|monitor_from_point: missing numeric arguments x and y"},
           Case{"plugin:window|minimize", R"({"label":"hot-word-toast"})",
                "plugin:window|minimize: window operations act on the calling window only"},
           Case{"plugin:window|minimize", R"({"label":7})",
                "plugin:window|minimize: window operations act on the calling window only"},
           Case{"plugin:window|minimize", "[]", "plugin:window|minimize: arguments must be a JSON object"},
           // Even the commands that read no argument refuse a call that is no JSON object.
           Case{"plugin:app|version", "not json", "plugin:app|version: arguments must be a JSON object"},
           Case{"plugin:app|name", R"({"data":"x")", "plugin:app|name: arguments must be a JSON object"},
           Case{"plugin:app|identifier", "", "plugin:app|identifier: arguments must be a JSON object"},
           Case{"plugin:event|emit", R"({"event":"e"}{})", "plugin:event|emit: arguments must be a JSON object"},
           Case{"plugin:menu|new", "{}", "plugin:menu|new is not available in this shell"},
           Case{"plugin:window|show", "{}", "plugin:window|show is not available in this shell"},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(refusal("main", c.command, c.args), c.message);
  }
  EXPECT_FALSE(shell.window("hot-word-toast")->minimized);
  // Naming one's own window is fine.
  EXPECT_EQ(answer("main", "plugin:window|minimize", R"({"label":"main"})"), nullptr);
}

TEST_F(BuiltInOperations, ReportFailuresOfTheWindowSystem_AsRejections) {
  shell.fail_next("window_state", "window system gone");
  EXPECT_EQ(refusal("main", "plugin:window|is_maximized"), "window system gone");
  shell.fail_next("monitors", "no screens");
  EXPECT_EQ(refusal("main", "plugin:window|available_monitors"), "no screens");
}

TEST_F(BuiltInOperations, TellThePageOfFocusAndSizeChanges_OfItsOwnWindowOnly) {
  shell.deliver_window_event({WindowEventKind::focus_gained, "main", {}, nullptr});
  shell.deliver_window_event({WindowEventKind::focus_lost, "main", {}, nullptr});
  shell.deliver_window_event({WindowEventKind::resized, "hot-word-toast", {377, 246}, nullptr});
  shell.deliver_window_event({WindowEventKind::moved, "main", {}, nullptr});
  shell.deliver_window_event({WindowEventKind::focus_gained, "ghost", {}, nullptr});

  auto notes = shell.page_notifications();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].event, kPageFocusChangedEvent);
  EXPECT_EQ(notes[0].payload_json, "true");
  EXPECT_EQ(notes[1].payload_json, "false");
  EXPECT_EQ(notes[2].label, "hot-word-toast");
  EXPECT_EQ(json::parse(notes[2].payload_json), json::parse(R"({"width":377,"height":246})"));
  // Notifications are not the program's events.
  EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(BuiltInOperations, AreRefusedToForeignPages_LikeEveryOtherCall) {
  for (const char* command : {"plugin:window|minimize", "plugin:app|version", "plugin:event|emit", "get_settings"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(refusal("main", command, "{}", PageOrigin::foreign), foreign_page_refusal(command));
  }
  EXPECT_FALSE(shell.window("main")->minimized);
}

// The page's list of these operations is written from this file's table by a
// script of the web interface's build (scripts/write-window-command-list.mjs).
// Every name it lists is one the shell answers, given the arguments it lists
// and refused without them: a name or an argument the script misread would
// let the page's type check pass a call the shell refuses.
TEST(WindowOperationList, NamesWhatTheShellAnswers_WithTheArgumentsItNeeds) {
  std::ifstream file(VELMORA_WINDOW_COMMAND_LIST);
  ASSERT_TRUE(file) << VELMORA_WINDOW_COMMAND_LIST << " is missing: building velmora_ui writes it";
  const std::regex entry(R"(^  '(plugin:[a-z]+\|[a-z_]+)': (Record<string, never>|\{ (.*) \});$)");
  const std::regex field(R"(^ ?([A-Za-z]+)(\??): ([a-z]+)$)");
  int listed = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, entry)) continue;
    ++listed;
    const std::string command = match[1].str();
    SCOPED_TRACE(command);
    json args = json::object();
    std::stringstream fields(match[3].str());
    for (std::string text; std::getline(fields, text, ';');) {
      std::smatch key;
      ASSERT_TRUE(std::regex_match(text, key, field)) << line;
      if (key[2].length() == 1) continue;
      const std::string type = key[3].str();
      if (type == "boolean") {
        args[key[1].str()] = false;
      } else if (type == "number") {
        args[key[1].str()] = 10;
      } else {
        ASSERT_EQ(type, "string") << line;
        args[key[1].str()] = "main";
      }
    }
    HeadlessShell shell;
    ASSERT_TRUE(shell.create_window(window_named("main")).has_value());
    shell.run_pending();
    auto answered = shell.invoke("main", command, args.dump());
    ASSERT_TRUE(answered->settled);
    EXPECT_TRUE(answered->ok) << answered->json;
    if (!args.empty()) {
      auto refused = shell.invoke("main", command, "{}");
      ASSERT_TRUE(refused->settled);
      EXPECT_FALSE(refused->ok);
    }
  }
  EXPECT_GT(listed, 30) << "the list's rows are not of the form this test reads";
}

}  // namespace
