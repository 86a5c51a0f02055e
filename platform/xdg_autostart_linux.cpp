/*
 * Turns autostart on and off by writing or removing a desktop entry, and mirrors the change in a
 * Run value when a registry key owner is given. make_autostart_facility resolves the folder from
 * the environment and builds the object; enable composes the entry from exec_line and the Run
 * value from run_command. The entry file alone decides what is_enabled answers, so the registry is
 * not read for that.
 */
#include "platform/xdg_autostart.h"

#include <system_error>

#include "common/atomic_file.h"

namespace velmora::platform {
namespace {

Error autostart_error(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

// Desktop Entry specification: an argument with reserved characters is
// quoted, and inside quotes ", `, $ and \ are escaped by a backslash; the
// string value then escapes each backslash once more, and % is doubled so it
// is no field code.
std::string quote_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass works on the finished quoted text, so it also doubles the backslashes the
  // first pass added. For example, a$b becomes "a\$b" and then "a\\$b", a single backslash ends up
  // as four, and 50% becomes "50%%".
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

}  // namespace

XdgAutostart::XdgAutostart(Options options) : options_(std::move(options)) {}

Result<std::filesystem::path> XdgAutostart::default_directory(const platform::EnvironmentLookup& environment) {
  auto config = environment("XDG_CONFIG_HOME");
  // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, rather than
  // reported as an error.
  if (config && !config->empty() && std::filesystem::path(*config).is_absolute()) {
    return std::filesystem::path(*config) / "autostart";
  }
  auto home = environment("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) {
    return autostart_error("cannot resolve the autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
  }
  return std::filesystem::path(*home) / ".config" / "autostart";
}

std::filesystem::path XdgAutostart::entry_path() const {
  return options_.autostart_dir / (options_.app_name + ".desktop");
}

std::string XdgAutostart::exec_line() const {
  std::string line = quote_argument(options_.executable.string());
  for (const std::string& argument : options_.args) line += " " + quote_argument(argument);
  return line;
}

// Unlike exec_line, this quotes the executable alone and appends the arguments as they are, giving
// "/opt/app" --autostart for the argument --autostart. None of the desktop entry escapes belong
// here.
std::string XdgAutostart::run_command() const {
  std::string command = "\"" + options_.executable.string() + "\"";
  for (const std::string& argument : options_.args) command += " " + argument;
  return command;
}

// The entry is written first, so a failure to create the folder or write the file returns before
// the Run value is touched. Calling it again replaces the entry with one built from the same
// options.
Result<void> XdgAutostart::enable() {
  std::error_code failure;
  std::filesystem::create_directories(options_.autostart_dir, failure);
  if (failure) return autostart_error("cannot create " + options_.autostart_dir.string() + ": " + failure.message());
  const std::filesystem::path path = entry_path();
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Version=1.0\n"
                            "Name=" + options_.app_name + "\n"
                            "Exec=" + exec_line() + "\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
  auto written = atomic_file::write_file(
      path, entry, {atomic_file::Durability::durable, atomic_file::Commit::replace, atomic_file::Access::usual});
  if (!written.has_value()) return autostart_error("cannot write " + path.string() + ": " + written.error().message);

  if (options_.run_key != nullptr) {
    auto key = options_.run_key->open_current_user_key(run_key_path);
    if (!key.has_value()) return key.error();
    return key.value()->set_string(options_.app_name, run_command());
  }
  return {};
}

Result<void> XdgAutostart::disable() {
  std::error_code failure;
  // Removing a file that does not exist sets no error, so disabling twice still goes on to the Run
  // value.
  std::filesystem::remove(entry_path(), failure);
  if (failure) return autostart_error("cannot remove " + entry_path().string() + ": " + failure.message());
  if (options_.run_key != nullptr) {
    auto key = options_.run_key->open_current_user_key(run_key_path);
    if (!key.has_value()) return key.error();
    // Looked up first so that delete_value is called only for a value that exists; an absent one
    // counts as already disabled.
    auto value = key.value()->get_value(options_.app_name);
    if (!value.has_value()) return value.error();
    if (value.value()) return key.value()->delete_value(options_.app_name);
  }
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code failure;
  const bool present = std::filesystem::is_regular_file(entry_path(), failure);
  // A missing entry can also set the error code, yet it just means that autostart is off. Other
  // failures, such as a folder that may not be searched, are reported instead of being taken for
  // off.
  if (failure && failure != std::errc::no_such_file_or_directory) {
    return autostart_error("cannot read " + entry_path().string() + ": " + failure.message());
  }
  return present;
}

Result<std::unique_ptr<AutostartFacility>> make_autostart_facility(AutostartRegistration registration,
                                                                   const EnvironmentLookup& environment) {
  auto directory = XdgAutostart::default_directory(environment);
  if (!directory.has_value()) return directory.error();
  XdgAutostart::Options options;
  options.autostart_dir = std::move(directory).value();
  options.app_name = std::move(registration.app_name);
  options.executable = std::move(registration.executable);
  options.args = std::move(registration.args);
  // Kept as a plain pointer and used by later enable and disable calls, so the key owner must
  // outlive the facility.
  options.run_key = registration.run_key;
  return std::unique_ptr<AutostartFacility>(std::make_unique<XdgAutostart>(std::move(options)));
}

}  // namespace velmora::platform
