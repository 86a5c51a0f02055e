/*
 * Assembles the constant description of the application that the shell starts from.
 * make_app_context fills one AppContext from small builders for the package data, the two
 * configured windows, the updater settings and the capability, and takes the script digests from
 * the asset table it has just stored. build_app_context runs that assembly on a thread with a
 * larger stack, waits for it and moves the result out. The minisign key check stands apart from
 * this path and works on its argument alone.
 */
#include "context/context.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "common/base64.h"

#ifndef VELMORA_UPDATER_PUBLIC_KEY
// A definition given by the build wins; this fallback keeps the file compiling without one.
#define VELMORA_UPDATER_PUBLIC_KEY ""
#endif

namespace velmora::context {
namespace {

PackageInfo package_info() {
  // The version stands here as text and as numbers, and again in the Windows block below. Nothing
  // derives one from another, so a new version has to change them all.
  PackageInfo package;
  package.product_name = "OrvaneVelmora";
  package.main_binary_name = "velmora";
  package.version = "1.1.0";
  package.identifier = "com.velmora";
  package.package_name = package.product_name;
  package.package_version = {1, 1, 0};
  package.description = "OrvaneVelmora桌面语音写作助手";
  package.identifier_form_name = "velmora";
  package.authors = "Orvane Velmora Team";
  return package;
}

WindowsResources windows_resources() {
  WindowsResources resources;
  resources.company_name = "Orvane公司";
  resources.file_description = "OrvaneVelmora";
  resources.product_name = "OrvaneVelmora";
  resources.file_version = "1.1.0";
  resources.product_version = "1.1.0";
  resources.fixed_version = {1, 1, 0, 0};
  resources.icon_group_id = 32512;
  resources.icon_sizes = {32, 16, 24, 48, 64, 256};
  resources.common_controls_version = "6.0.0.0";
  return resources;
}

// Adds the engine settings both windows share; fields not set here keep the defaults of
// ConfiguredWindow. The description comes by value, so the caller's own object stays intact.
ConfiguredWindow configured(shell::WindowDescription window) {
  ConfiguredWindow configured;
  configured.window = std::move(window);
  configured.mac_title_bar = {true, "overlay", 16, 18};
  configured.scroll_bar_style = "default";
  return configured;
}

// Both windows stay alive for the life of the program: created hidden when
// the shell starts, hidden again on close.
std::vector<ConfiguredWindow> configured_windows() {
  shell::WindowDescription main;
  main.label = "main";
  main.url = "index.html";
  main.title = "OrvaneVelmora";
  main.size = {880, 600};
  // The page body's own minimum; a smaller window would show scroll bars.
  main.min_size = shell::LogicalSize{880, 600};
  main.visible = false;
  main.centered = true;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.fullscreen = false;
  main.maximized = false;
  main.decorations = true;  // switched off by the start-up sequence
  main.shadow = true;
  main.transparent = false;
  main.background = shell::Rgba{0xF3, 0xF4, 0xF5, 0xFF};
  // Drops reach the page: the vocabulary page takes a dropped text file.
  main.native_drag_drop = false;
  main.focus_on_show = true;
  main.focusable = true;
  main.zoom_hotkeys = false;
  main.incognito = false;
  main.theme = shell::Theme::follow_system;

  // Starts as a full copy, so a field changed above also changes here unless it is overridden
  // below. The copy has to come after main is complete.
  shell::WindowDescription settings = main;
  settings.label = "settings";
  settings.url = "index.html?settingsWindow=1";
  settings.title = "OrvaneVelmora设置";
  settings.size = {663, 434};
  // Below the opening size, so this window can shrink from 663 x 434 to 620 x 420, while main
  // opens at its minimum.
  settings.min_size = shell::LogicalSize{620, 420};
  settings.background = shell::Rgba{0xFF, 0xFF, 0xFF, 0xFF};
  settings.native_drag_drop = true;

  return {configured(main), configured(settings)};
}

// Keeps the order of the table and skips entries without a digest, so the result may be shorter
// than the table.
std::vector<std::string> script_digests(const shell::AssetTable& assets) {
  std::vector<std::string> digests;
  for (const auto& entry : assets.entries) {
    if (!entry.script_digest.empty()) digests.emplace_back(entry.script_digest);
  }
  return digests;
}

}  // namespace

// Built on the first call, once even if threads race for it, and shared until the program ends.
// The capability's common grants go to this list, so a label added here receives them too.
const std::vector<std::string>& window_labels() {
  static const std::vector<std::string> labels = {"ask-result", "hot-word-toast", "island-notice", "language-picker",
                                                  "main",       "recorder",       "settings"};
  return labels;
}

// Checks the form, not whether the key belongs to anyone. The fixed length also bounds the comment
// line: 152 Base64 characters stand for 112 to 114 bytes, of which the key line takes 56 or 57.
bool is_minisign_public_key(const std::string& base64) {
  if (base64.size() != 152) return false;
  auto text = base64::decode(base64);
  if (!text) return false;
  // "untrusted comment: <text>\n" then the key: Base64 of "Ed", an 8-byte key
  // id and the 32-byte Ed25519 key (56 characters), then an optional newline.
  const auto newline = text->find('\n');
  if (newline == std::string::npos || !text->starts_with("untrusted comment: ")) return false;
  std::string key = text->substr(newline + 1);
  // Takes off one newline only; a second one, or a carriage return before it, leaves more than 56
  // characters and the key is refused.
  if (key.ends_with('\n')) key.pop_back();
  if (key.size() != 56) return false;
  auto bytes = base64::decode(key);
  // 42 bytes are 14 groups of three, hence exactly 56 characters without padding.
  return bytes && bytes->size() == 42 && bytes->starts_with("Ed");
}

UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  settings.public_key = VELMORA_UPDATER_PUBLIC_KEY;
  settings.windows_install_mode = "passive";
  return settings;
}

AppContext make_app_context() {
  AppContext context;
  context.package = package_info();
  context.windows_resources = windows_resources();
  context.windows = configured_windows();
  context.assets = shell::velmora_assets();
  context.security.content_security_policy = std::nullopt;
  // Reads the table stored above, so the assets have to be assigned first.
  context.security.script_digests = script_digests(context.assets);
  context.build.dev_url = "http://127.0.0.1:5174/";
  context.build.frontend_dist = "../dist/renderer";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.default_window_icon = default_window_icon();
  context.updater = updater_settings();
  context.capability = window_capability();
  return context;
}

shell::AppIdentity AppContext::identity() const {
  return {package.product_name, package.version, package.identifier};
}

shell::DispatchSettings AppContext::dispatch_settings() const { return {identity(), capability}; }

}  // namespace velmora::context

namespace velmora {
namespace {

// Carries the result out of the build thread. It lives on the stack of build_app_context, which
// joins the thread before reading it.
struct BuildJob {
  context::AppContext context;
};

void* run_build(void* job) {
  static_cast<BuildJob*>(job)->context = context::make_app_context();
  return nullptr;
}

}  // namespace

Result<context::AppContext> build_app_context() {
  constexpr std::size_t kStackBytes = 8u * 1024u * 1024u;
  const Error cannot_start = make_error(ErrorCode::unavailable, "unable to create thread with 8MiB stack");
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return cannot_start;
  const bool sized = pthread_attr_setstacksize(&attributes, kStackBytes) == 0;
  BuildJob job;
  pthread_t thread;
  // No thread is started when the stack size was refused. The attributes matter only for creation,
  // so they are destroyed next on either path.
  const bool started = sized && pthread_create(&thread, &attributes, run_build, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return cannot_start;
  // The join ends the thread's use of job and makes its writes visible here; returning earlier
  // would destroy job while the thread still fills it.
  pthread_join(thread, nullptr);
  // A member of a local is not moved implicitly on return; without the move the whole context
  // would be copied.
  return std::move(job.context);
}

}  // namespace velmora
