#include <spawn.h>
#include <sys/wait.h>

#include "platform/uri_opener.h"

extern char** environ;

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

class XdgUriOpener final : public UriOpener {
 public:
  long open(const std::string& uri) override;
};

}  // namespace

long XdgUriOpener::open(const std::string& uri) {
  std::string program = "xdg-open";
  std::string argument = uri;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // The URI is one argument of its own: never a shell line.
  if (::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) return shell_execute_value_of_exit(-1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return shell_execute_value_of_exit(-1);
  return shell_execute_value_of_exit(WEXITSTATUS(status));
}

std::unique_ptr<UriOpener> make_uri_opener() { return std::make_unique<XdgUriOpener>(); }

}  // namespace velmora::platform
