#include "platform/uri_opener.h"

#include <thread>

#include "platform/child_process.h"

namespace velmora::platform {

long shell_execute_value_of_exit(int exit_status) {
  switch (exit_status) {
    case 0: return 33;
    case 1: return 0;
    case 2: return 2;
    case 3: return 31;
    case 4: return 30;
    default: return 2;
  }
}

namespace {

constexpr long kStillRunning = 33;
// ShellExecute's SE_ERR_FNF: no program to run.
constexpr long kNotStarted = 2;
constexpr std::chrono::milliseconds kExitPoll{10};

class XdgUriOpener final : public UriOpener {
 public:
  explicit XdgUriOpener(std::chrono::milliseconds settle) : settle_(settle) {}
  long open(const std::string& uri) override;

 private:
  std::chrono::milliseconds settle_;
};

}  // namespace

long XdgUriOpener::open(const std::string& uri) {
  ChildCommand command;
  // The URI is one argument of its own: never a shell line.
  command.program = "xdg-open";
  command.arguments = {uri};
  command.input = command.output = command.error = StreamSetup::inherit;
  auto started = DirectStarter().start(command);
  if (!started.has_value()) return kNotStarted;
  ChildProcess& child = *started.value();
  // xdg-open answers a URI it has no handler for (or a handler that fails
  // to start) within moments; without a desktop's handler service it runs
  // the handler itself until the user closes it. So its status is awaited
  // for the settle only: still running then, the handler is up, and the
  // child given up here is reaped whenever it ends.
  const auto settle_end = std::chrono::steady_clock::now() + settle_;
  for (;;) {
    auto exited = child.try_exit();
    if (!exited.has_value()) return kStillRunning;
    if (exited.value().has_value()) return shell_execute_value_of_exit(*exited.value());
    if (std::chrono::steady_clock::now() >= settle_end) return kStillRunning;
    std::this_thread::sleep_for(kExitPoll);
  }
}

std::unique_ptr<UriOpener> make_uri_opener(std::chrono::milliseconds settle) {
  return std::make_unique<XdgUriOpener>(settle);
}

}  // namespace velmora::platform
