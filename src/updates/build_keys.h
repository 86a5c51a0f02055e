#pragma once

// Values fixed when the program is built (build settings, never sources).

#include <string>

namespace velmora::updates {

// The gray-release request's signing key; empty when the build has none.
std::string build_signing_key();

}  // namespace velmora::updates
