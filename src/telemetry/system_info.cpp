#include "telemetry/system_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/json/writer.h"
#include "common/text.h"
#include "platform/known_folders.h"

extern char** environ;

namespace velmora::telemetry {
namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  bool ok() const { return ends_[0] >= 0; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  void close_end(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2];
};

// Waits for the child, killing its whole group first when `kill_first`.
int reap(pid_t child, bool kill_first) {
  if (kill_first) ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds limit) {
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A group of its own, so that a program killed at the limit takes what it
  // started with it (a shell script's children would hold the pipe open).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.close_write();
  err.close_write();
  if (spawned != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool out_open = true;
  bool err_open = true;
  char buffer[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reap(child, true);
      return std::nullopt;
    }
    pollfd fds[2] = {{out_open ? out.read_end() : -1, POLLIN, 0}, {err_open ? err.read_end() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      reap(child, true);
      return std::nullopt;
    }
    if (ready <= 0) continue;
    for (int which = 0; which < 2; ++which) {
      if ((fds[which].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[which].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (which == 0) output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (which == 0 ? out_open : err_open) = false;
      }
    }
  }
  // Both pipes closed: the program has ended or is about to; it still may not
  // outlive the limit.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      reap(child, true);
      return std::nullopt;
    }
    ::usleep(1000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!text::is_valid_utf8(output)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string system_info_json(const TelemetrySystemInfo& info) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("osName");
  writer.string(info.os_name);
  writer.key("osVersion");
  writer.string(info.os_version);
  writer.key("architecture");
  writer.string(info.architecture);
  writer.key("chip");
  writer.string(info.chip);
  writer.key("deviceModel");
  writer.string(info.device_model);
  writer.end_object();
  return out;
}

TelemetrySystemInfo collect_telemetry_system_info(const SystemPrograms& programs, const VariableLookup& lookup) {
  TelemetrySystemInfo info;
  info.os_version =
      run_command_output(programs.command_interpreter, {"/C", "ver"}, programs.limit).value_or("unknown");
  // The value as the process sees it, blank included; only a value that is
  // not Unicode counts as unset.
  if (auto chip = lookup("PROCESSOR_IDENTIFIER"); chip.has_value() && text::is_valid_utf8(*chip)) info.chip = *chip;
  return info;
}

TelemetrySystemInfo SystemInfoCache::get() {
  std::call_once(once_, [this] { info_ = collect_(); });
  return info_;
}

TelemetrySystemInfo cached_telemetry_system_info() {
  static SystemInfoCache cache([] { return collect_telemetry_system_info(SystemPrograms{}, platform::process_environment()); });
  return cache.get();
}

std::string kernel_release_text() {
  static const std::string release =
      run_command_output(SystemPrograms{}.uname, {"-r"}, SystemPrograms{}.limit).value_or("unknown");
  return release;
}

std::string screen_size_text(state::App& app) {
  if (!app.has_shell()) return "unknown";
  shell::Shell& shell = app.shell();
  if (!shell.has_window("main")) return "unknown";
  auto monitors = shell.monitors();
  if (!monitors.has_value()) return "unknown";
  for (const auto& monitor : monitors.value()) {
    if (!monitor.primary) continue;
    // The windowing layer is not expected to report a scale that is not a
    // positive finite number; such a monitor has no logical size.
    if (!std::isfinite(monitor.scale_factor) || monitor.scale_factor <= 0) return "unknown";
    // std::nearbyint in the default rounding mode: a tie goes to the even one.
    const double width = std::nearbyint(static_cast<double>(monitor.size.width) / monitor.scale_factor);
    const double height = std::nearbyint(static_cast<double>(monitor.size.height) / monitor.scale_factor);
    return std::to_string(static_cast<long long>(width)) + "x" + std::to_string(static_cast<long long>(height));
  }
  return "unknown";
}

std::string get_telemetry_system_info_json() { return system_info_json(cached_telemetry_system_info()); }

}  // namespace velmora::telemetry
