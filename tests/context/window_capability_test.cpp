// The access list of the seven windows as the shell applies it: counted, and
// through the headless shell's dispatch for the cases the web interface
// depends on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "shell/headless_shell.h"

namespace {

using nlohmann::json;
using namespace velmora;

const std::vector<std::string>& labels() { return context::window_labels(); }

// Unions the labels of all grants listed for the operation, so one split over several grants still
// compares as a single set. An operation absent from the list gives the empty set.
std::set<std::string> labels_granted(const shell::Capability& capability, const std::string& operation) {
  std::set<std::string> granted;
  auto found = capability.grants.find(operation);
  if (found == capability.grants.end()) return granted;
  for (const auto& grant : found->second) granted.insert(grant.labels.begin(), grant.labels.end());
  return granted;
}

// The totals have to add up: 93 operations for every window, three framed ones for main and
// settings, and the one pass-through operation make 97. Adding or moving a grant changes at least
// one of these checks.
TEST(WindowCapability, Grants97Operations_93ToEveryWindow) {
  const auto capability = context::window_capability();
  EXPECT_EQ(labels().size(), 7u);
  EXPECT_EQ(capability.operation_count(), 97u);
  const std::set<std::string> all(labels().begin(), labels().end());
  int to_all = 0;
  for (const auto& [operation, grants] : capability.grants) {
    SCOPED_TRACE(operation);
    // The list holds built-in operations only. The program's own commands, such as
    // write_clipboard, have no entry here and are answered by the invoke handler.
    EXPECT_TRUE(operation.starts_with("plugin:"));
    if (labels_granted(capability, operation) == all) ++to_all;
  }
  EXPECT_EQ(to_all, 93);
  const std::set<std::string> framed = {"main", "settings"};
  for (const char* operation : {"plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize"}) {
    EXPECT_EQ(labels_granted(capability, operation), framed) << operation;
  }
  // Pass-through: two grants, one window each.
  const auto& pass_through = capability.grants.at("plugin:window|set_ignore_cursor_events");
  // An assertion that ends the test, because the next two checks index both grants. Their order is
  // part of what is checked.
  ASSERT_EQ(pass_through.size(), 2u);
  EXPECT_EQ(pass_through[0].labels, std::vector<std::string>{"recorder"});
  EXPECT_EQ(pass_through[1].labels, std::vector<std::string>{"island-notice"});
}

// Runs the real capability inside a headless shell. SetUp opens the seven listed windows and also
// "login", a window that exists but is named by no grant, so a refusal there comes from the access
// decision and not from a missing window.
class CapabilityInTheShell : public ::testing::Test {
 protected:
  CapabilityInTheShell() : shell(context_identity(), context::window_capability()) {}

  static shell::AppIdentity context_identity() { return {"OrvaneVelmora", "1.1.0", "com.velmora"}; }

  void SetUp() override {
    for (const auto& label : labels()) create(label);
    create("login");
    // Turns down every close request, so that a window granted plugin:window|close is still there
    // when a test looks it up afterwards to read its flags.
    shell.on_window_event([](const shell::WindowEvent& event) {
      if (event.kind == shell::WindowEventKind::close_requested) event.close->prevent();
    });
    // Returning false leaves a command to the shell; returning true says the reply has been
    // settled here. The answer is JSON text, hence the quoted "true".
    shell.on_invoke([](shell::Invocation& call) {
      if (call.command != "write_clipboard") return false;
      call.reply.resolve("true");
      return true;
    });
  }

  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, so SetUp goes
  // on with the next label.
  void create(const std::string& label) {
    shell::WindowDescription description;
    description.label = label;
    description.url = "index.html";
    ASSERT_TRUE(shell.create_window(description).has_value());
  }

  // Tells "refused by the access list" from every other outcome. A granted call that fails for
  // another reason, such as arguments missing from the default "{}", still counts as allowed. The
  // reply must be settled when invoke returns, and an error must be a JSON string, or get throws.
  bool allowed(const std::string& label, const std::string& command, const std::string& args = "{}") {
    auto record = shell.invoke(label, command, args);
    EXPECT_TRUE(record->settled);
    if (record->ok) return true;
    const std::string text = json::parse(record->json).get<std::string>();
    // Anything but the access decision's refusal means the call was let through.
    return text != shell::not_granted_refusal(command, label);
  }

  shell::HeadlessShell shell;
};

TEST_F(CapabilityInTheShell, LetsOnlyTheRecorderAndIslandNoticeSwitchPassThrough) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    const bool expected = label == "recorder" || label == "island-notice";
    EXPECT_EQ(allowed(label, "plugin:window|set_ignore_cursor_events", R"({"value":true})"), expected);
    // Looks at the effect as well as the answer: a refused call must leave the window's flag
    // unset.
    EXPECT_EQ(shell.window(label)->ignores_cursor_events, expected);
  }
}

TEST_F(CapabilityInTheShell, LetsOnlyMainAndSettingsMinimiseMaximiseAndClose) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    const bool expected = label == "main" || label == "settings";
    for (const char* command : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"}) {
      EXPECT_EQ(allowed(label, command), expected) << command;
    }
    // Read after all three calls, so it shows both that a refused minimize changed nothing and
    // that the maximize and close which follow a granted one leave the flag set.
    EXPECT_EQ(shell.window(label)->minimized, expected);
  }
}

TEST_F(CapabilityInTheShell, LetsEveryWindowReadItsStateListMonitorsDragAndSendEvents) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    for (const char* command : {"plugin:window|inner_size", "plugin:window|outer_position", "plugin:window|scale_factor",
                                "plugin:window|is_maximized", "plugin:window|is_maximizable",
                                "plugin:window|available_monitors", "plugin:window|cursor_position",
                                "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                                "plugin:app|version", "plugin:event|listen", "plugin:event|unlisten"}) {
      EXPECT_TRUE(allowed(label, command)) << command;
    }
    EXPECT_TRUE(allowed(label, "plugin:event|emit", R"({"event":"x"})"));
    EXPECT_TRUE(allowed(label, "plugin:event|emit_to", R"({"target":"main","event":"x"})"));
  }
}

TEST_F(CapabilityInTheShell, GivesNoWindowTheFacilitiesOrTheWindowsItDoesNotOwn) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    for (const char* command :
         {"plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text", "plugin:dialog|open",
          "plugin:dialog|save", "plugin:opener|open_url", "plugin:updater|check", "plugin:updater|download_and_install",
          "plugin:autostart|enable", "plugin:log|log", "plugin:window|show", "plugin:window|hide",
          "plugin:window|set_focus", "plugin:window|set_size", "plugin:window|set_position", "plugin:window|create",
          "plugin:webview|create_webview", "plugin:app|app_hide", "plugin:app|set_app_theme",
          "plugin:app|default_window_icon"}) {
      EXPECT_FALSE(allowed(label, command)) << command;
    }
    // The program's own command for the same facility is open to every window.
    auto record = shell.invoke(label, "write_clipboard", R"({"text":"x"})");
    EXPECT_TRUE(record->ok);
  }
}

// All three commands get the same arguments, so emit has its event name and is still refused for
// the label alone.
TEST_F(CapabilityInTheShell, GivesAWindowOutsideTheSevenNoBuiltInOperation) {
  for (const char* command : {"plugin:app|name", "plugin:event|emit", "plugin:window|inner_size"}) {
    EXPECT_FALSE(allowed("login", command, R"({"event":"x"})")) << command;
  }
}

// Calls invoke directly, since allowed() passes no origin and recognises only the not-granted
// refusal. Even write_clipboard, which the handler answers for every window's own page, must be
// refused here.
TEST_F(CapabilityInTheShell, GivesAPageOfAnotherOriginNothing_InAnyWindow) {
  for (const auto& label : labels()) {
    for (const char* command : {"plugin:app|name", "plugin:window|inner_size", "write_clipboard"}) {
      auto record = shell.invoke(label, command, "{}", shell::PageOrigin::foreign);
      // Stops the test on success, because the payload is a refusal to compare only when the call
      // failed.
      ASSERT_FALSE(record->ok);
      EXPECT_EQ(json::parse(record->json), shell::foreign_page_refusal(command));
    }
  }
}

}  // namespace
