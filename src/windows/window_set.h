#pragma once

// The program's seven windows: every window's label, page, title, size and
// settings in one table, the creation of the five that set-up makes, and the
// services that act on all windows at once (icons, theme, hiding the
// auxiliary windows at sign-out).
//
// Threads: creation and the icon walk run inside set-up on the main thread;
// the others may run on any thread (the shell carries each operation out on
// its main thread). No lock is held across a shell call.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"
#include "state/registry.h"

namespace velmora::windows {

inline constexpr char kMainLabel[] = "main";
inline constexpr char kSettingsLabel[] = "settings";
inline constexpr char kIslandNoticeLabel[] = "island-notice";
inline constexpr char kRecorderLabel[] = "recorder";
inline constexpr char kHotWordToastLabel[] = "hot-word-toast";
inline constexpr char kAskResultLabel[] = "ask-result";
inline constexpr char kLanguagePickerLabel[] = "language-picker";

// Makes the overlay pages' html, body and root transparent before the page's
// own style sheet can paint them.
extern const char kTransparentBackgroundScript[];

// The description the window of `label` is created with; the configured
// windows (main, settings) are described here too, with decorations off as
// the start-up sequence creates them.
shell::WindowDescription window_description(std::string_view label);

// The five windows set-up creates, in creation order.
const std::array<std::string_view, 5>& auxiliary_window_labels();

// What the windows ask of their neighbours; each may be empty (nothing to
// do). Registered once by set-up; the tests register fakes.
struct WindowNeighbours {
  static constexpr std::string_view kStateName = "velmora_lib::windows::WindowNeighbours";
  // The language picker's focus-loss hook, installed right after its window exists.
  std::function<Result<void>()> install_language_picker_focus_hook;
  // Takes the current island notice away.
  std::function<void()> clear_island_notice;
  // Tells the input helper whether the recorder is up.
  std::function<void()> sync_recorder_active;
  // The one-time recorder shortcut tip: false when it was shown before;
  // else marks it shown, saves the store and answers true (a failed save is
  // the error; the mark stays in memory).
  std::function<Result<bool>()> claim_shortcut_tip;
  // The application icon as PNG (the executable's icon group 32512 in a
  // Windows build): big and small sizes.
  std::vector<std::uint8_t> big_icon_png;
  std::vector<std::uint8_t> small_icon_png;
  // The page of `label` was made anew: its ready report is forgotten, so
  // that what is sent to it waits for the new page's.
  std::function<void(const std::string& label)> forget_page_ready;
};

// The registered neighbours, or an empty set when none are registered.
const WindowNeighbours& window_neighbours(const state::App& app);

// Creates island-notice, recorder, hot-word-toast, ask-result and
// language-picker hidden, recording "<label>-ready" after each. The first
// failure ends it; the windows built before it stay.
Result<void> create_auxiliary_windows(state::App& app);
// Gives every existing window the application icon; failures are logged per window.
void apply_window_icons(state::App& app);
// "light" and "dark" choose that theme; any other text follows the system.
shell::Theme theme_for_preference(std::string_view preference);
void apply_theme_preference(state::App& app, const std::string& preference);
// At sign-out: the island notice goes, then settings, recorder,
// hot-word-toast, ask-result and language-picker are hidden where they exist.
void hide_auxiliary_windows(state::App& app);

// A window's page was made anew after its renderer died: the new page is
// treated as one not yet ready at start, except that the main window is left
// as the user had it (MainPageReadiness).
void page_renewed(state::App& app, const std::string& label);

// Hides through the close state (leaving fullscreen first) when it is
// registered, else directly; never closes the window.
void hide_window(state::App& app, const std::string& label);

}  // namespace velmora::windows
