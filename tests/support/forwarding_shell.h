/*
 * Implements the whole shell interface by passing each call to a HeadlessShell that somebody else
 * owns. Some methods first announce themselves to before() by name, and the rest go straight
 * through. The wrapper keeps no state but the reference, so windows, handlers and queued tasks
 * live in the inner shell, and a test may use both objects side by side. Calls that the inner
 * shell makes on itself do not come back through this class.
 */
#pragma once

// A shell that hands every call to a headless shell, for tests that watch or
// interrupt some calls: override the ones to watch and call the base, or
// override before() to see each window, page, clipboard and post call by
// name just before it is handed on.

#include <string_view>

#include "shell/headless_shell.h"

namespace velmora::core_test {

class ForwardingShell : public shell::Shell {
 public:
  // Keeps a reference only, so the inner shell must outlive this object.
  explicit ForwardingShell(shell::HeadlessShell& inner) : inner_(inner) {}

  // Not announced to before(). A test that wants to watch window creation overrides this method
  // itself and calls the base to go on.
  Result<void> create_window(const shell::WindowDescription& d) override { return inner_.create_window(d); }
  std::vector<std::string> window_labels() override { return inner_.window_labels(); }
  // The comma operator finishes before() ahead of the inner call and drops its result, so the
  // value returned is the inner shell's. An override that changes state there has done so by the
  // time the shell acts, and one that throws keeps the call from reaching the shell.
  bool has_window(const std::string& l) override { return before("has_window"), inner_.has_window(l); }
  Result<void> show(const std::string& l) override { return before("show"), inner_.show(l); }
  Result<void> hide(const std::string& l) override { return before("hide"), inner_.hide(l); }
  Result<void> set_focus(const std::string& l) override { return before("set_focus"), inner_.set_focus(l); }
  // From here to the end of the window calls only is_visible is announced. Minimizing, closing,
  // fullscreen, size and position changes pass unseen by before().
  Result<void> unminimize(const std::string& l) override { return inner_.unminimize(l); }
  Result<void> close(const std::string& l) override { return inner_.close(l); }
  Result<bool> is_visible(const std::string& l) override { return before("is_visible"), inner_.is_visible(l); }
  Result<bool> is_fullscreen(const std::string& l) override { return inner_.is_fullscreen(l); }
  Result<void> set_fullscreen(const std::string& l, bool f) override { return inner_.set_fullscreen(l, f); }
  Result<shell::WindowState> window_state(const std::string& l) override { return inner_.window_state(l); }
  Result<void> minimize(const std::string& l) override { return inner_.minimize(l); }
  Result<void> toggle_maximize(const std::string& l) override { return inner_.toggle_maximize(l); }
  Result<void> close_as_user(const std::string& l) override { return inner_.close_as_user(l); }
  Result<void> start_dragging(const std::string& l) override { return inner_.start_dragging(l); }
  Result<void> set_ignore_cursor_events(const std::string& l, bool i) override {
    return inner_.set_ignore_cursor_events(l, i);
  }
  Result<shell::PhysicalPosition> cursor_position() override { return inner_.cursor_position(); }
  Result<std::vector<shell::Monitor>> monitors() override { return inner_.monitors(); }
  Result<void> set_maximized(const std::string& l, bool m) override { return inner_.set_maximized(l, m); }
  Result<void> center(const std::string& l) override { return inner_.center(l); }
  // Logical and physical sizes stay separate types all the way through, and no conversion happens
  // here. Scaling is left to the inner shell.
  Result<void> set_size(const std::string& l, shell::LogicalSize s) override { return inner_.set_size(l, s); }
  Result<void> set_physical_size(const std::string& l, shell::PhysicalSize s) override {
    return inner_.set_physical_size(l, s);
  }
  // An empty optional is handed on as it is, so its meaning is the inner shell's to decide.
  Result<void> set_min_size(const std::string& l, std::optional<shell::LogicalSize> s) override {
    return inner_.set_min_size(l, s);
  }
  Result<void> set_position(const std::string& l, shell::PhysicalPosition p) override {
    return inner_.set_position(l, p);
  }
  Result<void> set_resizable(const std::string& l, bool r) override { return inner_.set_resizable(l, r); }
  Result<void> set_maximizable(const std::string& l, bool m) override { return inner_.set_maximizable(l, m); }
  void set_theme(shell::Theme t) override { inner_.set_theme(t); }
  Result<void> set_icon(const std::string& l, const std::vector<std::vector<std::uint8_t>>& pngs) override {
    return inner_.set_icon(l, pngs);
  }
  Result<void> set_native_frame(const std::string& l, shell::PhysicalFrame f) override {
    return inner_.set_native_frame(l, f);
  }
  Result<shell::PhysicalFrame> native_frame(const std::string& l) override { return inner_.native_frame(l); }
  Result<void> set_native_topmost_visible(const std::string& l, bool v) override {
    return inner_.set_native_topmost_visible(l, v);
  }
  Result<std::uint64_t> native_handle(const std::string& l) override { return inner_.native_handle(l); }
  std::uint64_t foreground_window() override { return inner_.foreground_window(); }
  Result<std::uint32_t> window_dpi(const std::string& l) override { return inner_.window_dpi(l); }
  // The only one of the child web view calls that is announced. Showing, focusing, moving,
  // resizing and closing a web view are not.
  Result<void> add_child_webview(const std::string& h, const shell::ChildWebViewDescription& d) override {
    return before("add_child_webview"), inner_.add_child_webview(h, d);
  }
  bool has_webview(const std::string& l) override { return inner_.has_webview(l); }
  Result<void> show_webview(const std::string& l) override { return inner_.show_webview(l); }
  Result<void> focus_webview(const std::string& l) override { return inner_.focus_webview(l); }
  Result<void> set_webview_position(const std::string& l, shell::PhysicalPosition p) override {
    return inner_.set_webview_position(l, p);
  }
  Result<void> set_webview_size(const std::string& l, shell::PhysicalSize s) override {
    return inner_.set_webview_size(l, s);
  }
  Result<void> close_webview(const std::string& l) override { return inner_.close_webview(l); }
  // Callbacks are taken by value and moved on, here and in the registrations below, so this object
  // keeps no copy of them.
  void install_opener(shell::Opener o) override { inner_.install_opener(std::move(o)); }
  Result<void> open_url(const std::string& u) override { return before("open_url"), inner_.open_url(u); }
  Result<void> emit_to(const std::string& l, const std::string& e, const std::string& p) override {
    return before("emit_to"), inner_.emit_to(l, e, p);
  }
  // Returns nothing, so before() is a statement of its own instead of the left side of a comma
  // expression. The order is the same.
  void emit_all(const std::string& e, const std::string& p) override {
    before("emit_all");
    inner_.emit_all(e, p);
  }
  // The sender comes from the inner shell, so what is later sent through it does not pass this
  // class. Only the request for a channel can be watched here.
  shell::ChannelSender channel(const std::string& l, std::uint64_t id) override { return inner_.channel(l, id); }
  void release_held_page_loads() override { inner_.release_held_page_loads(); }
  // This and the other on_ methods register the handler with the inner shell itself. Events
  // therefore travel from the inner shell directly to the handler, and overriding these methods is
  // the way to wrap a handler before it is installed.
  void on_invoke(shell::InvokeHandler h) override { inner_.on_invoke(std::move(h)); }
  void on_window_event(std::function<void(const shell::WindowEvent&)> h) override {
    inner_.on_window_event(std::move(h));
  }
  void on_page_load(std::function<void(const shell::PageLoadEvent&)> h) override { inner_.on_page_load(std::move(h)); }
  void on_exit_requested(std::function<void(shell::ExitRequest&)> h) override {
    inner_.on_exit_requested(std::move(h));
  }
  void on_tray_menu(std::function<void(const std::string&)> h) override { inner_.on_tray_menu(std::move(h)); }
  Result<void> set_tray(const shell::TrayDescription& t) override { return inner_.set_tray(t); }
  void on_tray_icon(std::function<void(const shell::TrayIconEvent&)> h) override { inner_.on_tray_icon(std::move(h)); }
  // Both callbacks move on in the order given. They share one type, so swapping them would still
  // compile.
  Result<void> hide_on_deactivation(const std::string& l, std::function<void()> now,
                                    std::function<void()> later) override {
    return inner_.hide_on_deactivation(l, std::move(now), std::move(later));
  }
  bool has_tray() override { return inner_.has_tray(); }
  Result<void> set_tray_menu(const std::vector<shell::TrayMenuItem>& m) override { return inner_.set_tray_menu(m); }
  Result<void> set_tray_tooltip(const std::string& t) override { return inner_.set_tray_tooltip(t); }
  // Neither file dialog is announced to before(), unlike the clipboard calls that follow.
  Result<std::optional<std::string>> save_file_dialog(const shell::FileDialogOptions& o) override {
    return inner_.save_file_dialog(o);
  }
  Result<std::optional<std::string>> open_file_dialog(const shell::FileDialogOptions& o) override {
    return inner_.open_file_dialog(o);
  }
  Result<std::string> read_clipboard_text() override {
    return before("read_clipboard_text"), inner_.read_clipboard_text();
  }
  Result<void> write_clipboard_text(const std::string& t) override {
    return before("write_clipboard_text"), inner_.write_clipboard_text(t);
  }
  // before() runs on the thread that posts, not on the one that later runs the task. An override
  // that records calls needs its own locking when the code under test posts from several threads.
  void post(std::function<void()> task) override {
    before("post");
    inner_.post(std::move(task));
  }
  // Not announced, although it also hands over a task. A test that counts "post" does not see work
  // sent this way.
  Result<void> run_on_main(std::function<void()> t) override { return inner_.run_on_main(std::move(t)); }
  // The inner shell's own pointer, so calls made on the cookie manager bypass this class.
  shell::CookieManager* cookie_manager() override { return inner_.cookie_manager(); }
  int run() override { return inner_.run(); }
  void exit(int code) override { inner_.exit(code); }
  void restart(std::vector<std::string> args) override { inner_.restart(std::move(args)); }

 protected:
  // Returns 0 so that a forwarder can call it in a comma expression.
  virtual int before(std::string_view) { return 0; }
  // Protected so that a derived shell can reach the headless one directly, for instance to act on
  // it without another announcement through before().
  shell::HeadlessShell& inner_;
};

}  // namespace velmora::core_test
