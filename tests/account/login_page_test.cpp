// The builders of the login view: page address, device id, script
// placeholders, origin rules and bounds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/login_page.h"

namespace velmora::account {
namespace {

// Checks the functions that prepare the login view's inputs: they turn an address, a theme
// setting, a device id, a scale factor or a set of script inputs into plain values. No fixture or
// shared state is involved; each test calls the functions directly and compares what they return,
// often row by row from a table, with a trace naming the failing row. Expected texts are mostly
// spelled out in full, so a changed separator, quote or rounding shows up here.
TEST(LoginPageAddress, AppendsThemeAndEmbeddedAfterTheQuery_InFrontOfTheFragment) {
  // A page without a query gains one with ?, an existing query is extended with &, and a bare
  // trailing ? takes the parameters directly, so /p? becomes /p?theme=dark&embedded=1. Escapes
  // such as %20 pass through unchanged.
  struct Case {
    const char* page;
    LoginTheme theme;
    const char* expected;
  } cases[] = {
      {"https://login.test/login/index.html#/", LoginTheme::light,
       "https://login.test/login/index.html?theme=light&embedded=1#/"},
      {"https://login.test/p?a=1&b=x%20y#/route?q=2", LoginTheme::dark,
       "https://login.test/p?a=1&b=x%20y&theme=dark&embedded=1#/route?q=2"},
      {"https://login.test/p?", LoginTheme::dark, "https://login.test/p?theme=dark&embedded=1"},
      {"https://login.test:8443/", LoginTheme::light, "https://login.test:8443/?theme=light&embedded=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto address = login_page_url_with_theme(c.page, c.theme);
    ASSERT_TRUE(address.has_value()) << address.error().message;
    EXPECT_EQ(address.value(), c.expected);
  }
  EXPECT_FALSE(login_page_url_with_theme("not an address", LoginTheme::light).has_value());
}

TEST(LoginPageAddress, ThemeSettingDecides_ElseTheMainWindow_ElseLight) {
  // An explicit setting beats the window's theme, which is why each is paired with its opposite.
  // Under "system" the window decides; no theme and follow_system both end in light.
  EXPECT_EQ(resolve_login_theme("dark", shell::Theme::light), LoginTheme::dark);
  EXPECT_EQ(resolve_login_theme("light", shell::Theme::dark), LoginTheme::light);
  EXPECT_EQ(resolve_login_theme("system", shell::Theme::dark), LoginTheme::dark);
  EXPECT_EQ(resolve_login_theme("system", std::nullopt), LoginTheme::light);
  EXPECT_EQ(resolve_login_theme("system", shell::Theme::follow_system), LoginTheme::light);
  EXPECT_EQ(login_background(LoginTheme::dark), (shell::Rgba{30, 31, 33, 255}));
  EXPECT_EQ(login_background(LoginTheme::light), (shell::Rgba{255, 255, 255, 255}));
}

TEST(LoginDeviceId, DropsTheHyphensOfAUuid_AndKeepsAnythingElse) {
  EXPECT_EQ(login_device_id("0b7c1e52-8f4a-4c3e-9d21-6a5b4c3d2e1f"), "0b7c1e528f4a4c3e9d216a5b4c3d2e1f");
  EXPECT_EQ(login_device_id("plainid"), "plainid");
}

// The placeholders become JSON literals (or the fixed words), the secret
// included; text that cannot be written as JSON falls back.
TEST(LoginScript, FillsEveryPlaceholder_WithJsonLiteralsAndFallbacks) {
  // The quote inside the device id must come out escaped, or it would end the script's string
  // literal early. The false flag turns off minimizing only; maximizing stays true.
  LoginScriptInputs inputs{"dev\"ice", "account-login", false, "direct", "secret-1"};
  const std::string script = build_webview_init_script(inputs);
  for (const char* placeholder : {"__BRIDGE_SECRET__", "__APP_VERSION__", "__DEVICE_ID__", "__WINDOW_LABEL__",
                                  "__DISTRIBUTION_CHANNEL__", "__WINDOWS_WINDOW_CONTROLS__",
                                  "__ALLOW_WINDOW_MINIMIZE__", "__ALLOW_WINDOW_MAXIMIZE__"}) {
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  }
  for (const char* expected :
       {R"(var BRIDGE_SECRET = "secret-1";)", R"(var APP_VERSION = "1.1.0";)", R"(var DEVICE_ID = "dev\"ice";)",
        R"(var WINDOW_LABEL = "account-login";)", R"(var DISTRIBUTION_CHANNEL = "direct";)",
        "var WINDOWS_WINDOW_CONTROLS = false;", "var ALLOW_WINDOW_MINIMIZE = false;",
        "var ALLOW_WINDOW_MAXIMIZE = true;"}) {
    EXPECT_NE(script.find(expected), std::string::npos) << expected;
  }
  // The bytes 0xFF, 0xFE and 0xFD never occur in valid UTF-8, so these inputs have no JSON form.
  // Device id and label fall back to an empty literal, the channel to "direct".
  const std::string bad = build_webview_init_script({"\xff", "\xfe", true, "\xfd", "s"});
  EXPECT_NE(bad.find(R"(var DEVICE_ID = "";)"), std::string::npos);
  EXPECT_NE(bad.find(R"(var WINDOW_LABEL = "";)"), std::string::npos);
  EXPECT_NE(bad.find(R"(var DISTRIBUTION_CHANNEL = "direct";)"), std::string::npos);
  EXPECT_NE(bad.find("var ALLOW_WINDOW_MINIMIZE = true;"), std::string::npos);
}

TEST(LoginScript, ADeviceIdThatSpellsAPlaceholderDoesNotReachTheSecret) {
  // Inserted values must not be scanned for placeholders again. If the secret were filled in after
  // the device id by plain replacement, s-9 would appear in DEVICE_ID as well.
  const std::string script = build_webview_init_script({"__BRIDGE_SECRET__", "account-login", true, "c", "s-9"});
  EXPECT_NE(script.find(R"(var DEVICE_ID = "__BRIDGE_SECRET__";)"), std::string::npos);
  EXPECT_NE(random_view_secret(), random_view_secret());
  EXPECT_EQ(random_view_secret().size(), 64u);
}

TEST(LoginOrigins, SameOriginReadsMissingPortsAsTheSchemesDefault) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://login.test/a", "https://login.test:443/b?x", true},
      {"http://login.test/", "http://login.test:80/", true},
      {"ws://h/", "ws://h:80/", true},
      {"wss://h/", "wss://h:443/", true},
      {"ftp://h/", "ftp://h:21/", true},
      {"https://login.test/", "https://login.test:8443/", false},
      {"https://login.test/", "http://login.test/", false},
      {"https://login.test/", "https://other.test/", false},
      {"https://login.test/", "mailto:someone@login.test", false},
      {"https://login.test/", "::not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
  }
  // The origin is normalized: the host is lowercased, the default port dropped, and path, query
  // and fragment removed, so "secret=1" does not survive.
  EXPECT_EQ(address_origin("https://Other.Test:443/path?secret=1#f"), "https://other.test");
  EXPECT_EQ(address_origin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(address_scheme("MAILTO:a@b.test"), "mailto");
}

TEST(LoginViewBounds, KeepTheTitleBandFreeAtEveryScale_AndNeverGoNegative) {
  struct Case {
    double scale;
    // The band is 46 logical pixels, scaled and rounded to the nearest pixel: 46 * 1.25 = 57.5
    // gives 58, and 46 * 1.75 = 80.5 gives 81.
    std::uint32_t top;
  } cases[] = {{1.0, 46}, {1.25, 58}, {1.5, 69}, {1.75, 81}, {2.0, 92}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(login_view_bounds(c.scale, 1000, 700), (ViewBounds{0, c.top, 1000, 700 - c.top}));
  }
  // The band of 92 is taller than the window's 80, so the height stops at 0 while the top stays at
  // 92.
  EXPECT_EQ(login_view_bounds(2.0, 300, 80), (ViewBounds{0, 92, 300, 0}));
}

TEST(LoginPages, AreBuiltInHttpsAddressesWithTheirFixedPathsAndKeys) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(terms_of_service_url().rfind("https://", 0), 0u);
  EXPECT_NE(terms_of_service_url().find("/tarn/law/velmora_service.html"), std::string::npos);
  EXPECT_NE(privacy_policy_url().find("/tarn/law/velmora_privacy.html"), std::string::npos);
  const std::string registration = registration_page_url();
  EXPECT_NE(registration.find("/regInitialized?pd="), std::string::npos);
  EXPECT_NE(registration.find("&pkid="), std::string::npos);
  EXPECT_NE(registration.find("&pkht="), std::string::npos);
}

}  // namespace
}  // namespace velmora::account
