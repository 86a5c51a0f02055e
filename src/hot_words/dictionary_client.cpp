/*
 * Builds, sends and reads dictionary requests that stay bound to one sign-in. A
 * PersonalizationAccount is taken first, either from the current login or for a queued job, and
 * passed to every later step. The request is then built with its cookies, sent, read and parsed,
 * and cookies from an accepted answer are written back last. The session is checked again around
 * each step that may take time, so a switch of account ends the work with an error instead of
 * mixing two accounts.
 */
#include "hot_words/dictionary_client.h"

#include "common/text.h"
#include "env/deployment.h"
#include "env/url.h"
#include "hot_words/account_keys.h"
#include "hot_words/dictionary_records.h"
#include "target_languages/target_languages.h"

namespace velmora::hot_words {
namespace {

constexpr std::string_view account_unavailable_text = "当前账号标识不可用，请等待登录状态同步后重试。";

HotWordCommandError account_unavailable() {
  return realtime::local_error("PERSONALIZATION_ACCOUNT_UNAVAILABLE", std::string(account_unavailable_text), true);
}

HotWordCommandError cookie_unavailable(std::string message) {
  return realtime::local_error("PERSONALIZATION_ACCOUNT_COOKIE_UNAVAILABLE", std::move(message), true);
}

std::optional<std::string> trimmed_logged_in_at(const records::LoginState& login) {
  // Signed out, no time, invalid UTF-8 and blank all give nullopt, which the callers report as an
  // unavailable account or treat as no match.
  if (!login.logged_in || !login.logged_in_at.has_value() || !text::is_valid_utf8(*login.logged_in_at)) return std::nullopt;
  const auto trimmed = text::trim_white_space(*login.logged_in_at);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t session_generation(const DictionaryHost& host) {
  // The 0 used without a session is never compared, since check_personalization_session skips the
  // generation in that case.
  return host.service.session == nullptr ? 0 : host.service.session->read_task_scoped_value();
}

}  // namespace

void DictionaryRequest::append_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Leaves the URL untouched, so no separator is left dangling.
  if (pairs.empty()) return;
  // The signed parameters are always there, so the query already exists.
  const auto fragment = http.url.find('#');
  // New pairs must go before the fragment, so it is cut off and put back at the end: "/x?a=1#f"
  // with b=2 becomes "/x?a=1&b=2#f". Cutting it first also keeps a '?' inside the fragment from
  // counting as the start of a query.
  std::string tail = fragment == std::string::npos ? std::string() : http.url.substr(fragment);
  if (fragment != std::string::npos) http.url.erase(fragment);
  http.url += http.url.find('?') == std::string::npos ? "?" : "&";
  http.url += url::serialize_form_pairs(pairs);
  http.url += tail;
}

void DictionaryRequest::attach_json(std::string body) {
  http.body = std::move(body);
  // The header is appended, not replaced, so a second call would leave two Content-Type entries.
  http.headers.emplace_back("Content-Type", "application/json");
}

// This one test decides three things: which URLs production accepts, which requests carry login
// cookies and which responses may update them.
bool dictionary_endpoint_url(std::string_view url) { return target_languages::is_trusted_service_url(url); }

Outcome<ResolvedEndpoint> resolve_dictionary_base_url(const DictionaryHost& host, std::string_view path) {
  const auto settings = host.service.copy_settings();
  auto config = env::resolve_service_endpoint(host.service.env_sources(), settings.test_mode_enabled,
                                              settings.realtime_server_base_url, settings.realtime_websocket_url);
  if (!config.has_value()) return config_invalid_error(config.error().message);
  ResolvedEndpoint endpoint{std::move(config).value(), ""};
  // Nothing is put between the two parts, so any slash needed there must come from one of them.
  endpoint.url = endpoint.config.base_url + std::string(path);
  // Tested on the joined URL, path included. Other profiles may use a different host, but
  // build_dictionary_request then sends no cookie to it.
  if (endpoint.config.profile == env::ServerProfile::prod && !dictionary_endpoint_url(endpoint.url)) {
    return config_invalid_error("生产环境的词典服务必须使用指定的 " +
                                std::string(env::deployment::production_service_domain) + " 服务域名。");
  }
  return endpoint;
}

Outcome<PersonalizationAccount> capture_personalization_account(const DictionaryHost& host) {
  // Read once, so that the key and the sign-in time come from the same login.
  const auto login = host.current_login();
  auto key = correction_account_key(login);
  if (!key.has_value()) return account_unavailable();
  auto logged_in_at = trimmed_logged_in_at(login);
  if (!logged_in_at.has_value()) return account_unavailable();
  return PersonalizationAccount{std::move(*key), std::move(*logged_in_at), session_generation(host)};
}

Outcome<PersonalizationAccount> check_outbox_job_account(const DictionaryHost& host, std::string_view account_key) {
  const auto login = host.current_login();
  // A job may carry any of the login's keys, not just the one capture_personalization_account
  // would choose. The job's own key is kept, while the time and generation come from the present
  // sign-in, so a job queued before the same account signed in again can still go out.
  if (!login_has_account_key(login, account_key)) return account_changed_error();
  auto logged_in_at = trimmed_logged_in_at(login);
  if (!logged_in_at.has_value()) return account_unavailable();
  return PersonalizationAccount{std::string(account_key), std::move(*logged_in_at), session_generation(host)};
}

bool account_matches_login(const records::LoginState& login, const PersonalizationAccount& account) {
  if (!login_has_account_key(login, account.account_key)) return false;
  const auto logged_in_at = trimmed_logged_in_at(login);
  // The time is compared as trimmed text, so the same account signed in anew no longer matches a
  // snapshot taken earlier.
  return logged_in_at.has_value() && *logged_in_at == account.logged_in_at;
}

Outcome<Ok> check_personalization_session(const DictionaryHost& host, const PersonalizationAccount& account) {
  // The generation is checked first, so a changed session is reported as a cookie error even when
  // the login differs too. Without a session only the login is compared.
  if (host.service.session != nullptr) {
    if (auto changed = host.service.session->session_changed_error(account.session_generation)) {
      return cookie_unavailable(*changed);
    }
  }
  if (!account_matches_login(host.current_login(), account)) return account_changed_error();
  return Ok{};
}

Outcome<DictionaryRequest> build_dictionary_request(std::string url, std::string method, const DictionaryHost& host,
                                                    const PersonalizationAccount& account,
                                                    const env::ServerConfig& config,
                                                    const realtime::RealtimeTicketSignedParameters& params) {
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  std::optional<std::string> cookie;
  const bool trusted = dictionary_endpoint_url(url);
  // A URL that fails the test still gets a request, only without cookies. For one that passes,
  // missing cookies are an error, so it is never sent without them.
  if (trusted) {
    if (host.service.session == nullptr) return cookie_unavailable("登录 Cookie 不可用。");
    auto read = host.service.session->read_login_cookies_for_request(url, account.session_generation);
    if (!read.has_value()) return cookie_unavailable(read.error().message);
    cookie = std::move(read).value();
  }
  // The sign-in may have changed while the cookies were read. Without this second check, one
  // account's cookies could go out with a request made for another.
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  DictionaryRequest request;
  request.http.method = std::move(method);
  request.http.timeout = dictionary_request_timeout;
  request.http.headers.emplace_back("Accept", "application/json");
  request.http.url = realtime::write_signed_params_query(params, url);
  if (cookie.has_value()) request.http.headers.emplace_back("Cookie", *cookie);
  // The test user header is left out in production even when one is configured.
  if (config.profile != env::ServerProfile::prod && config.test_user.has_value()) {
    request.http.headers.emplace_back("X-Nimbra-User", *config.test_user);
  }
  request.http.follow_redirects = true;
  request.sends_cookies = cookie.has_value();
  return request;
}

Outcome<DictionaryResponse> read_dictionary_response(const DictionaryRequest& request, const DictionaryHost& host,
                                                     const PersonalizationAccount& account) {
  // Time may have passed since the request was built, so the session is checked once more before
  // anything is sent.
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  auto transport = [](const std::string& text) {
    return realtime::local_error("HOT_WORD_TRANSPORT_ERROR", "无法连接个性化服务：" + text, true);
  };
  auto exchange = host.service.http->start(request.http);
  if (!exchange.has_value()) return transport(exchange.error().message);
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return transport(head.error().message);
  // Stops before the body is read if the account changed while waiting for the head.
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  DictionaryResponse response;
  response.status = static_cast<std::uint16_t>(head.value().status);
  response.url = std::move(head.value().url);
  response.headers = std::move(head.value().headers);
  // Judged by the response's own URL, not the request's, because redirects are followed and may
  // end on another host.
  response.from_dictionary_host = dictionary_endpoint_url(response.url);
  auto body = exchange.value()->read_body();
  if (!body.has_value()) {
    // Unlike the transport errors above, this one keeps the HTTP status, since the head had
    // already arrived.
    return HotWordCommandError{response.status, "HOT_WORD_RESPONSE_INVALID",
                               "读取个性化服务响应失败：" + body.error().message, true, ""};
  }
  response.body = std::move(body).value();
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  return response;
}

Outcome<Ok> store_dictionary_response_cookies(const DictionaryHost& host, const PersonalizationAccount& account,
                                              const DictionaryResponse& response) {
  // Cookies from any other host are ignored, but the session must still match for the call to
  // succeed.
  if (!response.from_dictionary_host) return check_personalization_session(host, account);
  if (auto checked = check_personalization_session(host, account); error_of(checked) != nullptr) return *error_of(checked);
  if (host.service.session == nullptr) return cookie_unavailable("登录 Cookie 不可用。");
  auto written = host.service.session->write_login_cookies_after_request(response.url, response.headers,
                                                                         account.session_generation);
  if (!written.has_value()) return cookie_unavailable(written.error().message);
  // Success therefore also means that the sign-in was still the same after the cookies were
  // written.
  return check_personalization_session(host, account);
}

Outcome<Ok> parse_personalization_response(const DictionaryRequest& request, const DictionaryHost& host,
                                           const PersonalizationAccount& account) {
  auto response = read_dictionary_response(request, host, account);
  if (const auto* error = error_of(response)) return *error;
  const auto& answer = std::get<DictionaryResponse>(response);
  auto envelope = parse_hot_word_api_response(answer.body);
  if (!envelope.has_value()) {
    // An unreadable body is worth a retry only with a 5xx status: 502 with an HTML page is
    // retryable, 404 with the same page is not.
    const bool server_side = answer.status >= 500 && answer.status <= 599;
    return HotWordCommandError{answer.status, "HOT_WORD_RESPONSE_INVALID",
                               "个性化服务返回了无法识别的数据：" + envelope.error().message, server_side, ""};
  }
  // Both the status and the envelope must agree: 200 with code 0 succeeds, while 200 with code 7
  // or 500 with code 0 goes to the error mapping. Cookies are stored only on success, so those of
  // a refused answer are dropped.
  const bool accepted_status = answer.status < 400 || answer.status > 599;
  if (accepted_status && envelope.value().code == 0) return store_dictionary_response_cookies(host, account, answer);
  return account_retry_required_error(map_dictionary_error(answer.status, envelope.value()));
}

HotWordCommandError account_retry_required_error(HotWordCommandError error) {
  // Either sign is enough, the HTTP status or the mapped code. The error becomes retryable so the
  // work can wait for its account to return. The status is kept, and other errors pass through
  // unchanged.
  if (error.status != 401 && error.code != "AUTH_REQUIRED") return error;
  error.code = "AUTH_ACCOUNT_RETRY_REQUIRED";
  error.message = "请求所属账号的登录状态暂不可用，将在该账号恢复后重试。";
  error.retryable = true;
  return error;
}

HotWordCommandError account_changed_error() {
  return realtime::local_error("PERSONALIZATION_ACCOUNT_CHANGED", "请求所属账号已切换，将在原账号恢复后重试。", true);
}

}  // namespace velmora::hot_words
