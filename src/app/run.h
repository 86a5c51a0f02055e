#pragma once

// The program's entry: from process start to a running event loop.
//
// run() starts error reporting, records "process-entry", builds the generated
// application context on a thread with an 8 MiB stack ("context-ready"),
// switches off the system frame of "main" and "settings", registers the exit
// state and the start-up visibility, claims the single instance (a second
// start hands its arguments over and ends here; one made while a program
// quits waits for it to end and then comes up itself), builds the shell, attaches
// the handlers, creates the configured windows, runs the setup sequence and
// then the event loop. It returns the process's exit code: the one the exit
// handshake chose, 0 after a hand-over, and it stops the process (code 101)
// with a message when the build fails. Before it returns, every thread it
// started has ended: those of set-up and then the runtime's are stopped and
// joined within bounds, and when one of them still runs, the process ends
// there with that code instead of destroying what the thread uses.
//
// What depends on the platform comes in through Platform, so that this
// library never links Qt and tests can run it over the headless shell.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/window_description.h"

namespace velmora::app {

// What run needs of the generated application context: identity, the
// configured windows, the embedded web interface and the access list of the
// shell's built-in operations.
struct GeneratedContext {
  shell::AppIdentity identity;
  std::vector<shell::WindowDescription> windows;
  shell::AssetTable assets;
  std::optional<shell::Capability> capability;
};

struct ShellRequest {
  shell::AppIdentity identity;
  shell::AssetTable assets;
  std::optional<shell::Capability> capability;
  std::string web_data_dir;  // where the web engine keeps cookies and storage
  shell::SingleInstance* instance = nullptr;  // released before a restart
};

struct Platform {
  // Builds the context on a thread with an 8 MiB stack and joins it (the
  // context module's build_app_context); its error stops the start.
  std::function<Result<GeneratedContext>()> build_app_context;
  std::function<std::unique_ptr<shell::Shell>(const ShellRequest&)> make_shell;
  // Starts error reporting; its guard lives as long as the returned object.
  std::function<std::shared_ptr<void>()> init_error_reporting;
  std::function<Services(state::App&)> services = default_services;
};

int run(int argc, char** argv, const Platform& platform);

// Only the descriptions labelled exactly "main" or "settings" lose their
// frame; nothing else changes.
void disable_configured_frames(std::vector<shell::WindowDescription>& windows);

// Attaches the page-load, window-event, command and exit handlers; an exit
// under way tells the single instance, if any, that it is quitting.
void attach_handlers(state::App& app, const Services& services, shell::SingleInstance* instance = nullptr);

}  // namespace velmora::app
