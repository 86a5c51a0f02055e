#pragma once

// The island notice over the program's modules, its page's commands, and the
// entry points other modules call.

#include <optional>
#include <string>

#include "app/commands.h"
#include "state/registry.h"

namespace velmora::app {

// Registers the island notice state (empty at start).
void register_island_notices(state::App& app);
void spawn_island_notice_task(state::App& app);
// Each does nothing while the state is not registered.
void clear_island_notice(state::App& app);
void start_typing_hint_check(state::App& app);
// For the updater, once it has settled which offer it holds: the offer's
// version, or none when it holds none. Any thread.
void reconcile_update_notice(state::App& app, const std::optional<std::string>& version);

void island_notice_subscribe_command(CommandCall& call);
void island_notice_presented_command(CommandCall& call, std::uint64_t id);
void dismiss_island_notice_command(CommandCall& call, std::uint64_t id);
void open_island_update_command(CommandCall& call, std::uint64_t id);
void present_update_notice_command(CommandCall& call);

}  // namespace velmora::app
