#pragma once

// The homepage activity's commands, and the link opener they hand links to.

#include <functional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"
#include "state/registry.h"

namespace velmora::lib {

// Opens a link with the system's default handler, through the shell's opener.
Result<void> open_link(state::App& app, const std::string& url);

void get_homepage_activity_command(CommandCall& call);
void open_homepage_activity_link_command(CommandCall& call, std::string url);

}  // namespace velmora::lib
