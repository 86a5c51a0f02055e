// The checks that turn stacked values into typed service settings. Each stops
// at its first failing rule and returns only that rule's message.

#include "env/deployment.h"
#include "env/env.h"
#include "common/text.h"

namespace velmora::env {
namespace {

Error check_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// "x//" becomes "x", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The value with every trailing "/" removed; empty counts as missing.
std::optional<std::string> address_value(const EnvValues& values, std::string_view key) {
  auto value = values.value(key);
  if (!value) return std::nullopt;
  std::string address = without_trailing_slashes(*value);
  // A value of "/" therefore gives the caller's "not configured" message, not one about an invalid
  // address.
  if (address.empty()) return std::nullopt;
  return address;
}

bool is_http_scheme(const url::ParsedUrl& parsed) { return parsed.scheme == "http" || parsed.scheme == "https"; }

// An exact comparison: only these three spellings count, the IPv6 one with its brackets.
bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

// The parsed form serves only for checking; the caller gets the configured text without its
// trailing slashes.
Result<std::string> check_account_service_url(const EnvValues& values) {
  auto address = address_value(values, "VITE_TARN_URL");
  if (!address) return check_error("账号服务未配置，请设置 VITE_TARN_URL。");
  auto parsed = url::parse_url(*address);
  if (!parsed.has_value()) return check_error("VITE_TARN_URL 无效：" + parsed.error().message);
  if (!is_http_scheme(parsed.value()) || !parsed.value().has_host()) {
    return check_error("VITE_TARN_URL 必须是完整的 HTTP 或 HTTPS 地址。");
  }
  if (parsed.value().has_query || parsed.value().has_fragment) {
    return check_error("VITE_TARN_URL 不能包含查询参数或锚点。");
  }
  return *address;
}

// Unlike the service addresses, this value keeps its trailing slashes and is returned in parsed
// form. A query or fragment is accepted, but HTTPS is required and a user name or password is
// refused.
Result<url::ParsedUrl> check_login_page_url(const EnvValues& values) {
  auto value = values.value("NIMBRA_LOGIN_PAGE_URL");
  if (!value) return check_error("登录页未配置，请设置 NIMBRA_LOGIN_PAGE_URL。");
  auto parsed = url::parse_url(*value);
  if (!parsed.has_value()) return check_error("NIMBRA_LOGIN_PAGE_URL 无效：" + parsed.error().message);
  const url::ParsedUrl& page = parsed.value();
  if (page.scheme != "https" || !page.has_host() || !page.username.empty() || !page.password.empty()) {
    return check_error("NIMBRA_LOGIN_PAGE_URL 必须是完整且不含凭据的 HTTPS 地址。");
  }
  return parsed;
}

Result<std::string> resolve_feedback_base_url(const EnvValues& values) {
  auto address = address_value(values, "NIMBRA_FEEDBACK_BASE_URL");
  if (!address) return check_error("远程反馈服务未配置，请设置 NIMBRA_FEEDBACK_BASE_URL 后重试。");
  auto parsed = url::parse_url(*address);
  if (!parsed.has_value()) return check_error("NIMBRA_FEEDBACK_BASE_URL 无效：" + parsed.error().message);
  if (parsed.value().scheme != "https" || !parsed.value().has_host()) {
    return check_error("NIMBRA_FEEDBACK_BASE_URL 必须是完整的 HTTPS 地址。");
  }
  // Lower-cased, so "Production" counts too. An unset environment is not production, and the test
  // host is then accepted.
  const std::string environment = text::ascii_lower(values.value("NIMBRA_APP_ENV").value_or(""));
  if (environment == "production" && parsed.value().host == deployment::test_feedback_host) {
    return check_error("生产环境不能使用测试反馈服务。");
  }
  return *address;
}

Result<ServerConfig> parse_server_config(const EnvValues& values) {
  auto address = address_value(values, "NIMBRA_SERVER_BASE_URL");
  if (!address) return check_error("实时语音服务未配置，请设置 NIMBRA_SERVER_BASE_URL 后重试。");
  auto parsed = url::parse_url(*address);
  if (!parsed.has_value()) return check_error("NIMBRA_SERVER_BASE_URL 无效：" + parsed.error().message);
  if (!is_http_scheme(parsed.value())) return check_error("NIMBRA_SERVER_BASE_URL 必须使用 HTTP 或 HTTPS。");

  const std::string profile_text = text::ascii_lower(
      values.value("NIMBRA_SERVER_PROFILE").value_or(is_loopback_host(parsed.value().host) ? "local" : "prod"));
  ServerConfig config;
  if (profile_text == "local") {
    config.profile = ServerProfile::local;
  } else if (profile_text == "test") {
    config.profile = ServerProfile::test;
  } else if (profile_text == "prod") {
    config.profile = ServerProfile::prod;
  } else {
    return check_error("NIMBRA_SERVER_PROFILE 无效：" + profile_text + "，仅支持 local、test、prod。");
  }
  // Comes after the profile is settled, because only the local profile may use plain HTTP.
  if (config.profile != ServerProfile::local && parsed.value().scheme != "https") {
    return check_error("测试和生产环境的实时语音服务必须使用 HTTPS。");
  }
  config.test_user = values.value("NIMBRA_TEST_USER");
  // A test user is accepted for local and test only. Since prod is also the default for hosts that
  // are not loopback, setting one there requires naming the profile.
  if (config.test_user && config.profile == ServerProfile::prod) {
    return check_error("生产环境禁止配置 NIMBRA_TEST_USER。");
  }
  config.base_url = *address;
  return config;
}

// Both values are needed. One message serves either gap, and it repeats neither value.
Result<SigningKeys> check_server_signing_keys(const EnvValues& values) {
  auto key_id = values.value("VITE_NIMBRA_SERVER_KEY_ID");
  auto secret = values.value("VITE_NIMBRA_SERVER_SECRET_KEY");
  if (!key_id || !secret) return check_error("实时语音服务签名配置缺失。");
  return SigningKeys{*key_id, *secret};
}

// The two addresses are optional and checked separately; a blank one simply stays unset. A failure
// in the websocket address also discards a server address that had already passed, since only the
// error is returned.
Result<CustomEndpoints> validate_custom_endpoints(bool test_mode_enabled, std::string_view custom_server,
                                                  std::string_view custom_websocket) {
  CustomEndpoints endpoints;
  // With test mode off, the texts are not even parsed, so an invalid leftover cannot cause an
  // error.
  if (!test_mode_enabled) return endpoints;

  // White space goes first: in "x/ " the space would otherwise shield the slash from removal.
  const std::string server = without_trailing_slashes(text::trim_white_space(custom_server));
  if (!server.empty()) {
    auto parsed = url::parse_url(server);
    if (!parsed.has_value()) return check_error("自定义服务地址无效：" + parsed.error().message);
    if (!is_http_scheme(parsed.value()) || !parsed.value().has_host()) {
      return check_error("自定义服务地址必须是完整的 HTTP 或 HTTPS 地址。");
    }
    if (parsed.value().has_query || parsed.value().has_fragment) {
      return check_error("自定义服务地址不能包含查询参数或锚点。");
    }
    // The account's ticket request and the voice go here: unencrypted only to this machine.
    if (parsed.value().scheme == "http" && !is_loopback_host(parsed.value().host)) {
      return check_error("自定义服务地址只有本机地址可以使用 HTTP，其他地址请使用 HTTPS。");
    }
    endpoints.server = server;
  }

  // Only white space is trimmed here; a trailing slash stays part of the address.
  const std::string websocket(text::trim_white_space(custom_websocket));
  if (!websocket.empty()) {
    auto parsed = url::parse_url(websocket);
    if (!parsed.has_value()) return check_error("自定义 WebSocket 地址无效：" + parsed.error().message);
    const url::ParsedUrl& address = parsed.value();
    if ((address.scheme != "ws" && address.scheme != "wss") || !address.has_host()) {
      return check_error("自定义 WebSocket 地址必须是完整的 WS 或 WSS 地址。");
    }
    // Other query parameters are allowed, in contrast to the server address. The name is compared
    // whole and in any letter case, so "Ticket" is refused and "ticket_type" is not.
    for (const auto& [name, value] : url::parse_form_query(address.query)) {
      if (text::ascii_iequals(name, "ticket")) return check_error("自定义 WebSocket 地址不能包含 ticket 参数。");
    }
    if (address.has_fragment) return check_error("自定义 WebSocket 地址不能包含锚点。");
    // The same rule as for HTTP above: unencrypted traffic only to a loopback host.
    if (address.scheme == "ws" && !is_loopback_host(address.host)) {
      return check_error("自定义 WebSocket 地址只有本机地址可以使用 WS，其他地址请使用 WSS。");
    }
    endpoints.websocket = websocket;
  }
  return endpoints;
}

}  // namespace velmora::env
