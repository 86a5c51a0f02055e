#pragma once

// The Qt WebEngine backend of the shell. This header stays free of Qt so that
// main can build the shell without pulling Qt into everything it includes.

#include <memory>
#include <optional>

#include "shell/assets.h"
#include "shell/dispatch.h"
#include "shell/shell.h"

namespace velmora::shell {

class SingleInstance;

struct QtShellOptions {
  AppIdentity identity;
  AssetTable assets;
  // The access list of the built-in operations; without one they are open to
  // the program's own pages (foreign pages get nothing either way).
  std::optional<Capability> capability;
  // Where the web engine keeps cookies and storage.
  std::string web_data_dir;
  // Released before a restart so that the new process can claim it.
  SingleInstance* instance = nullptr;
  // Given to the program's own pages in place of the error-reporting address
  // their build carries; empty: they keep their own.
  std::string error_report_dsn;
};

// Must be called once, before any other Qt use, on the thread that will run
// the event loop. argc/argv must outlive the shell.
std::unique_ptr<Shell> make_qt_shell(int& argc, char** argv, QtShellOptions options);

}  // namespace velmora::shell
