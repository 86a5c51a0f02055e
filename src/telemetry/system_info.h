#pragma once

// The few fixed texts with which usage telemetry describes the machine, and
// the short console programs behind two of them.
//
// Contract:
// - The system information is collected once per process, on first demand;
//   concurrent first callers wait for the one collection and read its record.
// - run_command_output never waits longer than its limit: a program still
//   running then is killed (with everything it started) and counts as having
//   printed nothing, so a stuck program never blocks a command or a task.
// - Programs are started by the path given, never looked up on the search
//   path.
// - Nothing here reports an error: a missing value has its fixed stand-in.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "state/registry.h"

namespace velmora::telemetry {

struct TelemetrySystemInfo {
  std::string os_name = "windows";
  std::string os_version = "unknown";
  std::string architecture = "x86_64";
  std::string chip = "x86_64";
  std::string device_model = "windows-pc";

  friend bool operator==(const TelemetrySystemInfo&, const TelemetrySystemInfo&) = default;
};

// {"osName","osVersion","architecture","chip","deviceModel"}, in that order.
std::string system_info_json(const TelemetrySystemInfo& info);

// Where the two programs live and how long either may run. The command
// interpreter is named by its full system-folder path: on a machine without
// it the operating-system version is "unknown".
struct SystemPrograms {
  std::string command_interpreter = "C:\\Windows\\System32\\cmd.exe";
  std::string uname = "/usr/bin/uname";
  std::chrono::milliseconds limit{5000};
};

// The trimmed standard output of the program, or none when it cannot be
// started, exits other than with 0, prints something other than UTF-8 or
// nothing but white space, or outlives `limit`.
std::optional<std::string> run_command_output(platform::ProcessStarter& starter, const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds limit);

using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

// Runs "<interpreter> /C ver" and reads PROCESSOR_IDENTIFIER through `lookup`.
TelemetrySystemInfo collect_telemetry_system_info(platform::ProcessStarter& starter, const SystemPrograms& programs,
                                                  const VariableLookup& lookup);

// One process-wide record, collected by the first caller.
class SystemInfoCache {
 public:
  explicit SystemInfoCache(std::function<TelemetrySystemInfo()> collect) : collect_(std::move(collect)) {}
  TelemetrySystemInfo get();

 private:
  std::function<TelemetrySystemInfo()> collect_;
  std::once_flag once_;
  TelemetrySystemInfo info_;
};

// The process's record and kernel release, each collected once on first
// demand with `programs` and the process environment, the programs started
// through the starter the composition root hands in.
class SystemInfoSource {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::telemetry::SystemInfoSource";
  explicit SystemInfoSource(platform::ProcessStarter& starter, SystemPrograms programs = {});
  TelemetrySystemInfo info() { return info_.get(); }
  // "uname -r"; "unknown" without it.
  std::string kernel_release();

 private:
  platform::ProcessStarter& starter_;
  SystemPrograms programs_;
  SystemInfoCache info_;
  std::once_flag release_once_;
  std::string release_;
};

// The registered source's record and kernel release; the fixed stand-ins
// ("unknown") while none is registered.
TelemetrySystemInfo telemetry_system_info(const state::App& app);
std::string kernel_release_text(const state::App& app);

// The logical size of the primary monitor, "<width>x<height>", or "unknown"
// without a main window or a primary monitor.
std::string screen_size_text(state::App& app);

// The command get_telemetry_system_info.
std::string get_telemetry_system_info_json(const state::App& app);

}  // namespace velmora::telemetry
