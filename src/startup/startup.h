#pragma once

// The start-up timeline: every noteworthy moment of the start is appended as
// one JSON line to "startup.jsonl" (in <local data>/com.velmora/startup/) and
// written to the log as "[startup] elapsedMs=... phase=... detail=...".
//
// Contract:
// - mark_startup_phase() may be called from any thread at any time of the
//   process's life. Nothing about the timeline ever fails its caller: an
//   unresolvable folder, a folder or file that cannot be made, a failed
//   write all end silently (the log line is still written).
// - The first call creates the process-wide writer, whose creation fixes the
//   zero point of elapsedMs; concurrent first calls wait for it.
// - Lines never interleave: each is one unbuffered write under the writer's
//   mutex, opened in append mode (so another process appending to the same
//   file is safe too). elapsedMs is taken before the mutex, so two racing
//   records may land out of elapsedMs order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::startup {

void mark_startup_phase(std::string_view phase, std::string_view detail = {});

// Called after every record of this process, on the recording thread (tests
// and diagnostics watch the timeline here). Empty: nobody watches.
using PhaseObserver = std::function<void(std::string_view phase, std::string_view detail)>;
void observe_startup_phases(PhaseObserver observer);

// <local data>/com.velmora/startup/startup.jsonl, or nothing when the local
// data folder cannot be resolved.
std::optional<std::filesystem::path> startup_log_path();

inline constexpr std::uint64_t kStartupLogResetBytes = 2'097'152;

// RFC 3339 in UTC with a numeric "+00:00"; the fraction is left out when it
// is zero, else written with 3, 6 or 9 digits, the fewest that are exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

struct StartupRecord {
  bool autostart = false;
  std::string_view detail;
  std::int64_t elapsed_ms = 0;
  std::string_view phase;
  std::int64_t pid = 0;
  std::string time;
};

// The compact JSON line (without its line end), keys in byte order:
// autostart, buildNumber, detail, elapsedMs, phase, pid, time, version.
std::string startup_record_json(const StartupRecord& record);

// The writer behind mark_startup_phase, with its world replaceable for tests.
struct TimelineOptions {
  std::function<std::optional<std::filesystem::path>()> file_path = startup_log_path;
  std::function<bool()> autostart;  // evaluated for every record
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::int64_t pid = 0;  // 0: this process
};

class StartupTimeline {
 public:
  explicit StartupTimeline(TimelineOptions options);
  ~StartupTimeline();
  StartupTimeline(const StartupTimeline&) = delete;
  StartupTimeline& operator=(const StartupTimeline&) = delete;

  void mark(std::string_view phase, std::string_view detail);
  bool has_file() const { return fd_ >= 0; }

 private:
  TimelineOptions options_;
  std::chrono::steady_clock::time_point zero_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace velmora::startup
