/*
 * Hands callers the signing key that the build sets by macro.
 */
#include "updates/build_keys.h"

#ifndef VELMORA_UPDATE_SIGNING_KEY
#define VELMORA_UPDATE_SIGNING_KEY ""
#endif

namespace velmora::updates {

std::string build_signing_key() { return VELMORA_UPDATE_SIGNING_KEY; }

}  // namespace velmora::updates
