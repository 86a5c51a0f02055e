/*
 * Finds an existing Downloads folder by trying sources in turn: the environment variable, the
 * entry in user-dirs.dirs, then "Downloads" under the home folder. Every candidate passes through
 * existing_folder, so a stale setting falls through to the next source. The environment comes in
 * as a function, which lets the search run on other values than the process's own.
 */
#include "history_export/downloads_folder.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace velmora::history_export {

namespace {

std::optional<std::filesystem::path> existing_folder(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code form does not throw; a folder that cannot be examined counts as absent.
  if (path.is_absolute() && std::filesystem::is_directory(path, error)) return path;
  return std::nullopt;
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path, in quotes.
std::optional<std::filesystem::path> user_dirs_value(std::string_view value, const std::filesystem::path& home) {
  // The length test keeps a lone quote from serving as both ends.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  constexpr std::string_view home_prefix = "$HOME";
  if (value.starts_with(home_prefix)) {
    if (home.empty()) return std::nullopt;
    std::string rest(value.substr(home_prefix.size()));
    // "$HOME/Files" becomes the home folder plus "/Files" and "$HOME" alone the home folder, but
    // "$HOMEDIR/x" names another variable and is refused.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return home.string() + rest;
  }
  if (!value.starts_with("/")) return std::nullopt;
  return std::filesystem::path(std::string(value));
}

}  // namespace

std::optional<std::filesystem::path> user_downloads_folder(const EnvironmentLookup& environment) {
  std::filesystem::path home;
  if (auto value = environment("HOME"); value && !value->empty() && value->front() == '/') home = *value;
  if (auto direct = environment("XDG_DOWNLOAD_DIR"); direct && !direct->empty()) {
    if (auto folder = existing_folder(*direct)) return folder;
  }
  std::filesystem::path config;
  if (auto value = environment("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/') {
    config = *value;
  } else if (!home.empty()) {
    config = home / ".config";
  }
  if (!config.empty()) {
    // A missing file is no error: the first getline fails and the loop is skipped.
    std::ifstream dirs(config / "user-dirs.dirs");
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    for (std::string line; std::getline(dirs, line);) {
      if (!std::string_view(line).starts_with(key)) continue;
      if (auto path = user_dirs_value(std::string_view(line).substr(key.size()), home)) {
        if (auto folder = existing_folder(*path)) return folder;
      }
      // The first matching line decides; if it is unusable, later ones are not tried.
      break;
    }
  }
  if (home.empty()) return std::nullopt;
  return existing_folder(home / "Downloads");
}

std::optional<std::filesystem::path> user_downloads_folder() {
  return user_downloads_folder([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace velmora::history_export
