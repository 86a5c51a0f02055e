#pragma once

// A shell that hands every call to a headless shell and, while probing,
// first checks that another thread can take the dictation session lock: a
// call made with the lock held is recorded as a violation (the probe gives
// up after a bound instead of deadlocking).

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_shell.h"

namespace velmora::commands::testing {

class LockProbe {
 public:
  // `try_session` takes and releases the session lock.
  void start(std::function<void()> try_session) {
    std::lock_guard lock(mutex_);
    try_session_ = std::move(try_session);
  }
  // Waits for the attempts that timed out: each ends once its caller let
  // the lock go, and must not outlive the control it locks.
  void stop() {
    std::vector<std::future<void>> late;
    {
      std::lock_guard lock(mutex_);
      try_session_ = nullptr;
      late.swap(late_);
    }
    for (auto& attempt : late) attempt.wait();
  }
  void check(const std::string& what) {
    std::function<void()> attempt;
    {
      std::lock_guard lock(mutex_);
      attempt = try_session_;
    }
    if (!attempt) return;
    // Detached: when the caller holds the lock, the attempt can finish only
    // after the caller goes on, so nobody may wait for it.
    auto done = std::make_shared<std::promise<void>>();
    auto taken = done->get_future();
    std::thread([attempt, done] {
      attempt();
      done->set_value();
    }).detach();
    if (taken.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      std::lock_guard lock(mutex_);
      violations_.push_back(what);
      late_.push_back(std::move(taken));
    }
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  std::mutex mutex_;
  std::function<void()> try_session_;
  std::vector<std::string> violations_;
  std::vector<std::future<void>> late_;
};

class ProbingShell final : public shell::Shell {
 public:
  ProbingShell(shell::HeadlessShell& inner, LockProbe& probe) : inner_(inner), probe_(probe) {}

  Result<void> create_window(const shell::WindowDescription& d) override { return inner_.create_window(d); }
  std::vector<std::string> window_labels() override { return inner_.window_labels(); }
  bool has_window(const std::string& l) override { return check("has_window"), inner_.has_window(l); }
  Result<void> show(const std::string& l) override { return check("show"), inner_.show(l); }
  Result<void> hide(const std::string& l) override { return check("hide"), inner_.hide(l); }
  Result<void> set_focus(const std::string& l) override { return check("set_focus"), inner_.set_focus(l); }
  Result<void> unminimize(const std::string& l) override { return inner_.unminimize(l); }
  Result<void> close(const std::string& l) override { return inner_.close(l); }
  Result<bool> is_visible(const std::string& l) override { return check("is_visible"), inner_.is_visible(l); }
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
  Result<void> emit_to(const std::string& l, const std::string& e, const std::string& p) override {
    return check("emit_to " + e), inner_.emit_to(l, e, p);
  }
  void emit_all(const std::string& e, const std::string& p) override {
    check("emit_all " + e);
    inner_.emit_all(e, p);
  }
  shell::ChannelSender channel(const std::string& l, std::uint64_t id) override { return inner_.channel(l, id); }
  void on_invoke(shell::InvokeHandler h) override { inner_.on_invoke(std::move(h)); }
  void on_window_event(std::function<void(const shell::WindowEvent&)> h) override {
    inner_.on_window_event(std::move(h));
  }
  void on_page_load(std::function<void(const shell::PageLoadEvent&)> h) override { inner_.on_page_load(std::move(h)); }
  void on_exit_requested(std::function<void(shell::ExitRequest&)> h) override { inner_.on_exit_requested(std::move(h)); }
  void on_tray_menu(std::function<void(const std::string&)> h) override { inner_.on_tray_menu(std::move(h)); }
  Result<void> set_tray(const shell::TrayDescription& t) override { return inner_.set_tray(t); }
  Result<std::optional<std::string>> save_file_dialog(const shell::FileDialogOptions& o) override {
    return inner_.save_file_dialog(o);
  }
  Result<std::optional<std::string>> open_file_dialog(const shell::FileDialogOptions& o) override {
    return inner_.open_file_dialog(o);
  }
  Result<std::string> read_clipboard_text() override { return check("read_clipboard"), inner_.read_clipboard_text(); }
  Result<void> write_clipboard_text(const std::string& t) override {
    return check("write_clipboard"), inner_.write_clipboard_text(t);
  }
  void post(std::function<void()> task) override {
    check("post");
    inner_.post(std::move(task));
  }
  int run() override { return inner_.run(); }
  void exit(int code) override { inner_.exit(code); }
  void restart(std::vector<std::string> args) override { inner_.restart(std::move(args)); }

 private:
  int check(const std::string& what) {
    probe_.check(what);
    return 0;
  }
  shell::HeadlessShell& inner_;
  LockProbe& probe_;
};

}  // namespace velmora::commands::testing
