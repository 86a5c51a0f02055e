/*
 * Drives the headless shell through its public calls and checks what it reports back through
 * handlers, results and recorded values. Most tests share a fixture that installs its handlers,
 * creates one window "main" and runs the pending work, so each body starts with the page already
 * loaded. Some changes take effect only when run_pending is called, while closing a window acts
 * within the call. Failures come back as values in a result, and a test can order one in advance
 * with fail_next. The last two tests build their own shell, for child web views and for opening
 * addresses.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/headless_shell.h"

namespace {

using namespace velmora::shell;

WindowDescription window_named(const std::string& label) {
  WindowDescription description;
  description.label = label;
  description.url = "index.html";
  description.visible = false;
  return description;
}

// Records window events and page loads in the order they arrive. Several tests compare the whole
// of `events`, so the set-up must not leave any window event in it.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // prevent_close is read when the event arrives, not when the handler is installed, so a test
    // can flip it between two close requests. event.close is touched only for close_requested, the
    // one kind that can be refused here.
    shell.on_window_event([this](const WindowEvent& event) {
      events.push_back(event.kind);
      if (event.kind == WindowEventKind::close_requested && prevent_close) event.close->prevent();
    });
    shell.on_page_load([this](const PageLoadEvent& event) { loads.push_back(event); });
    // The handlers above are installed first, so that nothing the creation causes is missed. A
    // failed assertion here keeps the test body from running without its window.
    ASSERT_TRUE(shell.create_window(window_named("main")).has_value());
    shell.run_pending();
  }

  HeadlessShell shell;
  std::vector<WindowEventKind> events;
  std::vector<PageLoadEvent> loads;
  bool prevent_close = false;
};

TEST_F(Headless, LoadsThePageAfterCreation_StartedThenFinished) {
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].stage, PageLoadStage::started);
  EXPECT_EQ(loads[1].stage, PageLoadStage::finished);
  EXPECT_EQ(loads[1].url, "velmora://localhost/index.html");
  EXPECT_FALSE(shell.is_visible("main").value());
}

TEST_F(Headless, KeepsTheWindow_WhenTheCloseIsPrevented) {
  prevent_close = true;
  shell.request_close("main");
  EXPECT_TRUE(shell.has_window("main"));
  // Comparing the whole list also shows that a prevented close sends no destroyed event.
  EXPECT_EQ(events, std::vector<WindowEventKind>{WindowEventKind::close_requested});

  prevent_close = false;
  shell.request_close("main");
  EXPECT_FALSE(shell.has_window("main"));
  // Only the last entry is checked, since the list still holds what the first request reported.
  EXPECT_EQ(events.back(), WindowEventKind::destroyed);
}

TEST_F(Headless, ReportsFullscreenChangesLater_AsASizeChange) {
  // Success here means only that the request was accepted; the state and the event both follow in
  // run_pending.
  ASSERT_TRUE(shell.set_fullscreen("main", true).has_value());
  EXPECT_FALSE(shell.is_fullscreen("main").value());  // nothing changes inside the call
  shell.run_pending();
  EXPECT_TRUE(shell.is_fullscreen("main").value());
  EXPECT_EQ(events, std::vector<WindowEventKind>{WindowEventKind::resized});
}

TEST_F(Headless, AnswersUnknownLabelsAndInjectedFailures_WithErrors) {
  EXPECT_EQ(shell.show("nope").error().message, "no window labelled nope");
  EXPECT_EQ(shell.is_fullscreen("nope").error().code, ErrorCode::not_found);
  EXPECT_FALSE(shell.emit_to("nope", "x", "null").has_value());
  // The fixture already made "main", so a second window with that label is refused.
  EXPECT_FALSE(shell.create_window(window_named("main")).has_value());

  // The failure is armed by the operation's name, and its text comes back unchanged as the error
  // message.
  shell.fail_next("hide", "window system gone");
  EXPECT_EQ(shell.hide("main").error().message, "window system gone");
  EXPECT_TRUE(shell.hide("main").has_value());  // only the next call fails
}

TEST_F(Headless, LetsTheExitHandlerPreventAnExit) {
  // Captured by reference, so the one handler refuses the first exit and lets the second through.
  bool prevent = true;
  shell.on_exit_requested([&prevent](ExitRequest& request) {
    if (prevent) request.prevent();
  });
  shell.exit(3);
  // A prevented exit must leave no code behind: the 3 is dropped, and the code seen later is 4.
  EXPECT_FALSE(shell.exit_code().has_value());
  prevent = false;
  shell.exit(4);
  EXPECT_EQ(shell.exit_code(), 4);
  // The exit was accepted before the loop started, so run returns its code at once instead of
  // waiting.
  EXPECT_EQ(shell.run(), 4);
}

TEST_F(Headless, NumbersChannelMessagesInOrder_AndRefusesClosedWindows) {
  // The 9 is the caller's own channel id and comes back with each message. The index is counted by
  // the sending side from 0, so payloads "1", "2", "3" carry indexes 0, 1, 2.
  auto channel = shell.channel("main", 9);
  for (const char* payload : {"1", "2", "3"}) ASSERT_TRUE(channel.send(payload).has_value());
  auto messages = shell.channel_messages();
  ASSERT_EQ(messages.size(), 3u);
  for (std::uint64_t index = 0; index < 3; ++index) {
    EXPECT_EQ(messages[index].channel_id, 9u);
    EXPECT_EQ(messages[index].index, index);
  }
  ASSERT_TRUE(shell.close("main").has_value());
  // The sender outlives its window; sending then gives an error, as does a sender that was never
  // tied to a window.
  EXPECT_FALSE(channel.send("4").has_value());
  EXPECT_FALSE(ChannelSender().send("1").has_value());
}

TEST_F(Headless, RecordsRestartArguments_AndEndsTheLoop) {
  shell.restart({"--flag"});
  EXPECT_EQ(shell.restart_args(), std::vector<std::string>{"--flag"});
  // A restart ends the loop as an ordinary exit does, with code 0.
  EXPECT_EQ(shell.run(), 0);
}

}  // namespace

namespace {

using namespace velmora::shell;

// The stand-in of the child view keeps what the program asked for and lets
// the test play the page; the view goes with its host.
TEST(HeadlessChildWebView, PlaysThePageThroughTheHandlers_AndGoesWithItsHost) {
  HeadlessShell shell;
  WindowDescription main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main).has_value());
  std::vector<std::string> seen;
  ChildWebViewDescription child;
  child.label = "account-login";
  child.url = "https://login.test/";
  // Allows exactly one address, so that both verdicts can be provoked below.
  child.on_navigation = [&seen](const std::string& url) {
    seen.push_back("nav " + url);
    return url == "https://login.test/next" ? NavigationVerdict::allow : NavigationVerdict::block;
  };
  child.on_new_window = [&seen](const std::string& url) { seen.push_back("new " + url); };
  child.on_page_load = [&seen](PageLoadStage stage, const std::string& url) {
    seen.push_back((stage == PageLoadStage::started ? "started " : "finished ") + url);
  };
  // The order matters: the unknown host must not use up the label, or the next call would fail,
  // and only after that success is the label taken.
  EXPECT_EQ(shell.add_child_webview("ghost", child).error().message, "no window labelled ghost");
  ASSERT_TRUE(shell.add_child_webview("main", child).has_value());
  EXPECT_FALSE(shell.add_child_webview("main", child).has_value());
  EXPECT_FALSE(shell.webview("account-login")->visible);

  EXPECT_EQ(shell.navigate_webview("account-login", "https://other.test/"), NavigationVerdict::block);
  // A blocked navigation leaves the view's address as it was; an allowed one replaces it.
  EXPECT_EQ(shell.webview("account-login")->description.url, "https://login.test/");
  EXPECT_EQ(shell.navigate_webview("account-login", "https://login.test/next"), NavigationVerdict::allow);
  EXPECT_EQ(shell.webview("account-login")->description.url, "https://login.test/next");
  shell.request_new_window("account-login", "https://other.test/x");
  shell.deliver_webview_load("account-login", PageLoadStage::finished, "https://login.test/next");
  // The list begins with the first navigate_webview call, so adding the view did not ask
  // on_navigation about its initial address.
  EXPECT_EQ(seen, (std::vector<std::string>{"nav https://other.test/", "nav https://login.test/next",
                                            "new https://other.test/x", "finished https://login.test/next"}));

  ASSERT_TRUE(shell.set_webview_position("account-login", {0, 58}).has_value());
  ASSERT_TRUE(shell.set_webview_size("account-login", {800, 542}).has_value());
  EXPECT_EQ(shell.webview("account-login")->position, (PhysicalPosition{0, 58}));
  EXPECT_EQ(shell.webview("account-login")->size, (PhysicalSize{800, 542}));

  ASSERT_TRUE(shell.close("main").has_value());
  EXPECT_FALSE(shell.has_webview("account-login"));
  // With the view gone there is no handler to ask, so the answer is invalid, which is neither
  // allow nor block.
  EXPECT_EQ(shell.navigate_webview("account-login", "https://login.test/"), NavigationVerdict::invalid);
}

TEST(HeadlessOpener, RecordsAddresses_NeverRunsTheInstalledOpener_AndFailsOnRequest) {
  HeadlessShell shell;
  bool ran = false;
  shell.install_opener([&ran](const std::string&) -> Result<void> {
    ran = true;
    return {};
  });
  // The shell records the address instead of calling the installed opener, so a test never starts
  // a real program.
  ASSERT_TRUE(shell.open_url("https://a.test/").has_value());
  shell.fail_next("open_url", "no handler for https");
  EXPECT_EQ(shell.open_url("https://b.test/").error().message, "no handler for https");
  EXPECT_FALSE(ran);
  EXPECT_EQ(shell.openers_installed(), 1);
  // The address whose opening failed is not recorded; only the first one is.
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://a.test/"});
}

}  // namespace
