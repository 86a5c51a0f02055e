#pragma once

// The web engine's switches velmora starts it with. Qt WebEngine reads them
// from QTWEBENGINE_CHROMIUM_FLAGS and, once that variable is set, no longer
// from the program's arguments: velmora's own go into the variable, after
// whatever the user (or a test: "--disable-gpu") has put there already.

#include <string>

#include "shell/display_check.h"

namespace velmora::shell {

inline constexpr char kChromiumFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";

// The variable's value to start the engine with: the user's switches as they
// stand, then each of velmora's the user has not given (as "--name" or
// "--name=value"); an item velmora adds to a list switch (--disable-features)
// joins the user's own list of that name, if there is one.
std::string chromium_flags(const EnvironmentLookup& environment);

}  // namespace velmora::shell
