#pragma once

// The tray's neighbours over the program's own modules: the dictation session,
// the store, the account's login prompt, the windows and the exit.

#include <functional>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::app {

// Registers the tray and builds its icon; the set-up ends on its error.
// `autostart` is the set-up's registration step.
Result<void> create_tray(state::App& app, std::function<Result<void>(state::App&, bool)> autostart);
// Nothing while the tray is not registered.
void refresh_tray_status(state::App& app);

}  // namespace velmora::app
