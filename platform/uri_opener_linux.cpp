#include "platform/uri_opener.h"

#include "platform/child_process.h"

namespace velmora::platform {

namespace {

constexpr long kStarted = 33;
// ShellExecute's SE_ERR_FNF: no program to run.
constexpr long kNotStarted = 2;

class XdgUriOpener final : public UriOpener {
 public:
  long open(const std::string& uri) override;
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
  // Without a desktop's handler service xdg-open runs the handler itself,
  // until the user closes it: nobody waits for that (the caller may be the
  // main thread). Given up here, it is reaped whenever it ends.
  return kStarted;
}

std::unique_ptr<UriOpener> make_uri_opener() { return std::make_unique<XdgUriOpener>(); }

}  // namespace velmora::platform
