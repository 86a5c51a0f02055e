#pragma once

// The application context: the fixed, build-time description of velmora that
// the shell needs before its event loop starts. It holds constants only:
// nothing in it is read from disk, the store or the environment at run time.
//
// - identity and package data, and the values of the Windows version block;
// - the two windows the shell creates from configuration ("main",
//   "settings"); the five others are created in code with the same page;
// - the security, build and bundle settings, the default window icon;
// - the update facility's configuration (its public key is fixed when the
//   program is built, from VELMORA_UPDATER_PUBLIC_KEY; empty without one);
// - the embedded asset table every window loads its page from, with the
//   digests of its scripts;
// - the window capability: which built-in shell operations each of the
//   seven window labels may call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/dispatch.h"
#include "shell/window_description.h"

namespace velmora::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  SemanticVersion package_version;
  std::string description;
  std::string identifier_form_name;  // the package name as an identifier
  std::string authors;
};

// What the Windows executable's resources say; kept here so the Windows
// build's resource script and this table cannot drift apart unnoticed.
struct WindowsResources {
  std::string company_name;
  std::string file_description;
  std::string product_name;
  std::string file_version;
  std::string product_version;
  std::array<std::uint16_t, 4> fixed_version{};
  std::uint16_t icon_group_id = 0;
  std::vector<int> icon_sizes;  // in the order of the group
  std::string common_controls_version;
};

struct MacTitleBar {
  bool title_hidden = false;
  std::string style;  // "overlay"
  int traffic_light_x = 0;
  int traffic_light_y = 0;
};

// One window of the configuration: what the shell creates it with, plus the
// engine settings that have no counterpart in the shell's description.
struct ConfiguredWindow {
  shell::WindowDescription window;
  MacTitleBar mac_title_bar;
  bool browser_extensions = false;
  bool secure_local_scheme = false;
  bool scripts_enabled = true;
  bool link_previews = true;
  bool form_autofill = true;
  std::string scroll_bar_style;
  // Unset: the shell's defaults.
  std::optional<bool> developer_tools;
  std::optional<bool> background_throttling;
};

struct SecuritySettings {
  // None configured: pages are served without a policy.
  std::optional<std::string> content_security_policy;
  // "'sha256-<Base64>'" of every script of the asset set, in path order.
  std::vector<std::string> script_digests;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, row by row
};

struct UpdaterSettings {
  // Base64 of the two-line minisign public key text; empty: updates off.
  std::string public_key;
  std::string windows_install_mode;
};

struct AppContext {
  PackageInfo package;
  WindowsResources windows_resources;
  std::vector<ConfiguredWindow> windows;
  SecuritySettings security;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  WindowIcon default_window_icon;
  UpdaterSettings updater;
  shell::AssetTable assets;
  shell::Capability capability;

  shell::AppIdentity identity() const;
  // What the shell's dispatch needs: identity and the access list.
  shell::DispatchSettings dispatch_settings() const;
};

// The seven window labels, in the order of the capability's description.
const std::vector<std::string>& window_labels();

// Builds the context on the calling thread. Cannot fail.
AppContext make_app_context();
// The updater part alone, for the setup step (the whole context builds the asset table).
UpdaterSettings updater_settings();

// The access list of the built-in shell operations by window label.
shell::Capability window_capability();

// The 32 x 32 program icon, drawn in code.
WindowIcon default_window_icon();

// Whether `base64` is a minisign public key as the update facility takes it:
// Base64 of "untrusted comment: ...\n" followed by the key line.
bool is_minisign_public_key(const std::string& base64);

}  // namespace velmora::context

namespace velmora {

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it, as the start-up sequence asks. The only failure is that
// the thread cannot be made ("unable to create thread with 8MiB stack"); the
// caller then stops the start with that text.
Result<context::AppContext> build_app_context();

}  // namespace velmora
