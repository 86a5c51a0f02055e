#pragma once

// What the embedded login view is made of: the page address with the theme
// and the embedded flag, the device id in the page's form, the
// initialization script, and the address rules its navigation handler
// applies. All pure: the view (login_view.h) gathers the inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/window_description.h"

namespace velmora::account {

inline constexpr std::string_view kLoginViewLabel = "account-login";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kLoginEventScheme = "velmora-login";
// The version of the program's version resource.
inline constexpr std::string_view kAppVersion = "1.1.0";

enum class LoginTheme { invalid = 0, light, dark };

// The theme setting decides unless it is neither "light" nor "dark"; then
// the main window's theme does (nothing known: light).
LoginTheme resolve_login_theme(std::string_view setting, std::optional<shell::Theme> main_window_theme);
shell::Rgba login_background(LoginTheme theme);

// "theme" and "embedded=1" appended to the address's query, form-encoded,
// after the pairs it has, in front of its fragment.
Result<std::string> login_page_url_with_theme(std::string_view login_page_url, LoginTheme theme);

// A UUID text becomes its 32 hexadecimal digits.
std::string login_device_id(std::string_view stored_device_id);

struct LoginScriptInputs {
  std::string device_id;
  std::string label;
  bool allow_minimize = true;
  std::string install_channel;
  // Rides with every event the page sends; the view refuses events without it.
  std::string secret;
};
std::string build_webview_init_script(const LoginScriptInputs& inputs);
// 32 random bytes as hexadecimal digits, from the system's generator.
std::string random_view_secret();

// Same scheme and host, and the same port with a missing one read as the
// scheme's default. Either address not parsing: not the same origin.
bool same_origin(std::string_view a, std::string_view b);
// "scheme://host[:port]" with a default port left out; nothing when the
// address has no host or does not parse.
std::optional<std::string> address_origin(std::string_view address);
// Lower-case scheme without ":"; empty when the address does not parse.
std::string address_scheme(std::string_view address);

// The view's bounds in the host's client area, physical pixels: the top 46
// logical pixels (the main window's own title bar) stay uncovered.
struct ViewBounds {
  std::int32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ViewBounds&, const ViewBounds&) = default;
};
ViewBounds login_view_bounds(double scale_factor, std::uint32_t client_width, std::uint32_t client_height);

// The pages opened in the browser: the registration page of the login
// bridge and the two legal pages.
std::string registration_page_url();
std::string terms_of_service_url();
std::string privacy_policy_url();

}  // namespace velmora::account
