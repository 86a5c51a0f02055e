#pragma once

// The main window: the start-up gate that decides when it first shows,
// bringing it to the front, sending it to a page, releasing the notices held
// until its page is ready, and the fixed onboarding layout with the capture
// and restore of the user's own layout.
//
// Locks: StartupVisibility and MainWindowLayoutState are each held for a few
// field reads and writes only, never across a shell call and never two at
// once.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::windows {

inline constexpr char kAppNoticeEvent[] = "app:notice";
inline constexpr char kSelectPageEvent[] = "app:select-page";

// "file:line" of the caller, the detail of "main-show-request".
std::string call_site(std::source_location where = std::source_location::current());

Result<void> show_main_window(state::App& app, const std::string& call_site);
// Signals: "page-load", "settings-ready", "renderer-ready".
Result<void> signal_main_window_startup(state::App& app, const std::string& signal);
Result<void> open_main_window_page(state::App& app, const std::string& page);

// The main window's notices have one queue, dictation control's, which holds
// them until the main page reported ready; the program registers this state
// with that queue's two ends, so the windows and their neighbours reach it
// without knowing dictation control.
class MainNotices {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::windows::MainNotices";
  MainNotices(std::function<void(const std::string& text)> emit_or_hold, std::function<void()> release_held)
      : emit_or_hold_(std::move(emit_or_hold)), release_held_(std::move(release_held)) {}
  void emit_or_hold(const std::string& text) const { emit_or_hold_(text); }
  // Sets mainReady and sends the held notices, oldest first.
  void release_held() const { release_held_(); }

 private:
  std::function<void(const std::string& text)> emit_or_hold_;
  std::function<void()> release_held_;
};

// Which ready reports of the main page are the start's. Each one is, as the
// start-up gate expects, except the first of a page made anew (its renderer
// died) after an earlier page had reported: that start is over, and showing
// the window then would undo the user's hiding it.
class MainPageReadiness {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::windows::MainPageReadiness";
  void page_renewed();
  // A ready report: false for the renewed page's first one described above.
  bool report_is_the_starts();

 private:
  std::mutex mutex_;
  bool reported_ = false;
  bool renewed_after_report_ = false;
};

// An application notice for the main window (a text, sent as a JSON string).
void emit_app_notice(state::App& app, const std::string& text);
// The main page can receive events: release the held notices, then pass the
// start-up gate, unless MainPageReadiness says the report is not the start's.
// Never fails towards the page.
void main_renderer_ready(state::App& app);

struct CapturedMainWindowLayout {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  // Taken while fullscreen: the bounds are the screen's, to be re-read once
  // fullscreen has been left.
  bool refresh_after_fullscreen = false;
  friend bool operator==(const CapturedMainWindowLayout&, const CapturedMainWindowLayout&) = default;
};

class MainWindowLayoutState {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::windows::MainWindowLayoutState";
  std::optional<CapturedMainWindowLayout> captured() const;
  // A second activation keeps the first capture.
  void capture_if_empty(const CapturedMainWindowLayout& layout);
  // Replaces bounds taken in fullscreen by the windowed ones, once.
  void refresh_after_fullscreen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                bool maximized);
  void forget_capture();

 private:
  mutable std::mutex mutex_;
  std::optional<CapturedMainWindowLayout> captured_;
};

Result<void> set_main_window_onboarding_layout(state::App& app, bool active);
Result<void> apply_main_window_layout(state::App& app, bool active);

}  // namespace velmora::windows
