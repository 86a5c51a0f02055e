/*
 * Opens the login view on request and signs the account out. Logout first advances the login
 * generation, then asks the account service to reset the session under that generation, and
 * commits and applies the signed-out state only after the service has agreed. Opening the view is
 * refused quietly while an account is signed in, unless the request allows it.
 */
#include "account/account_commands.h"

#include "account/account_requests.h"
#include "account/generation_scope.h"
#include "account/login_transitions.h"
#include "account/login_view.h"
#include "account/session_guard.h"
#include "common/json/record.h"
#include "common/text.h"
#include "account/commands_log.h"

namespace velmora::json {

template <>
struct Record<account::LoginWindowRequest> {
  using R = account::LoginWindowRequest;
  static constexpr std::string_view name = "LoginWindowRequest";
  static constexpr std::size_t min_elements = 2;
  static constexpr auto fields = std::make_tuple(absent_omitted("source", &R::source).needed_in_array(),
                                                 absent_omitted("allowWhenLoggedIn", &R::allow_when_logged_in)
                                                     .needed_in_array());
};

template <>
struct Record<account::LogoutResponse> {
  using R = account::LogoutResponse;
  static constexpr std::string_view name = "LogoutResponse";
  static constexpr auto fields = std::make_tuple(required("code", &R::code), absent_omitted("msg", &R::msg));
};

}  // namespace velmora::json

namespace velmora::account {

VELMORA_JSON_RECORD(LoginWindowRequest)
VELMORA_JSON_RECORD(LogoutResponse)

namespace {

using commands_log::failure;
using commands_log::info;

}  // namespace

Result<void> open_login_window(state::AppState& app, Account& account, const std::optional<LoginWindowRequest>& request) {
  const std::string source(login_request_source(request ? request->source : std::nullopt));
  // An absent request, an absent field and false all count as not allowed; it takes an explicit
  // true.
  const bool allow = request && request->allow_when_logged_in == std::optional<bool>(true);
  const records::LoginState current = get_login_state(app);
  // Comes before the check for a login view, so a signed-in account gets success even where no
  // view exists. The current state is applied again on this path.
  if (current.logged_in && !allow) {
    info("[account][login-window] phase=blocked source=" + source + " reason=already-signed-in");
    apply_login_state(app, account, current);
    return {};
  }
  info("[account][login-window] phase=requested source=" + source + " loggedIn=" + (current.logged_in ? "true" : "false") +
       " allowWhenLoggedIn=" + (allow ? "true" : "false"));
  if (!account.login_view) return failure("the embedded login view is not available in this build");
  return account.login_view->open_embedded_login_view(source, allow);
}

Result<LogoutResponse> parse_logout_response(std::string_view body) { return json::from_text<LogoutResponse>(body); }

// Code 0 is success whatever msg says. A msg of white space alone is treated as absent, so code 7
// with such a msg yields the text with "code: 7"; any other msg is passed on untrimmed.
Result<void> judge_logout_response(const LogoutResponse& response) {
  if (response.code == 0) return {};
  if (response.msg && !text::trim_white_space(*response.msg).empty()) return failure(*response.msg);
  return failure("退出登录失败（code: " + std::to_string(response.code) + "）。");
}

// A status outside 200 to 299 already comes back as an error from fetch_account_endpoint, so the
// body judged here belongs to a successful HTTP answer.
Result<void> request_logout_reset(Account& account) {
  if (!account.requests) return failure("the account service requests are not available in this build");
  auto base = account.requests->account_service_url();
  if (!base.has_value()) return base.error();
  auto response = account.requests->fetch_account_endpoint(base.value() + "/login/acc/se/reset");
  if (!response.has_value()) return response.error();
  auto body = AccountRequests::read_body_text(response.value());
  if (!body.has_value()) return failure("读取账号服务响应失败：" + body.error().message);
  auto parsed = parse_logout_response(body.value());
  if (!parsed.has_value()) return failure("账号服务响应格式无效：" + parsed.error().message);
  return judge_logout_response(parsed.value());
}

Result<records::LoginState> logout_account(state::AppState& app, Account& account) {
  // The same number fences the whole logout: the scope hands it to the reset request, which reads
  // its generation from the task scope, and the commit below receives it again.
  const std::uint64_t fenced = account.guard->advance_login_generation();
  {
    GenerationScope scope(fenced);
    // On failure nothing is committed or applied, so the account is not shown as signed out while
    // the service still holds the session.
    if (auto reset = request_logout_reset(account); !reset.has_value()) return reset.error();
  }
  auto committed = account.guard->commit_signed_out_state(app, fenced);
  if (!committed.has_value()) return committed.error();
  apply_signed_out_state(app, account);
  apply_login_state(app, account, committed.value().login);
  return committed.value().login;
}

}  // namespace velmora::account
