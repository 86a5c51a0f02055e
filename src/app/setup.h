#pragma once

// The ordered setup sequence: run once by the entry after the windows "main"
// and "settings" exist. It opens the store, registers the remaining state
// objects, starts the background work, creates the tray and the auxiliary
// windows, starts the input helper and decides whether the main window shows.
//
// A fatal step ends the sequence with its error, whose text is the one the
// entry reports; nothing after it runs. A logged step's failure is a WARN
// with target velmora_lib, and the sequence goes on.

#include "common/result.h"
#include "app/services.h"
#include "state/registry.h"

namespace velmora::app {

Result<void> setup_app(state::App& app, const Services& services);

}  // namespace velmora::app
