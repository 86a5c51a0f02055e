#pragma once

// The program's Timers: each delay is an Asio steady timer on the runtime's
// task threads, so a delayed step never holds a thread while it waits.

#include "commands/dictation_control.h"
#include "core/runtime.h"

namespace velmora::commands {

class AsioTimers final : public Timers {
 public:
  explicit AsioTimers(core::Runtime& runtime) : runtime_(runtime) {}
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  core::Runtime& runtime_;
};

}  // namespace velmora::commands
