#include "commands/asio_timers.h"

#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace velmora::commands {

void AsioTimers::after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The timer keeps itself alive through its own handler.
  auto timer = std::make_shared<asio::steady_timer>(runtime_.io(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
    if (!error) task();
  });
}

}  // namespace velmora::commands
