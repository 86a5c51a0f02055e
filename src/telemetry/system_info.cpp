#include "telemetry/system_info.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json/writer.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"

namespace velmora::telemetry {

std::optional<std::string> run_command_output(platform::ProcessStarter& starter, const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds limit) {
  // By its path only: a bare name would be looked up on the search path.
  if (!std::filesystem::path(program).is_absolute()) return std::nullopt;
  platform::ChildCommand command;
  command.program = program;
  command.arguments = arguments;
  command.input = platform::StreamSetup::null;
  // A group of its own, so that a program killed at the limit takes what it
  // started with it (a shell script's children would hold the pipe open).
  command.own_process_group = true;
  auto started = starter.start(command);
  if (!started.has_value()) return std::nullopt;
  platform::ChildProcess& child = *started.value();
  const platform::OwnedFd out = child.take_output();
  const platform::OwnedFd err = child.take_error();
  const auto give_up = [&child] {
    (void)child.terminate();
    (void)child.wait_exit();
    return std::nullopt;
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool out_open = true;
  bool err_open = true;
  char buffer[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return give_up();
    pollfd fds[2] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return give_up();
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
  std::optional<int> code;
  for (;;) {
    auto exited = child.try_exit();
    if (!exited.has_value()) return std::nullopt;
    code = exited.value();
    if (code.has_value()) break;
    if (std::chrono::steady_clock::now() >= deadline) return give_up();
    ::usleep(1000);
  }
  if (*code != 0) return std::nullopt;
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

TelemetrySystemInfo collect_telemetry_system_info(platform::ProcessStarter& starter, const SystemPrograms& programs,
                                                  const VariableLookup& lookup) {
  TelemetrySystemInfo info;
  info.os_version =
      run_command_output(starter, programs.command_interpreter, {"/C", "ver"}, programs.limit).value_or("unknown");
  // The value as the process sees it, blank included; only a value that is
  // not Unicode counts as unset.
  if (auto chip = lookup("PROCESSOR_IDENTIFIER"); chip.has_value() && text::is_valid_utf8(*chip)) info.chip = *chip;
  return info;
}

TelemetrySystemInfo SystemInfoCache::get() {
  std::call_once(once_, [this] { info_ = collect_(); });
  return info_;
}

SystemInfoSource::SystemInfoSource(platform::ProcessStarter& starter, SystemPrograms programs)
    : starter_(starter),
      programs_(std::move(programs)),
      info_([this] { return collect_telemetry_system_info(starter_, programs_, platform::process_environment()); }) {}

std::string SystemInfoSource::kernel_release() {
  std::call_once(release_once_, [this] {
    release_ = run_command_output(starter_, programs_.uname, {"-r"}, programs_.limit).value_or("unknown");
  });
  return release_;
}

TelemetrySystemInfo telemetry_system_info(const state::App& app) {
  auto* source = app.try_state<SystemInfoSource>();
  return source != nullptr ? source->info() : TelemetrySystemInfo{};
}

std::string kernel_release_text(const state::App& app) {
  auto* source = app.try_state<SystemInfoSource>();
  return source != nullptr ? source->kernel_release() : "unknown";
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

std::string get_telemetry_system_info_json(const state::App& app) { return system_info_json(telemetry_system_info(app)); }

}  // namespace velmora::telemetry
