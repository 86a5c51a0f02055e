#pragma once

// A shell without a display, for tests: it keeps windows as records, answers
// page calls made by the test, records what was emitted, and lets the test
// play the user (close a window, pick a tray item) and the system (fail the
// next operation, finish a fullscreen change). Its main thread is whichever
// thread calls run() or run_pending().

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "shell/dispatch.h"
#include "shell/headless_cookie_manager.h"
#include "shell/shell.h"

namespace velmora::shell {

struct HeadlessWindow {
  WindowDescription description;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool ignores_cursor_events = false;
  int drags_started = 0;
  PhysicalPosition position;
  PhysicalSize size;  // inner, physical: the described size at scale 1
  std::uint64_t handle = 0;
  std::vector<std::vector<std::uint8_t>> icon_pngs;
  // The window system keeps this size whatever frame is asked for (a minimum
  // size, a DPI change during the move).
  std::optional<PhysicalSize> kept_size;
  // The windowed bounds while maximized or fullscreen, given back on leaving.
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> normal_bounds;
};

// A child web view as the headless shell keeps it; the test plays its page
// through navigate_webview, request_new_window and deliver_webview_load.
struct HeadlessWebView {
  std::string host_label;
  ChildWebViewDescription description;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
};

// What the main-thread queue does with work handed to run_on_main: queue it
// (run_pending runs it, and until then it is held), refuse it, or accept it
// and destroy it unrun.
enum class MainQueueMode { invalid = 0, queue, refuse, drop };

struct EmittedEvent {
  std::string label;
  std::string event;
  std::string payload_json;
};

struct ChannelMessage {
  std::string label;
  std::uint64_t channel_id = 0;
  std::uint64_t index = 0;
  std::string payload_json;
};

// The outcome of a call the test made; filled in when the reply settles.
struct CallRecord {
  bool settled = false;
  bool ok = false;
  std::string json;
  int settle_count = 0;
};

// With no access list every built-in operation is open to our own pages (the
// usual case for module tests); give one to test the access decision.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(AppIdentity identity = {"OrvaneVelmora", "1.1.0", "com.velmora"},
                         std::optional<Capability> capability = std::nullopt);

  // Shell.
  Result<void> create_window(const WindowDescription& description) override;
  std::vector<std::string> window_labels() override;
  bool has_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> close(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<WindowState> window_state(const std::string& label) override;
  Result<void> minimize(const std::string& label) override;
  Result<void> toggle_maximize(const std::string& label) override;
  Result<void> close_as_user(const std::string& label) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Result<PhysicalPosition> cursor_position() override;
  Result<std::vector<Monitor>> monitors() override;
  Result<void> set_maximized(const std::string& label, bool maximized) override;
  Result<void> center(const std::string& label) override;
  Result<void> set_size(const std::string& label, LogicalSize size) override;
  Result<void> set_physical_size(const std::string& label, PhysicalSize size) override;
  Result<void> set_min_size(const std::string& label, std::optional<LogicalSize> size) override;
  Result<void> set_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_resizable(const std::string& label, bool resizable) override;
  Result<void> set_maximizable(const std::string& label, bool maximizable) override;
  void set_theme(Theme theme) override;
  Result<void> set_icon(const std::string& label, const std::vector<std::vector<std::uint8_t>>& pngs) override;
  Result<void> set_native_frame(const std::string& label, PhysicalFrame frame) override;
  Result<PhysicalFrame> native_frame(const std::string& label) override;
  Result<void> set_native_topmost_visible(const std::string& label, bool visible) override;
  Result<std::uint64_t> native_handle(const std::string& label) override;
  std::uint64_t foreground_window() override;
  Result<void> hide_on_deactivation(const std::string& label, std::function<void()> hidden_now,
                                    std::function<void()> sync_later) override;
  Result<std::uint32_t> window_dpi(const std::string& label) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override;
  void emit_all(const std::string& event, const std::string& payload_json) override;
  ChannelSender channel(const std::string& label, std::uint64_t channel_id) override;
  // Holds nothing: counted only (calls("release_held_page_loads")).
  void release_held_page_loads() override;
  void on_invoke(InvokeHandler handler) override;
  void on_window_event(std::function<void(const WindowEvent&)> handler) override;
  void on_page_load(std::function<void(const PageLoadEvent&)> handler) override;
  void on_exit_requested(std::function<void(ExitRequest&)> handler) override;
  void on_tray_menu(std::function<void(const std::string&)> handler) override;
  Result<void> set_tray(const TrayDescription& tray) override;
  void on_tray_icon(std::function<void(const TrayIconEvent&)> handler) override;
  bool has_tray() override;
  Result<void> set_tray_menu(const std::vector<TrayMenuItem>& menu) override;
  Result<void> set_tray_tooltip(const std::string& tooltip) override;
  Result<std::optional<std::string>> save_file_dialog(const FileDialogOptions& options) override;
  Result<std::optional<std::string>> open_file_dialog(const FileDialogOptions& options) override;
  Result<std::string> read_clipboard_text() override;
  Result<void> write_clipboard_text(const std::string& text) override;
  void post(std::function<void()> task) override;
  Result<void> run_on_main(std::function<void()> task) override;
  Result<void> add_child_webview(const std::string& host_label, const ChildWebViewDescription& description) override;
  bool has_webview(const std::string& label) override;
  Result<void> show_webview(const std::string& label) override;
  Result<void> focus_webview(const std::string& label) override;
  Result<void> set_webview_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_webview_size(const std::string& label, PhysicalSize size) override;
  Result<void> close_webview(const std::string& label) override;
  // Never runs what is installed: a test must not start a browser. open_url
  // records the address (fail_next("open_url", ...) makes it fail).
  void install_opener(Opener opener) override;
  Result<void> open_url(const std::string& url) override;
  CookieManager* cookie_manager() override { return &cookies_; }
  int run() override;
  void exit(int code) override;
  void restart(std::vector<std::string> args) override;

  // The test's side.
  // A page call from the window `label`, dispatched as the real shell does.
  std::shared_ptr<CallRecord> invoke(const std::string& label, const std::string& command,
                                     const std::string& args_json = "{}", PageOrigin origin = PageOrigin::own);
  // The record as it stands, read under the lock its reply fills it under: a
  // reply that settles on another thread is read through this.
  CallRecord outcome(const CallRecord& record);
  // The user closes the window: the handler may prevent it, else it is destroyed.
  void request_close(const std::string& label);
  void pick_tray_item(const std::string& item_id);
  void click_tray_icon(const TrayIconEvent& event);
  // The window loses activation (another application took it): a window
  // with a deactivation hide goes at once; no focus-lost event is sent.
  void deactivate(const std::string& label);
  // The next call of `operation` ("show", "hide", "is_fullscreen", ...) fails
  // with `message`.
  void fail_next(const std::string& operation, const std::string& message);
  void answer_next_dialog(std::optional<std::string> path);
  // The page of a child view navigates (its handler decides), asks for a new
  // window, or reports a load. No view with that label: invalid / nothing.
  NavigationVerdict navigate_webview(const std::string& label, const std::string& url);
  void request_new_window(const std::string& label, const std::string& url);
  void deliver_webview_load(const std::string& label, PageLoadStage stage, const std::string& url);
  std::optional<HeadlessWebView> webview(const std::string& label);
  std::vector<std::string> opened_urls();
  int openers_installed();
  // Runs queued main-thread work until none is left; returns how many tasks ran.
  int run_pending();
  // Passing window events and page loads a test wants to see. A window event
  // also reaches the window's page as its notification (see shell.h).
  void deliver_window_event(WindowEvent event);
  void set_cursor_position(PhysicalPosition position);
  void set_monitors(std::vector<Monitor> monitors);
  // Another program takes the clipboard right after each of our writes.
  void replace_clipboard_after_writes(std::optional<std::string> text);
  int clipboard_writes();
  int clipboard_reads();
  void deliver_page_load(const PageLoadEvent& event);
  void set_main_queue(MainQueueMode mode);
  // The window keeps `size` on every native frame change (empty: takes any).
  void keep_window_size(const std::string& label, std::optional<PhysicalSize> size);
  // A window of another application takes the keyboard focus.
  void set_foreground_window(std::uint64_t handle);
  // How often an operation was called (counted before injected failures).
  int calls(const std::string& operation);
  Theme theme();

  std::optional<HeadlessWindow> window(const std::string& label);
  std::vector<EmittedEvent> emitted();
  std::vector<EmittedEvent> emitted_to(const std::string& label);
  std::vector<ChannelMessage> channel_messages();
  // The resize and focus notifications sent to pages, apart from emitted():
  // they follow every window event and would crowd the program's own events.
  std::vector<EmittedEvent> page_notifications();
  std::vector<std::string> dialog_titles();
  std::vector<FileDialogOptions> dialog_options();  // of every dialog shown, in order
  std::optional<TrayDescription> tray();
  std::optional<int> exit_code();
  std::optional<std::vector<std::string>> restart_args();
  HeadlessCookieManager& cookies() { return cookies_; }

 private:
  Result<void> injected_failure(const std::string& operation);
  Result<HeadlessWindow*> find(const std::string& label);
  Result<void> change_window(const char* operation, const std::string& label,
                             const std::function<void(HeadlessWindow&)>& change);
  Result<void> change_webview(const char* operation, const std::string& label,
                              const std::function<void(HeadlessWebView&)>& change);
  double scale_at(PhysicalPosition position) const;  // under mutex_
  void run_task(std::function<void()>& task);
  void stop(int code);
  Result<std::optional<std::string>> next_dialog_answer(const char* operation, const FileDialogOptions& options);

  DispatchSettings dispatch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, HeadlessWindow> windows_;
  std::map<std::string, HeadlessWebView> webviews_;
  std::vector<std::string> opened_urls_;
  int openers_installed_ = 0;
  std::vector<EmittedEvent> emitted_;
  std::vector<ChannelMessage> channel_messages_;
  std::vector<EmittedEvent> page_notifications_;
  PhysicalPosition cursor_;
  std::vector<Monitor> monitors_;
  std::map<std::string, std::string> failures_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::vector<std::string> dialog_titles_;
  std::vector<FileDialogOptions> dialog_options_;
  std::optional<TrayDescription> tray_;
  std::string clipboard_;
  std::optional<std::string> clipboard_replacement_;
  int clipboard_writes_ = 0;
  int clipboard_reads_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::optional<std::vector<std::string>> restart_args_;
  bool stopped_ = false;
  MainQueueMode main_queue_ = MainQueueMode::queue;
  std::thread::id loop_thread_;
  int loop_depth_ = 0;
  std::uint64_t next_handle_ = 0x10000;
  std::uint64_t foreground_ = 0;
  Theme theme_ = Theme::follow_system;
  std::map<std::string, int> calls_;

  InvokeHandler invoke_handler_;
  std::function<void(const WindowEvent&)> window_handler_;
  std::function<void(const PageLoadEvent&)> page_load_handler_;
  std::function<void(ExitRequest&)> exit_handler_;
  std::function<void(const std::string&)> tray_handler_;
  std::function<void(const TrayIconEvent&)> tray_icon_handler_;
  struct DeactivationHide {
    std::function<void()> hidden_now;
    std::function<void()> sync_later;
  };
  std::map<std::string, DeactivationHide> deactivation_hides_;
  HeadlessCookieManager cookies_{*this};
};

}  // namespace velmora::shell
