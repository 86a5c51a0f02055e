/*
 * Runs the login page inside the main window and turns its messages into login changes. The page
 * sends a message by navigating to an address of the login event scheme, which is handled and then
 * blocked; other navigation stays in the view only within the page's origin. Each view is created
 * with its own generation, sequence number and secret, which its navigation handler keeps, so an
 * event is checked against the view it came from. Closing a view moves the sequence on and makes
 * its late callbacks stale. Accepted login data passes through the guard's commit before the
 * desktop hears of it.
 */
#include "account/login_view.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "account/account_requests.h"
#include "account/generation_scope.h"
#include "account/login_transitions.h"
#include "account/session_guard.h"
#include "common/json/record.h"
#include "common/text.h"
#include "account/commands_log.h"
#include "env/url.h"

namespace velmora::json {

// Ties the page's JSON names to the members, isMovable to is_movable among them. A missing key
// later reads as empty text and matches none of the handled events.
template <>
struct Record<account::LoginBridgeEvent> {
  using R = account::LoginBridgeEvent;
  static constexpr std::string_view name = "LoginBridgeEvent";
  static constexpr auto fields =
      std::make_tuple(absent_omitted("key", &R::key), absent_omitted("from", &R::from),
                      absent_omitted("isMovable", &R::is_movable), absent_omitted("param", &R::param));
};

}  // namespace velmora::json

namespace velmora::account {

VELMORA_JSON_RECORD(LoginBridgeEvent)

namespace {

using commands_log::failure;
using commands_log::info;
using commands_log::warn;

constexpr std::string_view kStaleView = "[webview_destroyed] 忽略已关闭登录窗口的回调。";
constexpr std::string_view kMainMissing = "主窗口尚未创建。";


// The query of an address: between "?" and any "#".
std::string_view query_of(std::string_view address) {
  const std::size_t mark = address.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view rest = address.substr(mark + 1);
  // Without a "#" find returns npos, and substr then keeps the whole rest.
  return rest.substr(0, rest.find('#'));
}

std::optional<std::string> first_pair(std::string_view address, std::string_view name) {
  // When a name is repeated, its first pair counts.
  for (auto& [key, value] : url::parse_form_query(query_of(address))) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  // A value of another type, such as a number, is treated like a missing one instead of making the
  // get below throw.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return non_blank_text(found->get<std::string>());
}

std::optional<std::string> token_in(const nlohmann::json& object) {
  // The names are tried in this order on one level before the search goes down into "data", so an
  // outer token wins over a nested one. {"data":{"accessToken":"t"}} gives t.
  for (const char* key : {"TARN-PC", "tarnPc", "accessToken"}) {
    if (auto token = trimmed_text(object, key)) return token;
  }
  auto data = object.find("data");
  if (data != object.end() && data->is_object()) return token_in(*data);
  return std::nullopt;
}

nlohmann::json parsed_object(const std::optional<json::RawJson>& raw) {
  if (!raw) return nlohmann::json::object();
  // With exceptions switched off, malformed text gives a discarded value, which is not an object.
  // Missing, broken and non-object input thus all become an empty object, and the lookups simply
  // find nothing.
  auto parsed = nlohmann::json::parse(raw->text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ. An empty expected secret
// matches nothing, not even an event that carries none.
bool secrets_match(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

Result<LoginBridgeEvent> parse_login_bridge_event(std::string_view text) {
  return json::from_text<LoginBridgeEvent>(text);
}

// Does not look at the secret; handle_login_bridge_event compares that before it calls this, so
// the payload of an event without the right secret is not parsed.
Result<LoginBridgeEvent> handle_login_callback(std::string_view address) {
  auto payload = first_pair(address, "payload");
  if (!payload) return failure("login callback is missing payload");
  auto event = parse_login_bridge_event(*payload);
  if (!event.has_value()) return failure("invalid login callback: " + event.error().message);
  return event;
}

std::optional<std::string> callback_secret(std::string_view address) { return first_pair(address, "secret"); }

std::optional<std::string> extract_login_access_token(std::string_view object_json) {
  auto parsed = nlohmann::json::parse(object_json, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return token_in(parsed);
}

LoginInfo read_login_info(const std::optional<json::RawJson>& param, std::string logged_in_at) {
  const nlohmann::json object = parsed_object(param);
  LoginInfo info;
  info.login.tp = trimmed_text(object, "tp");
  // The tp text doubles as the method, with a fixed name when it is absent.
  info.login.method = info.login.tp.value_or("quendal");
  info.login.pci = trimmed_text(object, "pci");
  info.login.pc = trimmed_text(object, "pc");
  info.login.logged_in_at = std::move(logged_in_at);
  // The token may also lie under "data", whereas tp, pci and pc are read from the top level only.
  info.token = token_in(object);
  return info;
}

std::string_view login_request_source(const std::optional<std::string>& requested) {
  for (std::string_view name : {"login-gate", "personal-center", "account-panel", "settings-account"}) {
    // Returns the literal rather than the caller's text, so the view stays valid after the request
    // is gone and an unlisted name does not reach the log lines.
    if (requested && *requested == name) return name;
  }
  return "unknown";
}

Result<std::string> LoginView::login_page_address(LoginTheme& theme) {
  std::optional<shell::Theme> main_theme;
  const std::string setting = seams_.theme_setting();
  // The window is asked for its theme only when the setting does not decide. If its state cannot
  // be read, the theme stays unknown and the view is light.
  if (setting != "light" && setting != "dark") {
    auto state = shell_.window_state(std::string(kMainWindowLabel));
    if (state.has_value()) main_theme = state.value().theme;
  }
  theme = resolve_login_theme(setting, main_theme);
  auto page = seams_.login_page_url();
  if (!page.has_value()) return page.error();
  return login_page_url_with_theme(page.value(), theme);
}

Result<void> LoginView::open_embedded_login_view(std::string_view source, bool allow_when_logged_in) {
  if (creation_lock_poisoned_.load()) return failure("登录页面创建锁不可用。");
  // Held from the checks to the end of the creation, so two openings cannot both find no view and
  // each add one.
  std::lock_guard creation(creation_lock_);
  const std::string main(kMainWindowLabel);
  // Has to come before show_main_window, which would otherwise bring up the hidden window that
  // this source waits for. A visibility that cannot be read counts as hidden.
  if (source == "login-gate") {
    auto visible = shell_.has_window(main) ? shell_.is_visible(main) : Result<bool>(false);
    if (!visible.has_value() || !visible.value()) {
      info("[account][login-view] phase=deferred source=login-gate reason=main-hidden");
      return {};
    }
  }
  if (auto shown = seams_.show_main_window(); !shown.has_value()) return shown.error();
  const records::LoginState current = get_login_state(*app_);
  if (current.logged_in && !allow_when_logged_in) {
    info("[account][login-view] phase=blocked source=" + std::string(source) + " reason=already-signed-in");
    // Instead of opening a view, announces the stored login again with all the steps of a login
    // change.
    apply_login_state(*app_, *account_, current);
    return {};
  }
  if (exists()) {
    // These two sources are content with the view that is already there. Any other source closes
    // it and gets a new one, with a fresh generation and secret.
    if (source == "login-gate" || source == "tray-or-hotkey") return {};
    close_login_windows();
  }
  return create(source);
}

// A missing or hidden main window ends this quietly. The check is made here because
// open_embedded_login_view defers only for the login gate and would show the window for this
// source.
Result<void> LoginView::open_for_trigger() {
  const std::string main(kMainWindowLabel);
  if (!shell_.has_window(main)) return {};
  auto visible = shell_.is_visible(main);
  if (!visible.has_value() || !visible.value()) return {};
  return open_embedded_login_view("tray-or-hotkey", false);
}

Result<void> LoginView::create(std::string_view source) {
  Created view;
  // Advanced before anything that can fail, so a creation that stops further down still leaves
  // both the generation and the sequence moved on.
  view.generation = account_->guard->advance_login_generation();
  // fetch_add returns the old number: from 4 the view gets 5, and sequence_ holds 5 as well. The
  // next close makes it 6, and the view's callbacks no longer match.
  view.sequence = sequence_.fetch_add(1) + 1;
  info("[account][login-view] phase=create-start host=main source=" + std::string(source));
  LoginTheme theme = LoginTheme::light;
  auto address = login_page_address(theme);
  if (!address.has_value()) return address.error();
  auto stored_id = seams_.device_id();
  if (!stored_id.has_value()) return stored_id.error();
  view.address = address.value();
  view.secret = seams_.new_secret();

  shell::ChildWebViewDescription description;
  description.label = std::string(kLoginViewLabel);
  description.url = view.address;
  description.background = login_background(theme);
  // The inputs are filled by position, in the order of LoginScriptInputs: device id, label,
  // minimize flag, channel, secret. A field added in the middle of that struct would shift them.
  description.initialization_script = build_webview_init_script(
      {login_device_id(stored_id.value()), description.label, true, seams_.install_channel(), view.secret});
  // Captures a copy of the view's data, since the local one ends with this function while the
  // handler lives on with the web view. The LoginView itself is held by pointer and must outlive
  // it.
  description.on_navigation = [this, view](const std::string& url) { return on_navigation(view, url); };
  description.on_new_window = [this](const std::string& url) { open_login_link_in_browser(url); };
  description.on_page_load = [this, sequence = view.sequence](shell::PageLoadStage stage, const std::string& url) {
    on_page_load(sequence, stage, url);
  };

  const std::string main(kMainWindowLabel);
  if (!shell_.has_window(main)) return failure(kMainMissing);
  auto state = shell_.window_state(main);
  if (!state.has_value()) return state.error();
  // A negative size is raised to 0 before the cast, which would otherwise wrap it to a huge
  // number. For a client area 900 high at scale 1.5, the view starts at 69 and is 831 high.
  auto bounds = scaled_window_extent(main, static_cast<std::uint32_t>(std::max(0, state.value().inner_size.width)),
                                     static_cast<std::uint32_t>(std::max(0, state.value().inner_size.height)));
  if (!bounds.has_value()) return bounds.error();
  description.position = {bounds.value().x, static_cast<std::int32_t>(bounds.value().y)};
  description.size = {static_cast<std::int32_t>(bounds.value().width), static_cast<std::int32_t>(bounds.value().height)};
  // The address, device id, window and bounds are settled by now, so a failure in any of them
  // returns before a web view is added.
  if (auto added = shell_.add_child_webview(main, description); !added.has_value()) {
    return failure("无法在主窗口中加载登录页面：" + added.error().message);
  }
  info("[account][login-view] phase=create-complete host=main");
  if (auto shown = shell_.show_webview(description.label); !shown.has_value()) return shown.error();
  return shell_.focus_webview(description.label);
}

shell::NavigationVerdict LoginView::on_navigation(const Created& view, const std::string& address) {
  // The prefix includes the colon, so a longer scheme that merely begins with the same word does
  // not match. Such an address is blocked whether or not its event was accepted, because it
  // carries a message and is no page to load.
  if (address.rfind(std::string(kLoginEventScheme) + ":", 0) == 0) {
    auto handled = handle_login_bridge_event(kLoginViewLabel, address, view.generation, view.sequence, view.secret);
    if (!handled.has_value()) warn("[account][login-window] callback failed: " + handled.error().message);
    return shell::NavigationVerdict::block;
  }
  // Compared with the address the view was created with, not with the page it shows at the moment.
  if (same_origin(address, view.address)) return shell::NavigationVerdict::allow;
  open_login_link_in_browser(address);
  return shell::NavigationVerdict::block;
}

void LoginView::on_page_load(std::uint64_t sequence, shell::PageLoadStage stage, const std::string& address) {
  // Drops the report of a view that has since been closed or replaced. Only the scheme of the
  // address is logged, which keeps its path and query out.
  if (sequence_.load() != sequence) return;
  const char* word = stage == shell::PageLoadStage::started ? "started" : "finished";
  info(std::string("[account][login-view] page-load=") + word + " urlScheme=" + address_scheme(address));
  shell_.emit_all("account:login-view-status", std::string("\"") + word + "\"");
}

void LoginView::open_login_link_in_browser(const std::string& address) {
  const std::string scheme = address_scheme(address);
  // Keeps other schemes, and addresses that do not parse, from being handed to the system to open.
  if (scheme != "http" && scheme != "https") {
    warn("[account][login-window] blocked unsupported new-window URL scheme: " + scheme);
    return;
  }
  const std::string origin = address_origin(address).value_or(scheme + "://");
  // The task may run after this function has returned, so it holds its own copies of both texts.
  // Failing to post it and failing to open the address are reported separately.
  auto posted = shell_.run_on_main([this, origin, address] {
    info("[account][login-window] opening external URL origin in browser: " + origin);
    if (auto opened = shell_.open_url(address); !opened.has_value()) {
      warn("[account][login-window] failed to open URL in browser: " + opened.error().message);
    }
  });
  if (!posted.has_value()) warn("[account][login-window] failed to schedule browser open: " + posted.error().message);
}

void LoginView::close_login_windows() {
  // Moved on before the web view is closed, so an event that arrives during the closing is already
  // stale. This happens even when there is no view, and the login generation stays as it is.
  sequence_.fetch_add(1);
  if (account_->requests) {
    account_->requests->log_login_stage(read_task_scoped_value(*account_->guard), "login_window_closed",
                                        std::chrono::steady_clock::now(), 0, std::nullopt);
  }
  const std::string label(kLoginViewLabel);
  if (!shell_.has_webview(label)) return;
  if (auto closed = shell_.close_webview(label); !closed.has_value()) {
    warn("[account][login-view] failed to close embedded login view: " + closed.error().message);
  }
}

Result<void> LoginView::close_embedded_login_view() {
  // Unlike close_login_windows, this advances the generation too, so a login that expects the
  // closed view's generation no longer matches. A missing view is an error here.
  account_->guard->advance_login_generation();
  sequence_.fetch_add(1);
  const std::string label(kLoginViewLabel);
  if (!shell_.has_webview(label)) return failure(kMainMissing);
  return shell_.close_webview(label);
}

Result<void> LoginView::handle_login_window_control(std::string_view label, const std::optional<std::string>& from,
                                                    const std::optional<json::RawJson>& param) {
  // The label the event came in under and the sender named in it must both be the login view's.
  if (label != kLoginViewLabel || !from || *from != label) return failure("invalid login window control source");
  std::string action;
  if (param) {
    auto parsed = nlohmann::json::parse(param->text, nullptr, false);
    if (parsed.is_object()) {
      auto found = parsed.find("action");
      if (found != parsed.end() && found->is_string()) action = found->get<std::string>();
    }
  }
  // A missing or malformed param leaves the action empty, which is refused here, before any window
  // is looked up.
  if (action != "startDragging" && action != "minimize" && action != "toggleMaximize" && action != "close") {
    return failure("invalid login window control action");
  }
  const std::string main(kMainWindowLabel);
  if (!shell_.has_window(main)) return failure("login host window is not available: " + main);
  if (action == "startDragging") return shell_.start_dragging(main);
  if (action == "minimize") return shell_.minimize(main);
  if (action == "close") return shell_.close_as_user(main);
  auto state = shell_.window_state(main);
  if (!state.has_value()) return state.error();
  // Toggles from the state just read instead of a remembered one, so a change made by other means
  // is taken into account.
  return shell_.set_maximized(main, !state.value().maximized);
}

Result<void> LoginView::resize_embedded_login_view() {
  const std::string label(kLoginViewLabel);
  // Having no view to resize is normal and not an error.
  if (!shell_.has_webview(label)) return {};
  const std::string main(kMainWindowLabel);
  if (!shell_.has_window(main)) return failure("main window is not available");
  auto state = shell_.window_state(main);
  if (!state.has_value()) return state.error();
  auto bounds = scaled_window_extent(main, static_cast<std::uint32_t>(std::max(0, state.value().inner_size.width)),
                                     static_cast<std::uint32_t>(std::max(0, state.value().inner_size.height)));
  if (!bounds.has_value()) return bounds.error();
  // Uses the same bounds calculation as the creation. If the move fails, the size is left alone as
  // well.
  if (auto moved = shell_.set_webview_position(label, {bounds.value().x, static_cast<std::int32_t>(bounds.value().y)});
      !moved.has_value()) {
    return moved;
  }
  return shell_.set_webview_size(label, {static_cast<std::int32_t>(bounds.value().width),
                                         static_cast<std::int32_t>(bounds.value().height)});
}

Result<ViewBounds> LoginView::scaled_window_extent(std::string_view label, std::uint32_t width, std::uint32_t height) {
  auto state = shell_.window_state(std::string(label));
  if (!state.has_value()) return state.error();
  // Only the scale is read from the window here; the extent is the caller's, in physical pixels.
  return login_view_bounds(state.value().scale_factor, width, height);
}

Result<void> LoginView::handle_login_bridge_event(std::string_view label, std::string_view address,
                                                  std::uint64_t view_generation, std::uint64_t view_sequence,
                                                  std::string_view view_secret) {
  // Both checks are needed: a newer view may exist under the same label, and the current sequence
  // may belong to a view that is no longer there.
  if (view_sequence != sequence_.load() || !shell_.has_webview(std::string(label))) return failure(kStaleView);
  if (!secrets_match(callback_secret(address).value_or(""), view_secret)) {
    return failure("login bridge event does not carry the view's secret");
  }
  auto decoded = handle_login_callback(address);
  if (!decoded.has_value()) return decoded.error();
  const LoginBridgeEvent& event = decoded.value();
  const std::string key = event.key.value_or("");
  // Only login data is bound to the generation, so the page can still close its view or move the
  // window after the generation has changed. The commit gets the same generation again, since it
  // may change after this check.
  if (key == "loginInfo") {
    if (auto changed = account_->guard->session_changed_error(view_generation)) return failure(*changed);
  }
  // An event without a sender passes here; window controls ask for one themselves.
  if (label != kLoginViewLabel || event.from == std::optional<std::string>("WeChatLogin")) {
    return failure("login bridge event is not allowed for this window");
  }
  // Answered with success, so the navigation handler does not log a failed callback on top of this
  // warning.
  if (key == "qq" || key == "weibo" || key == "wechat" || key == "appleId") {
    warn("[account][login-window] ignored disabled third-party login event");
    return {};
  }
  info("[account][login-window] event key=" + key);
  if (key == "register") {
    open_login_link_in_browser(registration_page_url());
    return {};
  }
  if (key == "loginInfo") return commit_login_info(event, view_generation);
  if (key == "closeLoginWin") return close_embedded_login_view();
  if (key == "windowControl") return handle_login_window_control(label, event.from, event.param);
  // A key that is not handled above has no effect beyond its log line.
  return {};
}

Result<void> LoginView::commit_login_info(const LoginBridgeEvent& event, std::uint64_t view_generation) {
  LoginInfo info = read_login_info(event.param, seams_.now_rfc3339());
  const auto start = std::chrono::steady_clock::now();
  // Expects the generation of the view that sent the data, not the thread's scoped value that
  // set_login_state uses. Login and token are handed over in one call.
  auto committed =
      account_->guard->commit_login_state_with_token(*app_, view_generation, std::move(info.login), info.token);
  if (!committed.has_value()) return committed.error();
  if (account_->requests) {
    // Logged under the generation the commit returned, with a start time taken just before it.
    account_->requests->log_login_stage(committed.value().generation, "login_info_received", start, 0, std::nullopt);
  }
  // Reached only after a successful commit: the desktop is told of the login as committed, and
  // then the sync is woken.
  apply_login_state(*app_, *account_, committed.value().login);
  account_->neighbours.wake_login_sync();
  return {};
}

}  // namespace velmora::account
