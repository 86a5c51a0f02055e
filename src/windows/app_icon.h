#pragma once

// The application icon: the icon group the Windows programs carry as
// resource 32512 (resources/velmora.ico), compiled in. Its images are PNG.

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::windows {

// The PNG image of the group whose width is `pixels`, if it has one.
std::optional<std::vector<std::uint8_t>> application_icon_png(int pixels);

// Reads an ICO file's directory and hands back its PNG image of that width.
std::optional<std::vector<std::uint8_t>> icon_group_png(const std::vector<std::uint8_t>& ico, int pixels);

}  // namespace velmora::windows
