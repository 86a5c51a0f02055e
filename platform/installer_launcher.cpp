/*
 * Builds the one-string form of an installer's arguments; an empty list gives an empty string.
 */
#include "platform/installer_launcher.h"

namespace velmora::platform {

std::string InstallerCommand::parameters() const {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) joined.push_back(' ');
    joined += argument;
  }
  return joined;
}

}  // namespace velmora::platform
