#pragma once

// The launch pop-up's and the homepage activity's commands, and the link opener they hand links to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"
#include "state/registry.h"

namespace velmora::app {

// Opens a link with the system's default handler, through the shell's opener.
Result<void> open_link(state::App& app, const std::string& url);

// Registers the launch pop-up state (no offer at start).
void register_launch_popup(state::App& app);
void get_app_launch_popup_command(CommandCall& call, std::optional<bool> force);
void mark_app_launch_popup_shown_command(CommandCall& call, std::string token);
void open_app_launch_popup_link_command(CommandCall& call, std::string token);

void get_homepage_activity_command(CommandCall& call);
void open_homepage_activity_link_command(CommandCall& call, std::string url);

}  // namespace velmora::app
