#pragma once

// An xdg-open first on PATH that stays until it is ended, as xdg-open does
// on a desktop without a handler service, where it runs the browser itself
// until the user closes it. It writes its process id when it starts; the
// destructor ends it and gives PATH back.

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/core_test_support.h"

namespace velmora::core_test {

class StayingXdgOpen {
 public:
  StayingXdgOpen() : saved_path_(std::getenv("PATH")) {
    const auto script = folder_.path() / "xdg-open";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho $$ > '" << pid_file().string() << ".part' && mv '" << pid_file().string() << ".part' '"
          << pid_file().string() << "'\nexec sleep 600\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (folder_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~StayingXdgOpen() {
    restore_path();
    if (const pid_t handler = started(); handler > 0) ::kill(handler, SIGKILL);
  }
  StayingXdgOpen(const StayingXdgOpen&) = delete;
  StayingXdgOpen& operator=(const StayingXdgOpen&) = delete;

  void restore_path() { ::setenv("PATH", saved_path_.c_str(), 1); }
  // The handler's process id once it has started (waiting up to 5 s), else 0.
  pid_t started() const {
    if (!wait_until([this] { return std::filesystem::exists(pid_file()); })) return 0;
    pid_t handler = 0;
    std::ifstream(pid_file()) >> handler;
    return handler;
  }
  // Ends the handler now, so that a caller that waits for it goes on.
  void end() {
    if (const pid_t handler = started(); handler > 0) ::kill(handler, SIGKILL);
  }

 private:
  std::filesystem::path pid_file() const { return folder_.path() / "pid"; }
  TempDir folder_;
  std::string saved_path_;
};

}  // namespace velmora::core_test
