#pragma once

// The updates subsystem in the program: its setup step and its two commands.

#include <functional>
#include <optional>
#include <string>

#include "app/commands.h"
#include "common/result.h"
#include "shell/shell.h"
#include "state/registry.h"
#include "updates/update_request.h"

namespace velmora::app {

// The island notice's reconciliation with the offered version (none: no offer).
using ReconcileUpdateNotice = std::function<void(state::App&, const std::optional<std::string>& version)>;

// Registers the updater component (with the build's public key) and
// PendingUpdate; `reconcile` is kept for the commands.
Result<void> setup_updater(state::App& app, const std::string& public_key, ReconcileUpdateNotice reconcile);

void check_for_update_command(CommandCall& call, updates::UpdateCheckEntry entry);
void install_update_command(CommandCall& call, std::optional<std::string> offer_id, shell::ChannelSender on_event);

}  // namespace velmora::app
