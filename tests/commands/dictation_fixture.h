#pragma once

// DictationControl over the headless shell with the windows "main",
// "recorder" and "ask-result", a helper that records its lines (and can be
// told to fail one), timers that run only when the test advances them, and
// login, tray and foreground neighbours the test sets. The recorder overlay
// is the windows module's, wired as the program wires it, over an
// application of its own whose shell is the probing one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/recorder_overlay_wiring.h"
#include "commands/dictation_control.h"
#include "common/base64.h"
#include "probing_shell.h"
#include "shell/headless_shell.h"
#include "tests/support/core_test_support.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"

namespace velmora::commands::testing {

class LockProbe;
class ManualTimers final : public Timers {
 public:
  LockProbe* probe = nullptr;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    if (probe != nullptr) probe->check("timer");
    std::lock_guard lock(mutex_);
    pending_.push_back({now_ + delay, sequence_++, std::move(task)});
  }
  // Runs, in due order, every task due by now + `step`, including tasks
  // those tasks schedule within the step.
  void advance(std::chrono::milliseconds step) {
    const auto until = now_ + step;
    while (true) {
      Pending next;
      {
        std::lock_guard lock(mutex_);
        auto due = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
          return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        if (due == pending_.end() || due->due > until) break;
        next = std::move(*due);
        pending_.erase(due);
        now_ = next.due;
      }
      next.task();
    }
    std::lock_guard lock(mutex_);
    now_ = until;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::chrono::milliseconds due{0};
    std::uint64_t sequence = 0;
    std::function<void()> task;
  };
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::chrono::milliseconds now_{0};
  std::uint64_t sequence_ = 0;
};

class FakeHelper final : public HelperLines {
 public:
  std::function<bool()> recorder_visible = [] { return false; };
  LockProbe* probe = nullptr;

  Result<void> send_dictation_lifecycle(DictationPhase phase, std::string_view trace_id) override {
    return record("dictation_" + std::string(dictation_phase_word(phase)) + "\t" + std::string(trace_id));
  }
  Result<void> sync_recorder_active() override {
    return record(recorder_visible() ? "recorder_active\t1" : "recorder_active\t0");
  }
  Result<void> send_capture_mode(bool on) override { return record(on ? "capture_on" : "capture_off"); }
  Result<void> send_onboarding_active(bool on) override {
    return record(on ? "onboarding_active\t1" : "onboarding_active\t0");
  }
  Result<void> sync_helper_bindings() override { return record("bindings"); }
  Result<void> send_probe_input_target(std::string_view request_id, std::uint64_t window) override {
    return record("probe_input_target\t" + std::string(request_id) + "\t" + std::to_string(window));
  }
  std::shared_ptr<native_helper::PreparationSlot> request_input_target_capability(
      const std::string& request_id) override {
    if (probe != nullptr) probe->check("request_input_target_capability");
    auto slot = std::make_shared<native_helper::PreparationSlot>();
    std::lock_guard lock(mutex_);
    if (capability_reply.has_value()) slot->fill(*capability_reply);
    requested_.push_back(request_id);
    return slot;
  }
  void remove_pending_helper_request(const std::string& request_id) override {
    if (probe != nullptr) probe->check("remove_pending_helper_request");
    std::lock_guard lock(mutex_);
    removed_.push_back(request_id);
  }
  // The line as travik reads it; the JSON is decoded by track_requests().
  Result<void> send_track_correction(const native_helper::CorrectionTrackingRequest& request) override {
    if (!ready) return make_error(ErrorCode::unavailable, "原生 helper 尚未就绪。");
    auto json = native_helper::serialize_correction_tracking_request(request);
    if (!json.has_value()) return json.error();
    return record("track_correction\t" + base64::encode(json.value()));
  }
  Result<void> send_correction_paste_starting(bool prepared, std::string_view generation_id) override {
    return record(std::string("correction_paste_starting\t") + (prepared ? "1" : "0") + "\t" +
                  std::string(generation_id));
  }
  Result<void> send_correction_paste_dispatched(std::string_view generation_id) override {
    return record("correction_paste_dispatched\t" + std::string(generation_id));
  }
  Result<void> send_cancel_correction(std::string_view generation_id) override {
    return record("cancel_correction\t" + std::string(generation_id));
  }

  // Announced with protocol 2; tracking fails before.
  bool ready = true;
  // Filled into each capability waiter when it is registered.
  std::optional<std::string> capability_reply;
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

  // Every later line that starts with `prefix` fails with `error`.
  void fail(const std::string& prefix, const std::string& error) {
    std::lock_guard lock(mutex_);
    failures_[prefix] = error;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  Result<void> record(std::string line) {
    if (probe != nullptr) probe->check(line);
    std::lock_guard lock(mutex_);
    for (const auto& [prefix, error] : failures_) {
      if (line.starts_with(prefix)) return make_error(ErrorCode::io_failed, error);
    }
    lines_.push_back(std::move(line));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> requested_;
  std::vector<std::string> removed_;
};

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows::forget_overlay_placement(windows::kRecorderLabel);
    core.app.attach_shell(probing_shell);
    for (const char* label : {"main", "recorder", "ask-result"}) add_window(label);
    helper.recorder_visible = [this] { return control->recorder_active(); };
    helper.probe = &probe;
    timers.probe = &probe;
    DictationNeighbours neighbours;
    neighbours.stored_login_signed_in = [this] { return locked([&] { return logged_in; }); };
    neighbours.login_session_status = [this] { return locked([&] { return session_status; }); };
    neighbours.require_login_for_hotkey = [this](AssistantMode mode) {
      probe.check("require_login_for_hotkey");
      locked([&] { login_prompts.push_back(mode); });
    };
    neighbours.capture_foreground_target = [this] { return locked([&] { return foreground; }); };
    neighbours.refresh_tray_status = [this] {
      probe.check("refresh_tray_status");
      locked([&] { ++tray_refreshes; });
    };
    neighbours.set_main_window_onboarding_layout = [this](bool active) -> Result<void> {
      probe.check("set_main_window_onboarding_layout");
      return locked([&]() -> Result<void> {
        layouts.push_back(active);
        if (layout_error) return make_error(ErrorCode::unavailable, *layout_error);
        return {};
      });
    };
    neighbours.helper = [this]() -> HelperLines* { return helper_registered ? &helper : nullptr; };
    neighbours.now_unix_ms = [this] { return locked([&] { return now_ms; }); };
    neighbours.new_uuid = [this] {
      return locked([&] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++uuids); });
    };
    app::wire_recorder_overlay(neighbours, core.app);
    add_neighbours(neighbours);
    control = std::make_unique<DictationControl>(probing_shell, timers, std::move(neighbours));
    core.app.manage(std::make_shared<windows::RecorderSession>(app::recorder_session_access(*control)));
    auto window_neighbours = std::make_shared<windows::WindowNeighbours>();
    window_neighbours->sync_recorder_active = [this] {
      if (helper_registered) (void)helper.sync_recorder_active();
    };
    core.app.manage(std::move(window_neighbours));
  }
  void TearDown() override {
    // The overlay's following runs on the runtime: it ends before the
    // shells and the control it reaches go.
    ++windows::overlay_display_generation();
    core.runtime.stop();
    windows::forget_overlay_placement(windows::kRecorderLabel);
  }

  // Fixtures that need more neighbours set them here.
  virtual void add_neighbours(DictationNeighbours&) {}

  void add_window(const std::string& label) {
    shell::WindowDescription description;
    description.label = label;
    description.url = "index.html";
    description.visible = false;
    (void)shell.create_window(description);
  }

  template <typename F>
  auto locked(F&& work) -> decltype(work()) {
    std::lock_guard lock(mutex);
    return work();
  }
  template <typename F>
  auto session(F&& read) {
    return control->with_session([&](DictationSession& s) { return read(s); });
  }

  // Events to `label` as "name payload", in order.
  std::vector<std::string> events_to(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& event : shell.emitted_to(label)) out.push_back(event.event + " " + event.payload_json);
    return out;
  }
  std::vector<std::string> event_names_to(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& event : shell.emitted_to(label)) out.push_back(event.event);
    return out;
  }
  // Events sent to every window (nothing but a broadcast reaches "ask-result").
  std::vector<std::string> broadcasts() { return events_to("ask-result"); }
  bool recorder_shown() { return shell.window("recorder")->visible; }

  // The recorder page is up, as it is once the program runs.
  void recorder_page_ready() { control->mark_recorder_ready("recorder", std::nullopt); }

  // A started dictation with the recorder page ready and the posted steps run;
  // returns its trace.
  std::string start() {
    EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
    shell.run_pending();
    return session([](DictationSession& s) { return s.trace_id; });
  }
  // A started dictation whose recorder page drew its first frame and said
  // so, as the page does: the overlay is on show.
  std::string start_shown() {
    const std::string trace = start();
    control->mark_recorder_ready("recorder", trace);
    shell.run_pending();
    return trace;
  }

  std::mutex mutex;
  bool logged_in = true;
  state::LoginSessionStatus session_status = state::LoginSessionStatus::verified;
  std::vector<AssistantMode> login_prompts;
  std::string foreground = "C:\\Program Files\\Editor\\notepad.exe";
  int tray_refreshes = 0;
  std::vector<bool> layouts;
  std::optional<std::string> layout_error;
  bool helper_registered = true;
  std::uint64_t now_ms = 1'700'000'000'000;
  int uuids = 0;

  core_test::CoreApp core;
  shell::HeadlessShell& shell = core.shell;
  LockProbe probe;
  ProbingShell probing_shell{shell, probe};
  ManualTimers timers;
  FakeHelper helper;
  std::unique_ptr<DictationControl> control;
};

}  // namespace velmora::commands::testing
