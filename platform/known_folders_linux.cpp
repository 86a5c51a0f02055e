/*
 * Works out the per-user folders from an injected environment lookup and the path of the running
 * executable. Each base comes from its own XDG variable, with HOME as the fallback, and the first
 * base that cannot be resolved ends the call with its error. Only paths are computed; no folder is
 * checked for existence.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <system_error>

namespace velmora::platform {
namespace {

// XDG says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& environment, const char* name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// With HOME=/home/u and XDG_CACHE_HOME=cache, the relative value is ignored and the result is
// /home/u/.cache. HOME is consulted only when the variable gives no absolute path.
Result<std::filesystem::path> base_directory(const EnvironmentLookup& environment, const char* variable,
                                             const char* home_relative) {
  if (auto set = absolute_variable(environment, variable)) return *set;
  auto home = absolute_variable(environment, "HOME");
  if (!home) {
    return make_error(ErrorCode::io_failed,
                      std::string("cannot resolve ") + variable + ": neither it nor HOME is an absolute path");
  }
  return *home / home_relative;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied because a later change of the environment may invalidate getenv's pointer.
    return std::string(value);
  };
}

Result<AppPaths> resolve_app_paths(const std::string& identifier, const EnvironmentLookup& environment,
                                   const std::filesystem::path& executable) {
  auto data = base_directory(environment, "XDG_DATA_HOME", ".local/share");
  if (!data.has_value()) return data.error();
  auto cache = base_directory(environment, "XDG_CACHE_HOME", ".cache");
  if (!cache.has_value()) return cache.error();

  AppPaths paths;
  // The identifier has to be relative: operator/ drops the base when its right side is absolute.
  paths.app_data = data.value() / identifier;
  paths.app_cache = cache.value() / identifier;
  paths.app_log = paths.app_data / "logs";
  paths.resource = executable.parent_path();
  return paths;
}

Result<std::filesystem::path> current_executable() {
  std::error_code failure;
  auto path = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return make_error(ErrorCode::io_failed, "cannot read /proc/self/exe: " + failure.message());
  return path;
}

}  // namespace velmora::platform
