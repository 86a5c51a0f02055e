#pragma once

// The embedded login view: the account service's login page in a child web
// view "account-login" of the main window, kept fitted below the main
// window's own title bar, allowed only its own origin (outside links go to
// the browser), reporting page loads, and the program's end of its bridge.
//
// The bridge: the page's events arrive as blocked navigations to
// "velmora-login://event?payload=<event JSON>&secret=<view secret>". Each
// view gets a random secret of its own (never logged) baked into its
// initialization script; an event without it, or with another, is refused
// right after the stale-view check, so a framed document of another origin
// that navigates the top cannot plant a sign-in.
//
// Threads: open_embedded_login_view runs on the runtime under the creation
// lock; the handlers and the bridge run on the main thread. The view
// sequence number is atomic: every creation and close moves it on, which
// silences the reports of older views.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/login_page.h"
#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/result.h"
#include "records/login_state.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace velmora::account {

struct Account;

// One event of the login page.
struct LoginBridgeEvent {
  std::optional<std::string> key;  // none: the empty key
  std::optional<std::string> from;
  std::optional<bool> is_movable;
  std::optional<json::RawJson> param;
  friend bool operator==(const LoginBridgeEvent&, const LoginBridgeEvent&) = default;
};
VELMORA_JSON_DECLARE(LoginBridgeEvent)

Result<LoginBridgeEvent> parse_login_bridge_event(std::string_view text);
// The event of a callback address: the first "payload" pair of its query.
Result<LoginBridgeEvent> handle_login_callback(std::string_view address);
// The first "secret" pair of the callback address's query.
std::optional<std::string> callback_secret(std::string_view address);
// "TARN-PC", "tarnPc", "accessToken" (non-blank, trimmed), else the same in
// a "data" object, to any depth. `object_json` is a JSON object's text.
std::optional<std::string> extract_login_access_token(std::string_view object_json);
// The pending login a "loginInfo" param stands for, and its token.
struct LoginInfo {
  records::LoginState login;
  std::optional<std::string> token;
};
LoginInfo read_login_info(const std::optional<json::RawJson>& param, std::string logged_in_at);

struct LoginViewSeams {
  std::function<Result<std::string>()> login_page_url;
  // The stored device id, made and saved first when there is none (store lock inside).
  std::function<Result<std::string>()> device_id;
  std::function<std::string()> theme_setting;    // store lock inside
  std::function<std::string()> install_channel;
  std::function<Result<void>()> show_main_window;
  std::function<std::string()> new_secret;
  std::function<std::string()> now_rfc3339;
};

// The source names of the login window requests.
std::string_view login_request_source(const std::optional<std::string>& requested);

class LoginView {
 public:
  LoginView(shell::Shell& shell, LoginViewSeams seams) : shell_(shell), seams_(std::move(seams)) {}

  // `account` must be registered before any view is made.
  void attach(state::AppState& app, Account& account) {
    app_ = &app;
    account_ = &account;
  }

  Result<void> open_embedded_login_view(std::string_view source, bool allow_when_logged_in);
  // A shortcut's or the tray's way in: nothing while the main window is
  // missing or hidden (a failed query counts as hidden).
  Result<void> open_for_trigger();
  void close_login_windows();
  Result<void> close_embedded_login_view();
  Result<void> handle_login_window_control(std::string_view label, const std::optional<std::string>& from,
                                           const std::optional<json::RawJson>& param);
  void open_login_link_in_browser(const std::string& address);
  Result<void> resize_embedded_login_view();
  Result<ViewBounds> scaled_window_extent(std::string_view label, std::uint32_t width, std::uint32_t height);

  // The view's navigation handler hands every event navigation here.
  Result<void> handle_login_bridge_event(std::string_view label, std::string_view address,
                                         std::uint64_t view_generation, std::uint64_t view_sequence,
                                         std::string_view view_secret);

  bool exists() { return shell_.has_webview(std::string(kLoginViewLabel)); }
  std::uint64_t sequence() const { return sequence_.load(); }
  // A test's stand-in for a holder that failed while holding the creation lock.
  void poison_creation_lock() { creation_lock_poisoned_.store(true); }

 private:
  struct Created {
    std::string address;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::string secret;
  };
  Result<void> create(std::string_view source);
  shell::NavigationVerdict on_navigation(const Created& view, const std::string& address);
  void on_page_load(std::uint64_t sequence, shell::PageLoadStage stage, const std::string& address);
  Result<void> commit_login_info(const LoginBridgeEvent& event, std::uint64_t view_generation);
  Result<std::string> login_page_address(LoginTheme& theme);

  shell::Shell& shell_;
  LoginViewSeams seams_;
  state::AppState* app_ = nullptr;
  Account* account_ = nullptr;
  std::mutex creation_lock_;
  std::atomic<bool> creation_lock_poisoned_{false};
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace velmora::account
