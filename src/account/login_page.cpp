/*
 * Composes the page address, the script and the bounds of the embedded login view from plain
 * values, without touching a window or stored state. Addresses go through the URL parser first, so
 * comparisons and edits work on its parsed form rather than on raw text. The script comes from a
 * compiled-in template whose placeholders are replaced one after another, with outside text
 * inserted as JSON literals.
 */
#include "account/login_page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "env/deployment.h"
#include "env/url.h"

namespace velmora::account {
namespace {

constexpr std::string_view kScriptTemplate =
#include "account/login_script.inl"
    ;

// A JSON string literal of `text`; `fallback` when it is not valid UTF-8.
std::string json_literal(const std::string& text, std::string_view fallback) {
  // By default dump throws on text that is not valid UTF-8. Otherwise it adds the quotes and
  // escapes, so a quote or backslash in the value cannot end the literal early in the script.
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return std::string(fallback);
  }
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search goes on behind the inserted value. A value that contains its own placeholder is
  // therefore not expanded again, and the loop ends.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Two addresses of such a scheme that both leave the port out still compare as equal in
  // same_origin, as nothing equals nothing.
  return std::nullopt;
}

}  // namespace

LoginTheme resolve_login_theme(std::string_view setting, std::optional<shell::Theme> main_window_theme) {
  if (setting == "light") return LoginTheme::light;
  if (setting == "dark") return LoginTheme::dark;
  return main_window_theme == shell::Theme::dark ? LoginTheme::dark : LoginTheme::light;
}

shell::Rgba login_background(LoginTheme theme) {
  return theme == LoginTheme::dark ? shell::Rgba{30, 31, 33, 255} : shell::Rgba{255, 255, 255, 255};
}

Result<std::string> login_page_url_with_theme(std::string_view login_page_url, LoginTheme theme) {
  auto parsed = url::parse_url(login_page_url);
  if (!parsed.has_value()) return parsed.error();
  const url::ParsedUrl& page = parsed.value();
  std::string href = page.href;
  const std::size_t fragment_at = page.has_fragment ? href.find('#') : std::string::npos;
  std::string fragment = fragment_at == std::string::npos ? std::string() : href.substr(fragment_at);
  std::string head = href.substr(0, fragment_at);
  const std::string pairs =
      url::serialize_form_pairs({{"theme", theme == LoginTheme::dark ? "dark" : "light"}, {"embedded", "1"}});
  const std::size_t mark = head.find('?');
  // An address without a query gets the question mark, one that ends in a bare question mark needs
  // no separator, and one with pairs gets an ampersand.
  if (mark == std::string::npos) {
    head += "?";
  } else if (mark + 1 != head.size()) {
    head += "&";
  }
  return head + pairs + fragment;
}

std::string login_device_id(std::string_view stored_device_id) {
  std::string id;
  // Removes hyphens and checks nothing else: length, digits and letter case stay as they were
  // stored.
  for (char c : stored_device_id) {
    if (c != '-') id += c;
  }
  return id;
}

std::string build_webview_init_script(const LoginScriptInputs& inputs) {
  std::string script(kScriptTemplate);
  // The secret goes in first, before any outside text could carry a placeholder.
  replace_all(script, "__BRIDGE_SECRET__", json_literal(inputs.secret, "\"\""));
  // A constant of the program, inserted as it stands. The texts taken from the inputs get their
  // quotes from json_literal.
  replace_all(script, "__APP_VERSION__", std::string(kAppVersion));
  replace_all(script, "__DEVICE_ID__", json_literal(inputs.device_id, "\"\""));
  replace_all(script, "__WINDOW_LABEL__", json_literal(inputs.label, "\"\""));
  replace_all(script, "__DISTRIBUTION_CHANNEL__", json_literal(inputs.install_channel, "\"direct\""));
  replace_all(script, "__WINDOWS_WINDOW_CONTROLS__", "false");
  replace_all(script, "__ALLOW_WINDOW_MINIMIZE__", inputs.allow_minimize ? "true" : "false");
  replace_all(script, "__ALLOW_WINDOW_MAXIMIZE__", "true");
  return script;
}

std::string random_view_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secret is worse than no view
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Two digits for each byte, high half first: 0xa7 gives a7, and the 32 bytes give 64 characters.
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto left = url::parse_url(a);
  auto right = url::parse_url(b);
  if (!left.has_value() || !right.has_value()) return false;
  const url::ParsedUrl& x = left.value();
  const url::ParsedUrl& y = right.value();
  if (x.scheme != y.scheme || x.host != y.host) return false;
  return (x.port ? x.port : default_port(x.scheme)) == (y.port ? y.port : default_port(y.scheme));
}

std::optional<std::string> address_origin(std::string_view address) {
  auto parsed = url::parse_url(address);
  if (!parsed.has_value() || !parsed.value().has_host()) return std::nullopt;
  const url::ParsedUrl& page = parsed.value();
  std::string origin = page.scheme + "://" + page.host;
  // For https, port 443 is dropped and 8443 is kept. A scheme without a default port keeps any
  // port given.
  if (page.port && page.port != default_port(page.scheme)) origin += ":" + std::to_string(*page.port);
  return origin;
}

std::string address_scheme(std::string_view address) {
  auto parsed = url::parse_url(address);
  // The empty text equals no scheme name, so a caller that tests for http or https refuses such an
  // address.
  return parsed.has_value() ? parsed.value().scheme : std::string();
}

ViewBounds login_view_bounds(double scale_factor, std::uint32_t client_width, std::uint32_t client_height) {
  // At a scale of 1.25 the band is 57.5, which rounds to 58. The clamp below keeps the conversion
  // to an unsigned integer within its range.
  const double top = std::round(46.0 * scale_factor);  // halves away from zero
  const double limited = std::clamp(top, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  const auto band = static_cast<std::uint32_t>(limited);
  // A client area shorter than the band gets height 0, since the unsigned subtraction would wrap:
  // 40 minus 46 would be a huge number.
  return ViewBounds{0, band, client_width, client_height < band ? 0 : client_height - band};
}

std::string registration_page_url() {
  std::string address(env::deployment::registration_site);
  // The values are form-encoded, so a reserved character in one of them cannot split the query.
  address.append("/regInitialized?")
      .append(url::serialize_form_pairs({{"pd", std::string(env::deployment::registration_product)},
                                         {"pkid", std::string(env::deployment::registration_product_key)},
                                         {"pkht", std::string(env::deployment::registration_home_domain)}}));
  return address;
}

std::string terms_of_service_url() {
  return "https://" + std::string(env::deployment::static_page_host) + "/tarn/law/velmora_service.html";
}

std::string privacy_policy_url() {
  return "https://" + std::string(env::deployment::static_page_host) + "/tarn/law/velmora_privacy.html";
}

}  // namespace velmora::account
