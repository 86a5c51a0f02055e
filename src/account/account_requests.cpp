/*
 * Carries out the account service's HTTP requests and turns their answers into outcomes or
 * user-facing errors. fetch_account_endpoint adds the login cookies and check_in_device a session
 * token; both then go through send_account_request, which checks the login generation, applies the
 * current attempt's deadline and writes the answer's cookies back. The body is read afterwards
 * through read_body_text and then parsed. Cookie reads and writes log their stages, with an error
 * class taken from the bracketed tag at the start of the error text.
 */
#include "account/account_requests.h"

#include <cstdlib>

#include "account/cookie_bridge.h"
#include "account/session_guard.h"
#include "account_cookies/cookie.h"
#include "common/json/record.h"
#include "common/text.h"
#include "diagnostics/log_facility.h"
#include "env/url.h"

namespace velmora::json {

template <>
struct Record<account::AccountInfoData> {
  static constexpr std::string_view name = "AccountInfoData";
  static constexpr auto fields = std::make_tuple(absent_omitted("vmuserid", &account::AccountInfoData::vmuserid));
};

template <>
struct Record<account::AccountInfoResponse> {
  using R = account::AccountInfoResponse;
  static constexpr std::string_view name = "AccountInfoResponse";
  // An answer without code does not parse, while msg and data may be missing; account_info_outcome
  // handles their absence.
  static constexpr auto fields = std::make_tuple(required("code", &R::code), absent_omitted("msg", &R::msg),
                                                 absent_omitted("data", &R::data));
};

}  // namespace velmora::json

namespace velmora::account {

VELMORA_JSON_RECORD(AccountInfoData)
VELMORA_JSON_RECORD(AccountInfoResponse)

namespace {

Error failure(std::string text) { return make_error(ErrorCode::unavailable, std::move(text)); }

// The bracketed tag is more than display text: stage_error_class extracts it for the log, and a
// tag containing "timeout" sets timedOut there. Keep the bracket as the first character.
constexpr std::string_view kRequestTimeout = "[account_request_timeout] 账号服务请求超时，请重试。";
constexpr std::string_view kNetworkFailed = "[account_network_failed] 无法连接账号服务，请检查网络后重试。";
constexpr std::string_view kReadFailedPrefix = "读取账号服务响应失败：";
constexpr std::string_view kFormatInvalidPrefix = "账号服务响应格式无效：";

// Recognises a timeout by the client's wording as well as its code, since failure in this file
// uses the same code for other errors. If the client's message stops beginning with "timed out",
// timeouts are reported as network failures and no longer expire the attempt.
bool is_client_timeout(const Error& error) {
  return error.code == ErrorCode::unavailable && error.message.starts_with("timed out");
}

// A cookie wait of a verification attempt ends by the attempt's deadline.
std::chrono::steady_clock::time_point cookie_wait_end(std::chrono::steady_clock::time_point own) {
  const AttemptDeadline* attempt = current_attempt_deadline();
  return attempt != nullptr ? attempt->bound(own) : own;
}

// A request whose limit was the attempt's deadline and that timed out was
// ended by that deadline.
void note_attempt_deadline(bool limited_by_attempt, const Error& error) {
  // A timeout under the request's own shorter limit leaves the attempt running, which is why the
  // flag is checked and not just the error.
  AttemptDeadline* attempt = current_attempt_deadline();
  if (limited_by_attempt && attempt != nullptr && is_client_timeout(error)) attempt->expire();
}

}  // namespace

Result<AccountInfoResponse> parse_account_info_response(std::string_view body) {
  return json::from_text<AccountInfoResponse>(body);
}

// Code 0 gives true, with no id when data is missing or vmuserid is blank. Code 2035 is an
// ordinary answer with false, not an error, so callers must look at the outcome and not just at
// whether the call succeeded. Other codes become errors, with the service's msg preferred over the
// text that names the code.
Result<AccountInfoOutcome> account_info_outcome(const AccountInfoResponse& response) {
  if (response.code == 0) {
    return AccountInfoOutcome{true, response.data.has_value() ? non_blank_text(response.data->vmuserid) : std::nullopt};
  }
  if (response.code == 2035) return AccountInfoOutcome{false, std::nullopt};
  if (non_blank_text(response.msg).has_value()) return failure(*response.msg);
  return failure("获取登录状态失败（code: " + std::to_string(response.code) + "）。");
}

// The computer name goes out twice, as deviceName and as device, and rnd is the time in
// milliseconds as decimal text.
std::vector<std::pair<std::string, std::string>> check_in_query(const std::string& computer_name, std::int64_t rnd_ms,
                                                                const std::string& device_id) {
  return {{"product", "TARN"},       {"cf", "7"},           {"newjson", "true"},
          {"version", "2.0"},        {"deviceName", computer_name}, {"rnd", std::to_string(rnd_ms)},
          {"um", "true"},            {"keyfrom", "pellandra.main"}, {"imei", device_id},
          {"device", computer_name}};
}

std::string computer_name() {
  const char* value = std::getenv("COMPUTERNAME");
  // Text that is not valid UTF-8 is replaced as a whole by "unknown", as is an unset variable. A
  // variable that is set but empty is returned empty.
  if (value == nullptr || !text::is_valid_utf8(value)) return "unknown";
  return value;
}

// For "[account_request_timeout] ..." this returns account_request_timeout: the search for the
// closing bracket starts at 1, and the length close - 1 leaves out both brackets. Text without a
// complete leading tag falls back to account_verify_failed.
std::string stage_error_class(const std::optional<std::string>& error) {
  if (!error.has_value()) return "none";
  if (error->starts_with('[')) {
    const std::size_t close = error->find(']', 1);
    if (close != std::string::npos) return error->substr(1, close - 1);
  }
  return "account_verify_failed";
}

AccountRequests::AccountRequests(SessionGuard& guard, CookieBridge& bridge, state::HttpClient client,
                                 AccountRequestSeams seams)
    : guard_(guard), bridge_(bridge), client_(std::move(client)), seams_(std::move(seams)) {
  // The clock is the one seam given a default. The service address, device id and computer name
  // are called without such a check, so the creator must supply them.
  if (!seams_.now_unix_ms) {
    seams_.now_unix_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

void AccountRequests::log_login_stage(std::uint64_t generation, std::string_view stage,
                                      std::chrono::steady_clock::time_point start, std::size_t cookie_count,
                                      const std::optional<std::string>& error) const {
  const std::string error_class = stage_error_class(error);
  const bool timed_out = error_class.find("timeout") != std::string::npos;
  // Checked before the login view is looked up, so that lookup is skipped when the line would not
  // be logged.
  if (!diagnostics::log_enabled(diagnostics::LogLevel::info)) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const bool view = bridge_.locate_login_webview().has_value();
  diagnostics::log_info(kStageTarget, "[account][login-stage] stage=" + std::string(stage) +
                                          " generation=" + std::to_string(generation) +
                                          " elapsedMs=" + std::to_string(elapsed) +
                                          " cookieCount=" + std::to_string(cookie_count) +
                                          " webviewExists=" + (view ? "true" : "false") +
                                          " errorClass=" + error_class + " timedOut=" + (timed_out ? "true" : "false"));
}

Result<std::optional<std::string>> AccountRequests::read_login_cookies_for_request(std::string_view url,
                                                                                   std::uint64_t generation) {
  // One start time serves both the cookie deadline and the elapsed time in the log, so the logged
  // time can be compared with the limit. The count stays 0 unless the bridge sets it.
  const auto start = std::chrono::steady_clock::now();
  log_login_stage(generation, "cookie_read_started", start, 0, std::nullopt);
  std::size_t count = 0;
  auto header = bridge_.read_login_cookies(generation, url, cookie_wait_end(start + seams_.cookie_deadline), count);
  log_login_stage(generation, "cookie_read_completed", start, count,
                  header.has_value() ? std::nullopt : std::optional<std::string>(header.error().message));
  return header;
}

Result<void> AccountRequests::write_login_cookies_after_request(std::string_view url,
                                                                const std::vector<state::HttpHeader>& headers,
                                                                std::uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  auto written = bridge_.write_login_cookies(generation, url, headers, cookie_wait_end(start + seams_.cookie_deadline));
  // Counts the Set-Cookie values the answer carried, not those stored, so the log shows the same
  // count when the write failed.
  const std::size_t count = account_cookies::set_cookie_values(headers).size();
  log_login_stage(generation, "cookie_write_completed", start, count,
                  written.has_value() ? std::nullopt : std::optional<std::string>(written.error().message));
  return written;
}

Result<AccountResponse> AccountRequests::send_account_request(const state::HttpRequest& request,
                                                              std::uint64_t generation) {
  // A request captured under a login that has since changed is refused before anything is sent.
  if (auto changed = guard_.session_changed_error(generation)) return failure(*changed);
  // A verification attempt's request ends by the attempt's deadline, and
  // none starts after it.
  state::HttpRequest bounded = request;
  bool limited_by_attempt = false;
  if (const AttemptDeadline* attempt = current_attempt_deadline()) {
    if (attempt->passed()) return failure(std::string(kRequestTimeout));
    const auto own = request.timeout.value_or(client_.total_timeout());
    // The attempt's remaining time replaces the request's own limit only when it is shorter, or
    // when the own limit is 0, which counts as no limit. With 30 s of its own and 5 s left the
    // request gets 5 s and is marked; with 3 s of its own it keeps them unmarked.
    if (const auto left = attempt->request_limit(); left && (own.count() == 0 || *left < own)) {
      bounded.timeout = left;
      limited_by_attempt = true;
    }
  }
  auto started = client_.start(bounded);
  // A failed start is carried over as a failed head, so both failures take the one error path
  // below.
  Result<state::HttpResponseHead> head = started.has_value() ? started.value()->wait_head()
                                                             : Result<state::HttpResponseHead>(started.error());
  if (!head.has_value()) {
    // Must see the client's own error: the text returned on the next line starts with a bracketed
    // tag and would no longer be recognised as a timeout.
    note_attempt_deadline(limited_by_attempt, head.error());
    return failure(std::string(is_client_timeout(head.error()) ? kRequestTimeout : kNetworkFailed));
  }
  // The exchange moves into the response because the body is still unread. The flag goes along so
  // that a timeout while reading the body can also expire the attempt.
  AccountResponse response{std::move(head).value(), std::move(started).value(), limited_by_attempt};
  // Written back before the status is judged: an error answer's cookies
  // still reach the login view.
  auto written = write_login_cookies_after_request(response.head.url, response.head.headers, generation);
  // A failed cookie write takes precedence over the status: a 500 answer whose cookies could not
  // be written reports the write error.
  if (!written.has_value()) return written.error();
  if (response.head.status < 200 || response.head.status > 299) {
    return failure("[account_http_failed] 账号服务请求失败（" + std::to_string(response.head.status) + "），请重试。");
  }
  return response;
}

Result<AccountResponse> AccountRequests::fetch_account_endpoint(std::string_view url) {
  state::HttpRequest request;
  request.url = std::string(url);
  request.headers.emplace_back("Accept", "application/json");
  request.follow_redirects = true;
  // Read once and used for the cookie read, the generation check and the cookie write, so that all
  // three refer to the same login.
  const std::uint64_t generation = read_task_scoped_value(guard_);
  auto cookies = read_login_cookies_for_request(url, generation);
  if (!cookies.has_value()) return cookies.error();
  // When no cookies were found, the Cookie header is left out and the request is still sent.
  if (cookies.value().has_value()) request.headers.emplace_back("Cookie", *cookies.value());
  return send_account_request(request, generation);
}

// Returns the client's error text as it is; callers put their own prefix before it. Bytes that are
// not valid UTF-8 do not fail the read, as the decoding is lossy.
Result<std::string> AccountRequests::read_body_text(AccountResponse& response) {
  auto body = response.exchange->read_body();
  if (!body.has_value()) {
    note_attempt_deadline(response.limited_by_attempt, body.error());
    return body.error();
  }
  return text::decode_utf8_lossy(body.value());
}

// Each step wraps its failure differently: address and request errors pass through unchanged,
// while read and format errors gain a prefix that tells them apart.
Result<AccountInfoOutcome> AccountRequests::query_account_info() {
  auto base = seams_.account_service_url();
  if (!base.has_value()) return base.error();
  auto response = fetch_account_endpoint(base.value() + "/login/acc/query/accountinfo");
  if (!response.has_value()) return response.error();
  auto body = read_body_text(response.value());
  if (!body.has_value()) return failure(std::string(kReadFailedPrefix) + body.error().message);
  auto parsed = parse_account_info_response(body.value());
  if (!parsed.has_value()) return failure(std::string(kFormatInvalidPrefix) + parsed.error().message);
  return account_info_outcome(parsed.value());
}

Result<MergedSession> AccountRequests::check_in_device(std::string_view session_token) {
  const std::string token(text::trim_white_space(session_token));
  // A blank token is not an error: the result is an empty session, and neither the service address
  // nor the device id is asked for.
  if (token.empty()) return MergedSession{};
  auto base = seams_.account_service_url();
  if (!base.has_value()) return base.error();
  auto device = seams_.device_id();
  if (!device.has_value()) return device.error();
  const std::string name = seams_.computer_name();
  const std::string address = base.value() + "/login/acc/co/cq";
  auto parsed = url::parse_url(address);
  if (!parsed.has_value()) return failure(parsed.error().message);
  state::HttpRequest request;
  request.url = parsed.value().href + "?" + url::serialize_form_pairs(check_in_query(name, seams_.now_unix_ms(), device.value()));
  // The token identifies the session here, so the login cookies are not read from the bridge as in
  // fetch_account_endpoint. Cookies set by the answer are still written back by
  // send_account_request.
  request.headers = {{"Accept", "application/json"}, {"tarn-pc", token}, {"Cookie", ""}};
  const std::uint64_t generation = read_task_scoped_value(guard_);
  auto response = send_account_request(request, generation);
  if (!response.has_value()) return response.error();
  auto body = read_body_text(response.value());
  if (!body.has_value()) return failure(std::string(kReadFailedPrefix) + body.error().message);
  auto session = parse_session_response(body.value());
  if (!session.has_value()) return failure(std::string(kFormatInvalidPrefix) + session.error().message);
  return merge_session_response(std::move(session).value());
}

}  // namespace velmora::account
