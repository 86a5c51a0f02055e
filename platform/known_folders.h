#pragma once

// Where the program keeps its files, after the XDG base directory rules:
// data and logs under $XDG_DATA_HOME (~/.local/share), cache under
// $XDG_CACHE_HOME (~/.cache), each in a folder named by the application
// identifier. Nothing is created here: the setup step decides what a missing
// or blocked folder means.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace velmora::platform {

struct AppPaths {
  std::filesystem::path app_data;
  std::filesystem::path app_cache;
  std::filesystem::path app_log;
  std::filesystem::path resource;
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

EnvironmentLookup process_environment();

// `executable` is the running program; its folder holds the resources.
Result<AppPaths> resolve_app_paths(const std::string& identifier, const EnvironmentLookup& environment,
                                   const std::filesystem::path& executable);

// The running program's own path (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace velmora::platform
