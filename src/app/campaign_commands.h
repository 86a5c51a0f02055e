#pragma once

// The homepage activity's commands, and the link opener they hand links to.

#include <functional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"
#include "state/registry.h"

namespace velmora::lib {

// The shell's opener facility: opens a link with the system's default
// handler. Registered by the opener's installation; until then links are
// refused with a "not available" error.
struct LinkOpener {
  static constexpr std::string_view kStateName = "velmora_lib::LinkOpener";
  std::function<Result<void>(const std::string& url)> open;
};
Result<void> open_link(state::App& app, const std::string& url);

void get_homepage_activity_command(CommandCall& call);
void open_homepage_activity_link_command(CommandCall& call, std::string url);

}  // namespace velmora::lib
