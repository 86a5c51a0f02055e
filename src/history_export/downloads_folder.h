#pragma once

// The user's Downloads folder, where the export dialog starts: the
// XDG user directory (XDG_DOWNLOAD_DIR in the environment, else in
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads. None unless the
// folder exists, so the dialog never starts in a place that is not there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::history_export {

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

std::optional<std::filesystem::path> user_downloads_folder(const EnvironmentLookup& environment);
// The same over the process environment.
std::optional<std::filesystem::path> user_downloads_folder();

}  // namespace velmora::history_export
