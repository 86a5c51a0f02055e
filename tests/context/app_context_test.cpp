/*
 * Checks what build_app_context() puts together: names and versions, window settings, build and
 * updater settings, the icon and the embedded web files. built() makes the context once, and the
 * tests that need it read that same constant object, so they can run in any order. Most settings
 * are compared with literals. The web files are checked against each other instead: the page's
 * references against the table's paths, and the stored script digests against hashes computed here
 * with OpenSSL.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

#include "context/context.h"

namespace {

using namespace velmora;
using context::AppContext;

// Built on the first call and kept for the whole run. A failed build aborts, because there would
// be no context to return a reference to, and the fatal gtest assertions work only in functions
// returning void.
const AppContext& built() {
  static const AppContext context = [] {
    auto result = build_app_context();
    if (!result.has_value()) std::abort();
    return std::move(result).value();
  }();
  return context;
}

// An unknown label marks the test as failed but still returns a default window, so the caller has
// something to read and carries on.
const context::ConfiguredWindow& window(const std::string& label) {
  for (const auto& configured : built().windows) {
    if (configured.window.label == label) return configured;
  }
  ADD_FAILURE() << "no configured window " << label;
  static const context::ConfiguredWindow none;
  return none;
}

TEST(AppContext, NamesTheProgram) {
  const auto& package = built().package;
  EXPECT_EQ(package.product_name, "OrvaneVelmora");
  EXPECT_EQ(package.main_binary_name, "velmora");
  EXPECT_EQ(package.version, "1.1.0");
  EXPECT_EQ(package.identifier, "com.velmora");
  EXPECT_EQ(package.package_name, "OrvaneVelmora");
  EXPECT_EQ(package.package_version, (context::SemanticVersion{1, 1, 0}));
  EXPECT_EQ(package.description, "OrvaneVelmora桌面语音写作助手");
  EXPECT_EQ(package.identifier_form_name, "velmora");
  const auto identity = built().identity();
  EXPECT_EQ(identity.name, "OrvaneVelmora");
  EXPECT_EQ(identity.version, "1.1.0");
  EXPECT_EQ(identity.identifier, "com.velmora");

  const auto& resources = built().windows_resources;
  EXPECT_EQ(resources.company_name, "Orvane公司");
  // A Windows version resource has four 16-bit parts, so 1.1.0 gains a trailing zero.
  EXPECT_EQ(resources.fixed_version, (std::array<std::uint16_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(resources.icon_group_id, 32512);
  // The order counts in this comparison: 32 stands ahead of 16.
  EXPECT_EQ(resources.icon_sizes, (std::vector<int>{32, 16, 24, 48, 64, 256}));
}

TEST(AppContext, ConfiguresTheMainAndSettingsWindows_HiddenAndCentred) {
  // Fatal, because the next lines index both elements.
  ASSERT_EQ(built().windows.size(), 2u);
  EXPECT_EQ(built().windows[0].window.label, "main");
  EXPECT_EQ(built().windows[1].window.label, "settings");

  // Holds only what differs between the two windows. The literal checks in the loop below are what
  // they have in common.
  struct Case {
    const char* label;
    const char* url;
    const char* title;
    shell::LogicalSize size;
    shell::LogicalSize min_size;
    shell::Rgba background;
    bool native_drag_drop;
  };
  for (const Case& c : {
           Case{"main", "index.html", "OrvaneVelmora", {880, 600}, {880, 600}, {0xF3, 0xF4, 0xF5, 0xFF}, false},
           Case{"settings", "index.html?settingsWindow=1", "OrvaneVelmora设置", {663, 434}, {620, 420},
                {0xFF, 0xFF, 0xFF, 0xFF}, true},
       }) {
    SCOPED_TRACE(c.label);
    const auto& configured = window(c.label);
    const auto& w = configured.window;
    EXPECT_EQ(w.url, c.url);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.size, c.size);
    // Must stop the test when unset, since the next check dereferences it.
    ASSERT_TRUE(w.min_size.has_value());
    EXPECT_EQ(*w.min_size, c.min_size);
    EXPECT_FALSE(w.max_size.has_value());
    EXPECT_EQ(w.background, c.background);
    EXPECT_EQ(w.native_drag_drop, c.native_drag_drop);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.centered);
    // The frame is on in the configuration; the start-up switches it off.
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.focus_on_show && w.focusable && w.shadow);
    // Joined with ||, so a single flag that is on fails the check.
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
                 w.skip_taskbar || w.visible_on_all_workspaces || w.content_protected || w.zoom_hotkeys ||
                 w.incognito);
    EXPECT_EQ(configured.mac_title_bar.style, "overlay");
    EXPECT_TRUE(configured.mac_title_bar.title_hidden);
    EXPECT_EQ(configured.mac_title_bar.traffic_light_x, 16);
    EXPECT_EQ(configured.mac_title_bar.traffic_light_y, 18);
    EXPECT_FALSE(configured.browser_extensions || configured.secure_local_scheme);
    EXPECT_TRUE(configured.scripts_enabled && configured.link_previews && configured.form_autofill);
    EXPECT_EQ(configured.scroll_bar_style, "default");
    // Unset, which is not the same as an explicit false.
    EXPECT_FALSE(configured.developer_tools.has_value());
  }
}

TEST(AppContext, HoldsTheBuildBundleAndUpdaterSettings) {
  const auto& context = built();
  EXPECT_FALSE(context.security.content_security_policy.has_value());
  EXPECT_EQ(context.build.dev_url, "http://127.0.0.1:5174/");
  EXPECT_EQ(context.build.frontend_dist, "../dist/renderer");
  EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  // The key is a build setting: absent, or a minisign public key.
  if (!context.updater.public_key.empty()) EXPECT_TRUE(context::is_minisign_public_key(context.updater.public_key));
}

TEST(AppContext, TellsAMinisignPublicKeyFromOtherText) {
  // "untrusted comment: minisign public key 5A6E0C1E9F3B2D47\n" + "RWRH..." (a
  // made-up key: only the form matters here).
  const std::string valid =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUE2RTBDMUU5RjNCMkQ0NwpSV1JITFR1ZkhneHVXZ0FCQWdNRUJR"
      "WUhDQWtLQ3d3TkRnOFFFUklURkJVV0Z4Z1pHaHNjSFI0Zgo=";
  ASSERT_EQ(valid.size(), 152u);
  EXPECT_TRUE(context::is_minisign_public_key(valid));
  std::string broken = valid;
  // '*' is not in the base64 alphabet, so one bad character in text of the right length is enough
  // for a refusal.
  broken[10] = '*';
  EXPECT_FALSE(context::is_minisign_public_key(broken));
  EXPECT_FALSE(context::is_minisign_public_key(""));
  // The length and the alphabet are right, but the text does not decode to a comment line and a
  // key, so the check has to look at the decoded content.
  EXPECT_FALSE(context::is_minisign_public_key(std::string(152, 'A')));
}

TEST(AppContext, DrawsThe32PixelWindowIcon) {
  const auto& icon = built().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 x 32 pixels of four bytes each; the indexing below relies on this size.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Transparent corners, an opaque body.
  EXPECT_EQ(icon.rgba[3], 0);
  // Alpha is the fourth byte of a pixel. Row 16, column 16 is pixel 528, so its alpha is at 528 *
  // 4 + 3 = 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

// Works out a script's digest without the program's own code, in the quoted form that a content
// security policy uses: 'sha256-, the base64 of the hash, and a closing quote.
std::string independent_digest(const std::string& bytes) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
  // The 32 hash bytes become 44 characters, and EVP_EncodeBlock adds a NUL, so 64 bytes are
  // enough.
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, hash, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

TEST(EmbeddedWebInterface, IsOnePageWithHashedFilesUnderAssets) {
  const auto& table = built().assets;
  ASSERT_NE(shell::find_asset(table, "/index.html"), nullptr);
  // A file name ends in a dash, eight hash characters and an extension. The page itself is exempt
  // below, as it keeps a fixed name.
  const std::regex hashed(R"(/assets/[A-Za-z0-9@._-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
  std::set<std::string> paths;
  for (const auto& entry : table.entries) {
    const std::string path(entry.path);
    paths.insert(path);
    if (path == "/index.html") continue;
    EXPECT_TRUE(std::regex_match(path, hashed)) << path;
  }
  // The page names its script and style sheet by relative URL, and both exist.
  auto page = shell::load_asset(table, "/index.html");
  ASSERT_TRUE(page.has_value());
  // The group leaves out the leading "./", and the lookup puts a "/" in front: "./assets/a.js" is
  // looked up as "/assets/a.js".
  const std::regex reference(R"((?:src|href)="\./(assets/[^"]+)\")");
  int references = 0;
  for (std::sregex_iterator it(page->begin(), page->end(), reference), end; it != end; ++it) {
    ++references;
    EXPECT_EQ(paths.count("/" + (*it)[1].str()), 1u) << (*it)[1].str();
  }
  // Without this a page in which the pattern matched nothing would pass, as the loop would have
  // checked nothing.
  EXPECT_GE(references, 2);
  for (const char* kind : {".js", ".css", ".woff2", ".png", ".svg"}) {
    bool found = false;
    for (const auto& path : paths) found = found || path.ends_with(kind);
    EXPECT_TRUE(found) << "no " << kind << " file in the asset set";
  }
}

TEST(EmbeddedWebInterface, CarriesTheDigestOfEveryScript) {
  const auto& context = built();
  std::vector<std::string> expected;
  // Digests are gathered in table order and compared as a list, so script_digests must hold one
  // for each script in that same order.
  for (const auto& entry : context.assets.entries) {
    if (!shell::is_script_path(entry.path)) continue;
    auto bytes = shell::load_asset(context.assets, entry.path);
    ASSERT_TRUE(bytes.has_value());
    expected.push_back(independent_digest(*bytes));
    // Eight characters of prefix, 44 of base64 and the closing quote make 53.
    EXPECT_EQ(entry.script_digest.size(), 53u);
  }
  // Two empty lists would compare equal, so at least one script has to be found first.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(context.security.script_digests, expected);
}

}  // namespace
