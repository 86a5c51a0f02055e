#pragma once

// A travik core wired as the program wires it, with a system that does
// nothing (no desktop): next hooks return 0, no key is down, every injection
// is accepted and recorded, the main thread is unknown. Lines and
// diagnostics are collected in memory.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "travik/command_dispatch.h"
#include "travik/event_line_queue.h"
#include "travik/helper_parts.h"
#include "travik/hook_runtime.h"
#include "travik/probe_queue.h"

namespace travik::testing {

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> peek() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Tells when a detached worker has let go of what it was given: a copy of
// the token rides in one of the function objects its shared state keeps, and
// once the last copy is gone (the worker ended and dropped that state),
// wait() answers true. The test's own objects may then go.
class Released {
 public:
  Released() : marker_(std::make_shared<Marker>()), gone_(marker_->gone.get_future()) {}
  std::shared_ptr<const void> token() const { return marker_; }
  bool wait(std::chrono::milliseconds timeout) {
    marker_.reset();
    return gone_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  struct Marker {
    std::promise<void> gone;
    ~Marker() { gone.set_value(); }
  };
  std::shared_ptr<Marker> marker_;
  std::future<void> gone_;
};

inline std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct QuietSystem {
  std::vector<std::vector<InjectedKey>> injections;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> posts;  // message, wparam
  std::uint16_t key_state[256] = {};
  std::uint64_t foreground = 0;
  std::uint64_t now = 1000;
  int notices = 0;

  HookSystem make() {
    HookSystem system;
    system.next_keyboard_hook = [](int, std::uint32_t, const KeyEvent&) { return std::intptr_t{0}; };
    system.next_mouse_hook = [](int, std::uint32_t, const MouseEvent&) { return std::intptr_t{0}; };
    system.send_input = [this](std::span<const InjectedKey> inputs) {
      injections.emplace_back(inputs.begin(), inputs.end());
      return static_cast<std::uint32_t>(inputs.size());
    };
    system.queries.key_state = [this](std::uint32_t code) { return key_state[code & 0xFF]; };
    system.queries.now_ms = [this] { return now; };
    system.queries.foreground_window = [this] { return foreground; };
    system.queries.right_shift_scan = [] { return std::uint32_t{0x36}; };
    system.post_thread_message = [this](std::uint32_t, std::uint32_t message, std::uint64_t wparam) {
      posts.emplace_back(message, wparam);
      return true;
    };
    system.write_hook_exception_notice = [this] { ++notices; };
    return system;
  }
};

// The program's object graph: the queue writes into `output`, the hooks and
// the dispatcher emit through the queue.
struct TravikCore {
  explicit TravikCore(HelperParts parts = unavailable_helper_parts())
      : queue([this](std::string_view line) { output.add(line); }),
        hooks(system.make(), [this](std::string_view line) { queue.emit_line(line); }),
        probes(parts.input_target_probe, [] { return steady_ms(); }),
        dispatcher(hooks, probes, parts, [this](std::string_view line) { queue.emit_line(line); },
                   [this](std::string_view line) { diagnostics.add(line); }) {}

  QuietSystem system;
  Lines output;
  Lines diagnostics;
  EventLineQueue queue;
  HookRuntime hooks;
  ProbeQueue probes;
  CommandDispatcher dispatcher;
};

}  // namespace travik::testing
