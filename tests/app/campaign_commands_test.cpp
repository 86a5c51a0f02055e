/*
 * Drives the launch pop-up commands through the shell's invoke path and checks the conditions they
 * put on the calling window, the login and the token. The fixture wires the app's command handler
 * to a test shell with two windows and a test store, but leaves the pop-up state unregistered. One
 * test relies on that gap; the other registers the state, then lifts one obstacle at a time, so
 * the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/campaign_commands.h"
#include "app/commands.h"
#include "state/app_state.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "store/store_load.h"
#include "tests/support/core_test_support.h"
#include "tests/support/store_test_support.h"

namespace {

using namespace velmora;

// The pop-up's commands over the program's own neighbours: the calling window as
// the shell reports it, and the login as the store holds it. (The fetch is
// left to the module's tests: here it would leave the machine.)
class LaunchPopupCommands : public ::testing::Test {
 protected:
  LaunchPopupCommands() {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.add_window("settings");
    auto access = store::testing::open_test_store(core.folder.path(), {std::shared_ptr<void>(), &credentials.form});
    if (access) core.app.manage(state::new_app_state(std::move(access)));
  }

  std::pair<bool, std::string> call(const std::string& label, const std::string& command, const std::string& args) {
    return core.call(label, command, args);
  }

  // Changes the login in the store's loaded data directly, with no sign-in request.
  void sign_in() {
    state::app_state(core.app).with_store([](state::StoreAccess& access) {
      store::local_store_of(access)->data.login.logged_in = true;
    });
  }

  // Declared before `core` so that it is destroyed after it: the store that `core` manages was
  // opened with a pointer to the form in here.
  store::testing::Credentials credentials;
  core_test::CoreApp core;
};

TEST_F(LaunchPopupCommands, AnswerOnlyWhenTheirStateIsRegistered) {
  const auto [ok, message] = call("main", "mark_app_launch_popup_shown", R"({"token":"t"})");
  EXPECT_FALSE(ok);
  // The command is known to the handler, so the refusal comes from the absent state and not from
  // an unknown name.
  EXPECT_NE(message.find("is not registered yet"), std::string::npos) << message;
}

TEST_F(LaunchPopupCommands, AskTheShellForTheActiveMainWindowAndTheStoreForTheLogin) {
  app::register_launch_popup(core.app);
  using Reply = std::pair<bool, std::string>;
  const std::string token = R"({"token":"00000000-0000-4000-8000-000000000000"})";
  // With the focus on settings both callers fail: main lacks the focus, and settings has it but is
  // not the main window.
  ASSERT_TRUE(core.shell.set_focus("settings").has_value());
  EXPECT_EQ(call("main", "open_app_launch_popup_link", token),
            (Reply{false, "Popup is only available in the active main window"}));
  EXPECT_EQ(call("settings", "open_app_launch_popup_link", token),
            (Reply{false, "Popup is only available in the active main window"}));

  ASSERT_TRUE(core.shell.set_focus("main").has_value());
  EXPECT_EQ(call("main", "open_app_launch_popup_link", token),
            (Reply{false, "Popup is only available in the active main window"}))
      << "focused but hidden";
  ASSERT_TRUE(core.shell.show("main").has_value());
  ASSERT_TRUE(core.shell.set_focus("main").has_value());
  // The window condition now holds, so the login is the next to refuse. The earlier calls were
  // signed out too but got the window's text, which shows that the window is checked first.
  EXPECT_EQ(call("main", "open_app_launch_popup_link", token),
            (Reply{false, "Popup requires a signed-in main window"}));
  // Asking for the pop-up while signed out is no error; the answer is a plain null.
  EXPECT_EQ(call("main", "get_app_launch_popup", "{}"), (Reply{true, "null"}));

  sign_in();
  // Window and login now pass, which leaves the token: opening with it fails as expired, while
  // marking it as shown succeeds and answers false.
  EXPECT_EQ(call("main", "open_app_launch_popup_link", token), (Reply{false, "Popup expired"}));
  EXPECT_EQ(call("main", "mark_app_launch_popup_shown", token), (Reply{true, "false"}));
  // Minimizing takes away the active window again. Opening falls back to the window's refusal, but
  // marking still answers false as before.
  ASSERT_TRUE(core.shell.minimize("main").has_value());
  EXPECT_EQ(call("main", "mark_app_launch_popup_shown", token), (Reply{true, "false"}));
  EXPECT_EQ(call("main", "open_app_launch_popup_link", token),
            (Reply{false, "Popup is only available in the active main window"}));
}

}  // namespace
