#pragma once

// The webview application shell as the modules see it: windows by label, the
// page bridge (commands in, events and channel messages out), tray, dialogs,
// clipboard, exit and restart. Two backends implement it: Qt WebEngine for the
// real program and a headless one for tests. Nothing here includes Qt.
//
// Contract shared by every backend:
// - Window operations may be called from any thread; the backend carries them
//   out on its main thread and a query waits for the answer. An unknown label
//   is an error value, never a crash. Once the event loop has ended, a call
//   from another thread fails at once instead of waiting for it.
// - Messages for the pages (emit_to, emit_all, channel messages, replies) never
//   wait for the main thread: they are queued and leave in the order they were
//   handed over, whichever thread handed them over. emit_to and a channel
//   still answer at once when no window has the label.
// - JSON crosses this interface as text. Payloads handed to emit_to / emit_all
//   and to Reply must be valid JSON text; the backend splices them into page
//   messages without parsing them again. The one exception is a call's
//   arguments: a backend whose transport has parsed them already hands over
//   their tokens, so they are never printed and parsed a second time.
// - Handlers are set before run(); they are called on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/token.h"
#include "common/result.h"
#include "shell/cookie_manager.h"
#include "shell/reply.h"
#include "shell/window_description.h"

namespace velmora::shell {

enum class WindowEventKind {
  invalid = 0,
  close_requested,
  destroyed,
  focus_gained,
  focus_lost,
  resized,
  moved,
  // The window's page was made anew at the address it showed: its renderer
  // ended abnormally, and what the old page had set up or reported is gone.
  // Sent before the new page starts to load.
  page_renewed,
};

// The events every backend also sends to a window's own page when its window
// changes, so the page can follow without polling: the new inner size
// {width, height} in physical pixels, and whether the window has the focus.
inline constexpr char kPageResizedEvent[] = "velmora://resize";
inline constexpr char kPageFocusChangedEvent[] = "velmora://focus-changed";

// Handed to the window-event handler with a close request; prevent() keeps
// the window (the program turns closes into hides).
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// What a page (or the program) may read of a window. Positions and sizes are
// physical pixels; the scale factor turns them into the page's CSS pixels.
struct WindowState {
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  bool ignores_cursor_events = false;
  Theme theme = Theme::follow_system;
  double scale_factor = 1.0;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;  // of the frame, when the window has one
  PhysicalSize inner_size;
  PhysicalSize outer_size;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool primary = false;
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::invalid;
  std::string label;
  PhysicalSize size;                 // resized: the new inner size
  CloseRequest* close = nullptr;     // close_requested only
};

enum class PageLoadStage { invalid = 0, started, finished };

struct PageLoadEvent {
  std::string label;
  PageLoadStage stage = PageLoadStage::invalid;
  std::string url;
  // The first load of a page made anew (page_renewed) for one that had
  // finished a load: the window shows again what it showed before.
  bool renewed = false;
};

// One page call. The reply must be settled exactly once; Reply guarantees it
// even when the handler throws or lets the reply go unsettled.
struct Invocation {
  std::string command;
  std::string args_json;  // the argument object as text; unused when `args` holds it
  std::string label;      // the calling window
  Reply reply;
  // The argument object's tokens, when the page's transport delivered it as a
  // parsed value.
  std::optional<json::TokenBuffer> args;
};

// The call's argument tokens, taken out of the invocation (read once): the
// value's own, or those of its text.
json::TokenBuffer take_argument_tokens(Invocation& invocation);

// Returns false when the command is not one of the handler's: the shell then
// rejects the call as an unknown command.
using InvokeHandler = std::function<bool(Invocation&)>;

// An ordered channel that the page opened and passed as a command argument.
// Messages arrive in the order of send(); the page reorders by index.
class ChannelSender {
 public:
  using Deliver = std::function<Result<void>(std::uint64_t index, const std::string& payload_json)>;
  ChannelSender() = default;
  explicit ChannelSender(Deliver deliver);
  Result<void> send(const std::string& payload_json);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A web view inside a host window, shown over part of the host's page (the
// embedded login page). It gets no channel object and none of the program's
// own scripts: its initialization script is the only bridge it has. Its
// handlers run on the main thread and must not block.
enum class NavigationVerdict { invalid = 0, allow, block };

struct ChildWebViewDescription {
  std::string label;
  std::string url;  // a full address
  std::optional<Rgba> background;
  // Runs at document creation in the top frame only, before the page's own scripts.
  std::string initialization_script;
  PhysicalPosition position;  // in the host's client area, physical pixels
  PhysicalSize size;
  // Every top-level navigation of the view, its first load included.
  std::function<NavigationVerdict(const std::string& url)> on_navigation;
  // A page asked for a new window; it is always refused.
  std::function<void(const std::string& url)> on_new_window;
  std::function<void(PageLoadStage stage, const std::string& url)> on_page_load;
};

// The opener facility: opens an address with the user's default browser.
// The real program installs the desktop's (xdg-open here); a shell without
// one answers an error.
using Opener = std::function<Result<void>(const std::string& url)>;

struct ExitRequest {
  std::optional<int> code;  // empty: the last window went away, no code was asked for
  bool prevented = false;
  void prevent() { prevented = true; }
};

// A menu entry: a plain item, a check item (checkable), a submenu (holds
// children; its id is not reported) or a separator. The menu is always set as
// a whole, so a menu already open keeps the entries it was opened with.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  std::vector<TrayMenuItem> children;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

enum class TrayButton { left, right, middle };
enum class TrayButtonState { up, down };
enum class TrayIconEventKind { click, double_click, enter, move, leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

struct TrayDescription {
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayMenuItem> menu;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // a file name, or a starting folder joined with it
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_label;  // the window that owns the dialog, when it exists
  // Save dialogs: added, after a dot, to a name the user typed without an extension
  // (without the dot; empty adds nothing).
  std::string default_extension;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual Result<void> create_window(const WindowDescription& description) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> close(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  // Asynchronous: the state change shows up later as a resized event.
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Result<WindowState> window_state(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  // Maximises a window that is not, restores one that is. A window that is
  // not maximisable is left alone.
  virtual Result<void> toggle_maximize(const std::string& label) = 0;
  // Closes as the user's close button would: the window-event handler gets a
  // close request first and may prevent it (the program hides instead).
  virtual Result<void> close_as_user(const std::string& label) = 0;
  // Hands the window to the window system's move loop (the pointer button
  // that started it is down).
  virtual Result<void> start_dragging(const std::string& label) = 0;
  // On: pointer input passes through the window to whatever lies below.
  virtual Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // Layout. Sizes given as LogicalSize use the scale of the window's screen.
  virtual Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  // Centres the window in the work area of the screen it is on.
  virtual Result<void> center(const std::string& label) = 0;
  virtual Result<void> set_size(const std::string& label, LogicalSize size) = 0;
  virtual Result<void> set_physical_size(const std::string& label, PhysicalSize size) = 0;
  // Empty: no minimum.
  virtual Result<void> set_min_size(const std::string& label, std::optional<LogicalSize> size) = 0;
  // The outer top-left corner.
  virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<void> set_resizable(const std::string& label, bool resizable) = 0;
  virtual Result<void> set_maximizable(const std::string& label, bool maximizable) = 0;
  // Application-wide: every window's theme, and the one new windows get.
  // Pages read it through the window's theme query.
  virtual void set_theme(Theme theme) = 0;
  // One PNG image per size; the window system picks the size it shows.
  virtual Result<void> set_icon(const std::string& label, const std::vector<std::vector<std::uint8_t>>& pngs) = 0;

  // The native layer of overlays: nothing here activates a window or takes
  // the keyboard focus from the application the user works in.
  // Moves and sizes the window without activating it or changing its place
  // in the stacking order; the window system may keep another frame, which
  // native_frame then reports.
  virtual Result<void> set_native_frame(const std::string& label, PhysicalFrame frame) = 0;
  virtual Result<PhysicalFrame> native_frame(const std::string& label) = 0;
  // Shows (on top of other windows) or hides without activating.
  virtual Result<void> set_native_topmost_visible(const std::string& label, bool visible) = 0;
  virtual Result<std::uint64_t> native_handle(const std::string& label) = 0;
  // The handle of the window that has the keyboard focus, 0 for none.
  virtual std::uint64_t foreground_window() = 0;
  // The moment the window loses activation while visible, it is hidden
  // natively (before any focus-lost event) and `hidden_now` runs; from the
  // event loop afterwards `sync_later` runs, unless the window has been
  // shown again in between.
  virtual Result<void> hide_on_deactivation(const std::string& label, std::function<void()> hidden_now,
                                            std::function<void()> sync_later) = 0;
  // 96 times the scale of the screen the window is on.
  virtual Result<std::uint32_t> window_dpi(const std::string& label) = 0;

  // Child web views (labels share one space with nothing else: a child view
  // is not a window). Closing the host closes its child views with it.
  virtual Result<void> add_child_webview(const std::string& host_label, const ChildWebViewDescription& description) = 0;
  virtual bool has_webview(const std::string& label) = 0;
  virtual Result<void> show_webview(const std::string& label) = 0;
  virtual Result<void> focus_webview(const std::string& label) = 0;
  virtual Result<void> set_webview_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<void> set_webview_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<void> close_webview(const std::string& label) = 0;

  // The opener: callable from any thread; installed once at entry.
  virtual void install_opener(Opener opener) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;

  // Pages.
  virtual Result<void> emit_to(const std::string& label, const std::string& event,
                               const std::string& payload_json) = 0;
  virtual void emit_all(const std::string& event, const std::string& payload_json) = 0;
  // A channel that the page of `label` opened with id `channel_id`.
  virtual ChannelSender channel(const std::string& label, std::uint64_t channel_id) = 0;
  // The pages the start held back for the early ones load now (see
  // WindowDescription::page_loads_early); from any thread, waiting for none.
  virtual void release_held_page_loads() = 0;

  // Handlers.
  virtual void on_invoke(InvokeHandler handler) = 0;
  virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;
  virtual void on_page_load(std::function<void(const PageLoadEvent&)> handler) = 0;
  virtual void on_exit_requested(std::function<void(ExitRequest&)> handler) = 0;
  virtual void on_tray_menu(std::function<void(const std::string& item_id)> handler) = 0;
  // Events of the icon itself; a left click never opens the menu.
  virtual void on_tray_icon(std::function<void(const TrayIconEvent& event)> handler) = 0;

  // Tray. A desktop without a tray host still succeeds: the icon appears when
  // one shows up.
  virtual Result<void> set_tray(const TrayDescription& tray) = 0;
  virtual bool has_tray() = 0;
  // Replace the menu or the tooltip of the icon set_tray made; an error
  // while there is none.
  virtual Result<void> set_tray_menu(const std::vector<TrayMenuItem>& menu) = 0;
  virtual Result<void> set_tray_tooltip(const std::string& tooltip) = 0;

  // Dialogs block the caller until the user answers; empty means cancelled.
  virtual Result<std::optional<std::string>> save_file_dialog(const FileDialogOptions& options) = 0;
  virtual Result<std::optional<std::string>> open_file_dialog(const FileDialogOptions& options) = 0;

  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Result<void> write_clipboard_text(const std::string& text) = 0;

  // Runs `task` on the main thread, after what is already queued.
  virtual void post(std::function<void()> task) = 0;
  // As post, but runs `task` at once when called on the main thread inside
  // its loop, and may refuse it. A refused task is destroyed unrun; so is one
  // still queued when the loop ends.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
  // Waits until `done` holds. On the main thread it meanwhile carries out the
  // calls other threads make into the shell, which would otherwise wait for
  // the main thread: a worker that reads the windows can then finish while the
  // main thread waits to join it (at the exit, say).
  virtual void serve_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The cookie store of the views' shared profile; none in a backend without one.
  virtual CookieManager* cookie_manager() { return nullptr; }

  // The event loop; returns the exit code.
  virtual int run() = 0;
  // Asks to exit: the exit handler may prevent it.
  virtual void exit(int code) = 0;
  // Ends the loop without asking, then starts the program again with `args`.
  virtual void restart(std::vector<std::string> args) = 0;
};

}  // namespace velmora::shell
