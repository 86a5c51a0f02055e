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
std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds limit);

using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

// Runs "<interpreter> /C ver" and reads PROCESSOR_IDENTIFIER through `lookup`.
TelemetrySystemInfo collect_telemetry_system_info(const SystemPrograms& programs, const VariableLookup& lookup);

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

// The process's record, collected with the default programs and the
// process environment.
TelemetrySystemInfo cached_telemetry_system_info();

// "uname -r" of the default programs, computed once; "unknown" without it.
std::string kernel_release_text();

// The logical size of the primary monitor, "<width>x<height>", or "unknown"
// without a main window or a primary monitor.
std::string screen_size_text(state::App& app);

// The command get_telemetry_system_info.
std::string get_telemetry_system_info_json();

}  // namespace velmora::telemetry
