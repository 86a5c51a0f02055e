#include "shell/engine_switches.h"

#include <array>
#include <cctype>
#include <optional>
#include <string_view>

namespace velmora::shell {
namespace {

// A switch velmora adds: plain ("--name"), with a value ("--name=value"), or
// one item of a list switch ("--name=a,b"), where the user's own items are
// kept beside it: the engine reads only the last of several list switches of
// one name. A plain or valued switch the user gave stays as given.
struct OwnSwitch {
  std::string_view name;
  std::string_view value;
  bool list = false;
};

// Every page of velmora comes from its one origin; left to itself the engine
// gives each of its seven windows (five of them hidden) a renderer of its
// own, 12 to 20 MiB each. Two renderers hold them all: the first page to load
// (the main window's) and the second (the recorder's, which loads beside it
// at start, see StartPageLoads) each get one, and the pages after them join
// one of the two. So the recorder's start no longer waits behind the main
// page's first layout on one main thread, and a shortcut works sooner after
// a start. Limiting the count alone would not do: this engine isolates no
// site by default and then files every site under one, so the login page
// and whatever it frames could join velmora's pages, and their bridge, in
// one process. Isolating every site keeps each other site in a renderer of
// its own (past the limit, which yields to isolation); the empty renderer the
// engine then keeps ready for the next site is left out, as velmora opens
// another site only for a sign-in.
constexpr std::array<OwnSwitch, 3> kOwnSwitches = {{
    {"--renderer-process-limit", "2"},
    {"--site-per-process", {}},
    {"--disable-features", "SpareRendererForSitePerProcess", true},
}};

bool names_switch(std::string_view token, std::string_view name) {
  return token.starts_with(name) && (token.size() == name.size() || token[name.size()] == '=');
}

bool lists_item(std::string_view token, std::string_view item) {
  std::string_view items = token.substr(token.find('=') + 1);
  while (!items.empty()) {
    const std::size_t comma = items.find(',');
    if (items.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return false;
}

// Where the last token naming `name` ends in `flags`, with the token.
struct Found {
  std::size_t end;
  std::string_view token;
};

std::optional<Found> last_naming(std::string_view flags, std::string_view name) {
  std::optional<Found> found;
  std::size_t at = 0;
  while (at < flags.size()) {
    while (at < flags.size() && std::isspace(static_cast<unsigned char>(flags[at])) != 0) ++at;
    std::size_t end = at;
    while (end < flags.size() && std::isspace(static_cast<unsigned char>(flags[end])) == 0) ++end;
    const std::string_view token = flags.substr(at, end - at);
    if (!token.empty() && names_switch(token, name)) found = Found{end, token};
    at = end;
  }
  return found;
}

}  // namespace

std::string chromium_flags(const EnvironmentLookup& environment) {
  std::string flags = environment(kChromiumFlagsVariable).value_or("");
  for (const OwnSwitch& own : kOwnSwitches) {
    const auto given = last_naming(flags, own.name);
    if (given && !own.list) continue;
    if (given && given->token.find('=') != std::string_view::npos) {
      if (lists_item(given->token, own.value)) continue;
      const bool empty_list = given->token.back() == '=';
      flags.insert(given->end, (empty_list ? "" : ",") + std::string(own.value));
      continue;
    }
    if (!flags.empty() && std::isspace(static_cast<unsigned char>(flags.back())) == 0) flags += ' ';
    flags += own.name;
    if (!own.value.empty()) flags += "=" + std::string(own.value);
  }
  return flags;
}

}  // namespace velmora::shell
