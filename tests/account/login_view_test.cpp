// The embedded login view on the headless shell: creation and its deferrals,
// the navigation rules, page-load reports of current and old views, window
// controls, resizing, and the bridge's checks in their order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/login_view.h"
#include "env/url.h"
#include "store/local_store_access.h"
#include "tests/account/account_fixture.h"

namespace velmora::account::testing {
namespace {

// Drives the embedded login view through a headless shell and an in-memory account world. The
// fixture hands the view replaceable functions for page, theme, device id, secret and time; a test
// opens the view, then plays the page's part by navigating it or delivering load reports.
// Addresses with the velmora-login scheme carry events to the account code, while other addresses
// are allowed, sent to the browser or blocked. Results are read from the shell's state, the stored
// data, the recorder and the captured log. Opening a view moves the session generation, so a test
// that measures a later step takes its starting value after open().
constexpr char kPage[] = "https://login.test/login/index.html#/";

// The payload is form-encoded so that an &, = or # inside the JSON cannot split the address. The
// secret goes in as it is, which suits the plain "secret-N" texts used here.
std::string event_address(const std::string& payload_json, const std::string& secret) {
  return "velmora-login://event?payload=" + url::form_urlencode(payload_json) + "&secret=" + secret;
}

// The functions given to the view read page and theme through the fixture when called, so a test
// can change either one and the next open() sees it.
class LoginViewTest : public ::testing::Test {
 protected:
  LoginViewTest() {
    LoginViewSeams seams;
    seams.login_page_url = [this]() -> Result<std::string> { return page; };
    // The id comes from the store, as a real caller would get it: a store error is passed on, and
    // a store that yields no id gives an empty text.
    seams.device_id = [this]() -> Result<std::string> {
      return world.app_state().with_store([](state::StoreAccess& store) -> Result<std::string> {
        auto id = store.ensure_device_id();
        if (!id.has_value()) return id.error();
        return id.value().value_or("");
      });
    };
    seams.theme_setting = [this] { return theme; };
    seams.install_channel = [] { return std::string("direct"); };
    seams.show_main_window = [this] { return world.core.shell.show("main"); };
    // Numbered secrets make views distinguishable: the first gets secret-1, its replacement
    // secret-2. secret() returns the newest one, so a test that needs an older secret must save it
    // before opening again.
    seams.new_secret = [this] { return "secret-" + std::to_string(++secrets); };
    seams.now_rfc3339 = [] { return std::string("2026-12-16T09:00:00Z"); };
    view = std::make_unique<LoginView>(world.core.shell, std::move(seams));
    view->attach(world.app_state(), *world.account);
  }

  shell::HeadlessShell& shell() { return world.core.shell; }
  std::optional<shell::HeadlessWebView> login_view() { return shell().webview("account-login"); }
  shell::NavigationVerdict navigate(const std::string& address) { return shell().navigate_webview("account-login", address); }
  std::string secret() { return "secret-" + std::to_string(secrets); }
  // The payload is compared as JSON text, so a status must be given with its quotes, as in
  // "\"started\"".
  int status_events(const std::string& payload) {
    int n = 0;
    for (const auto& e : shell().emitted()) n += e.event == "account:login-view-status" && e.payload_json == payload;
    return n;
  }
  void open(const char* source = "settings-account", bool allow = false) {
    auto opened = view->open_embedded_login_view(source, allow);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
  }
  // Writes straight into the stored data, without the account code, so the sign-in itself
  // publishes no event and moves no generation.
  void sign_in_stored() {
    records::LoginState login;
    login.logged_in = true;
    login.user_id = "u-1";
    world.local->data.login = login;
  }

  core_test::LogCapture log;
  AccountWorld world;
  std::string page = kPage;
  std::string theme = "dark";
  int secrets = 0;
  // Declared last so that it is destroyed first: the view was handed the shell, app state and
  // account that live in world.
  std::unique_ptr<LoginView> view;
};

TEST_F(LoginViewTest, Creation_ShowsTheMainWindow_AndPlacesAThemedViewWithItsScriptBelowTheTitleBand) {
  world.local->data.device_id = "0b7c1e52-8f4a-4c3e-9d21-6a5b4c3d2e1f";
  const std::uint64_t before = world.guard().current_generation();
  open();
  EXPECT_TRUE(shell().window("main")->visible);
  auto created = login_view();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->host_label, "main");
  EXPECT_EQ(created->description.url, "https://login.test/login/index.html?theme=dark&embedded=1#/");
  EXPECT_EQ(created->description.background, (shell::Rgba{30, 31, 33, 255}));
  EXPECT_EQ(created->position, (shell::PhysicalPosition{0, 46}));
  // The main window is 800 by 600 here; the title band takes 46 of the height and leaves 554.
  EXPECT_EQ(created->size, (shell::PhysicalSize{800, 554}));
  EXPECT_TRUE(created->visible);
  EXPECT_TRUE(created->focused);
  const std::string& script = created->description.initialization_script;
  EXPECT_NE(script.find(R"("0b7c1e528f4a4c3e9d216a5b4c3d2e1f")"), std::string::npos);
  EXPECT_NE(script.find(R"(var BRIDGE_SECRET = "secret-1";)"), std::string::npos);
  EXPECT_EQ(world.guard().current_generation(), before + 1);
  EXPECT_EQ(view->sequence(), 1u);
  EXPECT_TRUE(log.has("[account][login-view] phase=create-start host=main source=settings-account"));
  EXPECT_TRUE(log.has("[account][login-view] phase=create-complete host=main"));
  // The script has to contain the secret, but no log line may repeat it.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-1"), std::string::npos) << line;

  // Load reports reach the view through the callback it registered, and each stage is published
  // again as one status event.
  shell().deliver_webview_load("account-login", shell::PageLoadStage::started, created->description.url);
  shell().deliver_webview_load("account-login", shell::PageLoadStage::finished, created->description.url);
  EXPECT_EQ(status_events("\"started\""), 1);
  EXPECT_EQ(status_events("\"finished\""), 1);
  EXPECT_TRUE(log.has("[account][login-view] page-load=finished urlScheme=https"));
}

TEST_F(LoginViewTest, LoginGate_IsDeferredWhileTheMainWindowIsHidden_AndLeavesAnExistingView) {
  // The main window starts hidden, and this source does not bring it up. The deferral still counts
  // as success, since open() asserts a value.
  open("login-gate");
  EXPECT_FALSE(login_view().has_value());
  EXPECT_FALSE(shell().window("main")->visible);
  EXPECT_TRUE(log.has("[account][login-view] phase=deferred source=login-gate reason=main-hidden"));

  open("settings-account");
  const std::uint64_t sequence = view->sequence();
  // The main window is visible by now, so it is the existing view that makes these two sources do
  // nothing; a replacement would have raised the sequence.
  open("login-gate");
  open("tray-or-hotkey");
  EXPECT_EQ(view->sequence(), sequence);
}

TEST_F(LoginViewTest, SignedIn_BlocksTheViewAndRepublishes_UnlessAllowed) {
  sign_in_stored();
  open("personal-center");
  EXPECT_FALSE(login_view().has_value());
  EXPECT_TRUE(log.has("[account][login-view] phase=blocked source=personal-center reason=already-signed-in"));
  // The caller evidently missed the sign-in, so the stored state is published once more instead of
  // showing a login page.
  EXPECT_EQ(world.recorder.count("emit:account:login-state-changed=" + records::write_login_state_json(world.local->data.login)), 1);

  open("settings-account", true);
  EXPECT_TRUE(login_view().has_value());
}

TEST_F(LoginViewTest, ASecondCreation_ReplacesTheView_AndSilencesTheOldOnesReports) {
  open();
  // Keeps a copy of the first view's callback, to call it after the replacement as a late report
  // would. The label is the same for both views, so the label alone cannot tell them apart.
  auto old_load = login_view()->description.on_page_load;
  open();
  EXPECT_EQ(view->sequence(), 3u);  // create, close, create
  EXPECT_NE(login_view()->description.initialization_script.find("secret-2"), std::string::npos);
  old_load(shell::PageLoadStage::finished, kPage);
  EXPECT_EQ(status_events("\"finished\""), 0);
}

TEST_F(LoginViewTest, Creation_FailsWithItsTexts_LeavingNoView) {
  // An address with no host cannot be turned into a page address, so creation fails before a view
  // exists.
  page = "http://";
  EXPECT_FALSE(view->open_embedded_login_view("settings-account", false).has_value());
  page = kPage;
  shell().fail_next("add_child_webview", "renderer gone");
  auto failed = view->open_embedded_login_view("settings-account", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "无法在主窗口中加载登录页面：renderer gone");
  EXPECT_FALSE(login_view().has_value());
  // A lock left unusable makes creation fail with its own text and not hang or throw.
  view->poison_creation_lock();
  EXPECT_EQ(view->open_embedded_login_view("settings-account", false).error().message, "登录页面创建锁不可用。");
}

TEST_F(LoginViewTest, Navigation_StaysOnTheLoginOrigin_AndSendsOtherWebAddressesToTheBrowser) {
  open();
  struct Case {
    const char* address;
    shell::NavigationVerdict verdict;
  } cases[] = {
      {"https://login.test:443/login/other.html", shell::NavigationVerdict::allow},
      {"https://login.test/login/index.html?x=1#/sms", shell::NavigationVerdict::allow},
      {"https://elsewhere.test/help?token=abc", shell::NavigationVerdict::block},
      {"http://login.test/", shell::NavigationVerdict::block},
      {"mailto:help@login.test", shell::NavigationVerdict::block},
      {"velmora-login://event?payload=%7B%7D", shell::NavigationVerdict::block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(navigate(c.address), c.verdict);
  }
  shell().request_new_window("account-login", "https://news.test/story");
  // Opening the browser is queued for the main thread; the list of opened addresses is complete
  // only after the queue has run.
  shell().run_pending();
  EXPECT_EQ(shell().opened_urls(), (std::vector<std::string>{"https://elsewhere.test/help?token=abc",
                                                             "http://login.test/", "https://news.test/story"}));
  // The browser gets the full address, but the log gets only its origin, because a query may hold
  // a token.
  EXPECT_TRUE(log.has("[account][login-window] opening external URL origin in browser: https://elsewhere.test"));
  EXPECT_FALSE(log.has("token=abc"));
  EXPECT_TRUE(log.has("[account][login-window] blocked unsupported new-window URL scheme: mailto"));
  // Blocked navigations leave the view where the last allowed one took it.
  EXPECT_EQ(login_view()->description.url, "https://login.test/login/index.html?x=1#/sms");

  // The two failures come at different points: here the task runs and the opener fails, while
  // below the main thread refuses the task and nothing is opened. Both are logged.
  shell().fail_next("open_url", "no handler for https");
  navigate("https://elsewhere.test/");
  shell().run_pending();
  EXPECT_TRUE(log.has("[account][login-window] failed to open URL in browser: no handler for https"));
  shell().set_main_queue(shell::MainQueueMode::refuse);
  navigate("https://elsewhere.test/");
  EXPECT_TRUE(log.has("[account][login-window] failed to schedule browser open: the main thread refused the task"));
}

TEST_F(LoginViewTest, WindowControls_ActOnTheMainWindow_FromTheLoginViewOnly) {
  open();
  // The secret is read at each call, so the helper follows the current view.
  auto control = [this](const char* payload) { return navigate(event_address(payload, secret())); };
  control(R"({"key":"windowControl","from":"account-login","param":{"action":"minimize"}})");
  EXPECT_TRUE(shell().window("main")->minimized);
  control(R"({"key":"windowControl","from":"account-login","param":{"action":"toggleMaximize"}})");
  EXPECT_TRUE(shell().window("main")->maximized);
  control(R"({"key":"windowControl","from":"account-login","param":{"action":"toggleMaximize"}})");
  EXPECT_FALSE(shell().window("main")->maximized);
  control(R"({"key":"windowControl","from":"account-login","param":{"action":"startDragging"}})");
  EXPECT_EQ(shell().window("main")->drags_started, 1);
  // Without param there is no action to read. The next event has a valid action but no "from", and
  // is refused for its source instead.
  control(R"({"key":"windowControl","from":"account-login"})");
  EXPECT_TRUE(log.has("[account][login-window] callback failed: invalid login window control action"));
  control(R"({"key":"windowControl","param":{"action":"minimize"}})");
  EXPECT_TRUE(log.has("[account][login-window] callback failed: invalid login window control source"));
  // Called directly, the handler also checks the label of the calling view: "main" is refused even
  // though "from" agrees with it.
  EXPECT_EQ(view->handle_login_window_control("main", std::string("main"), json::RawJson{R"({"action":"close"})"})
                .error()
                .message,
            "invalid login window control source");
}

TEST_F(LoginViewTest, Resize_FollowsTheMainWindow_AndIsQuietWithoutAView) {
  EXPECT_TRUE(view->resize_embedded_login_view().has_value());
  open();
  // A window 30 high is lower than the 46 band, so the view keeps its top and gets height 0.
  ASSERT_TRUE(shell().set_physical_size("main", {1000, 30}).has_value());
  ASSERT_TRUE(view->resize_embedded_login_view().has_value());
  EXPECT_EQ(login_view()->position, (shell::PhysicalPosition{0, 46}));
  EXPECT_EQ(login_view()->size, (shell::PhysicalSize{1000, 0}));
  shell().fail_next("set_webview_size", "gone");
  EXPECT_EQ(view->resize_embedded_login_view().error().message, "gone");
}

// One event through the navigation handler, with the view's secret unless told otherwise.
struct BridgeCase {
  const char* name;
  std::string address;  // "{secret}" stands for the current view's secret
  const char* warning;  // the callback failure logged, or nullptr for none
};

TEST_F(LoginViewTest, Bridge_ChecksInTheirOrder_AndIgnoresWhatThePartsIgnore) {
  open();
  const std::string s = secret();
  // The addresses are complete when the rows are built, with the secret already in place. Warnings
  // that end in ": " leave the parser's own detail open.
  const BridgeCase cases[] = {
      {"no secret (a framed page navigating the top)",
       "velmora-login://event?payload=" + url::form_urlencode(R"({"key":"loginInfo","param":{"pci":"x"}})"),
       "login bridge event does not carry the view's secret"},
      {"another secret", event_address(R"({"key":"closeLoginWin"})", "secret-0"),
       "login bridge event does not carry the view's secret"},
      {"no payload", "velmora-login://event?secret=" + s, "login callback is missing payload"},
      {"payload only in the fragment", "velmora-login://event?secret=" + s + "#payload=%7B%7D",
       "login callback is missing payload"},
      {"text isMovable", event_address(R"({"key":"windowMovable","isMovable":"yes"})", s),
       "invalid login callback: "},
      {"five elements", event_address(R"(["windowMovable",null,null,null,1])", s), "invalid login callback: "},
      {"trailing text", event_address(R"({"key":"x"} x)", s), "invalid login callback: "},
      {"qq from WeChatLogin", event_address(R"({"key":"qq","from":"WeChatLogin"})", s),
       "login bridge event is not allowed for this window"},
      {"empty object", event_address("{}", s), nullptr},
      {"boolean isMovable", event_address(R"({"key":"windowMovable","isMovable":true})", s), nullptr},
      {"qq", event_address(R"({"key":"qq"})", s), nullptr},
      {"unknown key", event_address(R"({"key":"smsSent","param":[1]})", s), nullptr},
  };
  for (const BridgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int failures_before = log.count("[account][login-window] callback failed: ");
    // An event address is a message and not a page, so the navigation is blocked whether the event
    // is accepted, ignored or refused.
    EXPECT_EQ(navigate(c.address), shell::NavigationVerdict::block);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(std::string("[account][login-window] callback failed: ") + c.warning));
      // Several rows share a warning, so finding the text is not enough: the count must rise by
      // exactly one, or a line from an earlier row would satisfy the check.
      EXPECT_EQ(log.count("[account][login-window] callback failed: "), failures_before + 1);
    } else {
      EXPECT_EQ(log.count("[account][login-window] callback failed: "), failures_before);
    }
  }
  EXPECT_TRUE(log.has("[account][login-window] event key="));
  EXPECT_TRUE(log.has("[account][login-window] ignored disabled third-party login event"));
  // The refused closeLoginWin and loginInfo rows had no effect: the view is open, no pci was
  // stored and no sync was woken.
  EXPECT_TRUE(login_view().has_value());
  EXPECT_FALSE(world.local->data.login.pci.has_value());
  EXPECT_EQ(world.recorder.count("wake_login_sync"), 0);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(LoginViewTest, Bridge_AnEventOfAClosedOrReplacedViewIsStale_EvenUnderTheSameLabel) {
  open();
  auto old_navigation = login_view()->description.on_navigation;
  const std::string old_secret = secret();
  open();
  // The secret is the right one for the old view, so the refusal comes from the view having been
  // replaced. The new view must not be closed by it.
  old_navigation(event_address(R"({"key":"closeLoginWin"})", old_secret));
  EXPECT_TRUE(log.has("[account][login-window] callback failed: [webview_destroyed] 忽略已关闭登录窗口的回调。"));
  EXPECT_TRUE(login_view().has_value());

  // The event may also be an array, whose first element is the key.
  navigate(event_address(R"(["closeLoginWin"])", secret()));
  EXPECT_FALSE(login_view().has_value());
  // Closing with no view open is an error, unlike resizing, which succeeds quietly.
  EXPECT_EQ(view->close_embedded_login_view().error().message, "主窗口尚未创建。");
}

TEST_F(LoginViewTest, Bridge_LoginInfo_StoresAPendingLoginWithItsToken_ThenWakesTheSync) {
  world.local->data.account_session_token = std::string("old-token");
  open();
  const std::uint64_t generation = world.guard().current_generation();
  // Blank and padded values are cleaned on the way in: tp of two spaces becomes absent and " pc-1
  // " becomes "pc-1". The empty TARN-PC is passed over, so the token is found two data objects
  // down and trimmed to "tok-9", replacing the old one.
  navigate(event_address(
      R"({"key":"loginInfo","from":"web","param":{"tp":"  ","pci":"p","pc":" pc-1 ","TARN-PC":"",)"
      R"("data":{"data":{"accessToken":"  tok-9  "}}}})",
      secret()));
  const records::LoginState& stored = world.local->data.login;
  // The page's report alone does not sign anyone in; the record stays pending and the sync is
  // woken to carry on.
  EXPECT_FALSE(stored.logged_in);
  EXPECT_EQ(stored.method, "quendal");
  EXPECT_FALSE(stored.tp.has_value());
  EXPECT_EQ(stored.pci, "p");
  EXPECT_EQ(stored.pc, "pc-1");
  EXPECT_EQ(stored.logged_in_at, "2026-12-16T09:00:00Z");
  EXPECT_EQ(world.local->data.account_session_token, "tok-9");
  EXPECT_EQ(world.guard().current_generation(), generation + 1);
  EXPECT_EQ(world.recorder.count("wake_login_sync"), 1);
  EXPECT_EQ(world.recorder.count("emit:account:login-state-changed=" + records::write_login_state_json(stored)), 1);
  EXPECT_FALSE(log.has("tok-9"));

  // The same view again: its generation is gone now.
  navigate(event_address(R"({"key":"loginInfo","param":{"pci":"q"}})", secret()));
  EXPECT_TRUE(log.has("[account][login-window] callback failed: [session_changed] 登录会话已切换，请重试。"));
  EXPECT_EQ(world.local->data.login.pci, "p");
  EXPECT_EQ(world.recorder.count("wake_login_sync"), 1);
}

TEST_F(LoginViewTest, Bridge_LoginInfoWithoutAnObjectParam_AndWithTwoPayloads_UsesTheParts_Defaults) {
  open();
  // The first payload counts: had the second been used, the view would be closed. A param that is
  // text is treated as having no fields, so the method falls back to its default and no token is
  // stored.
  navigate("velmora-login://event?payload=" + url::form_urlencode(R"({"key":"loginInfo","param":"text"})") +
           "&payload=" + url::form_urlencode(R"({"key":"closeLoginWin"})") + "&secret=" + secret());
  EXPECT_TRUE(login_view().has_value());
  const records::LoginState& stored = world.local->data.login;
  EXPECT_EQ(stored.method, "quendal");
  EXPECT_FALSE(stored.pci || stored.pc || stored.tp);
  EXPECT_FALSE(world.local->data.account_session_token.has_value());
  EXPECT_TRUE(stored.logged_in_at.has_value());
}

TEST_F(LoginViewTest, Bridge_Register_OpensTheRegistrationPage) {
  open();
  navigate(event_address(R"({"key":"register"})", secret()));
  // The page is opened by a queued main-thread task, so nothing is listed before this call.
  shell().run_pending();
  ASSERT_EQ(shell().opened_urls().size(), 1u);
  EXPECT_EQ(shell().opened_urls()[0], registration_page_url());
}

TEST(LoginTokens, AreFoundByKeyOrder_AndInNestedDataObjects) {
  struct Case {
    const char* object;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"TARN-PC":" a ","tarnPc":"b","accessToken":"c"})", "a"},
      {R"({"TARN-PC":"","accessToken":"c"})", "c"},
      {R"({"tarnPc":7,"accessToken":" "})", std::nullopt},
      {R"({"data":{"data":{"accessToken":"  deep  "}}})", "deep"},
      {R"({"accessToken":"top","data":{"TARN-PC":"inner"}})", "top"},
      {R"({"data":"not an object"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(extract_login_access_token(c.object), c.token);
  }
}

}  // namespace
}  // namespace velmora::account::testing
