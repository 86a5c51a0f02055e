#pragma once

// Everything a window is created with. Sizes are logical pixels. Defaults are
// those of an ordinary decorated, visible, resizable window; the program's
// window table sets what differs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A point in physical screen pixels, not rounded: the centre of the window
// a dictation's text is for, as the input helper reports it.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A window's frame as the window system places it: physical pixels, the
// outer edges (the program's windows are frameless, so also the client area).
struct PhysicalFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PhysicalFrame&, const PhysicalFrame&) = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme { invalid = 0, follow_system, light, dark };

struct WindowDescription {
  std::string label;
  // Relative to the embedded asset root, query allowed ("index.html?overlay=1").
  // A full address ("https://...") shows a page of another origin: such a
  // page gets no bridge at all (no script of ours, no channel, no calls).
  std::string url;
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool visible = true;
  bool centered = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  bool transparent = false;
  std::optional<Rgba> background;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus_on_show = true;
  bool focusable = true;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  // The first click on the inactive window reaches the page.
  bool accept_first_mouse = false;
  // On: files dropped on the window are taken by the shell; off: the page
  // sees them as ordinary drag-and-drop events.
  bool native_drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  // Made with the start's first window: its page loads at once, beside that
  // window's, and the other pages made then wait until the program calls
  // Shell::release_held_page_loads (see StartPageLoads).
  bool page_loads_early = false;
  // Scripts run in the page before its own scripts, in order.
  std::vector<std::string> initialization_scripts;
  Theme theme = Theme::follow_system;
};

}  // namespace velmora::shell
