/*
 * Appends one JSON line per start-up phase to a private file and writes the same phase to the log.
 * mark_startup_phase goes through one process-wide StartupTimeline, which fixes its zero point and
 * opens its file when it is built, then formats and writes a record for each mark. The observer
 * sits apart under its own mutex and is told after the record is made. A file that could not be
 * opened is kept as fd_ -1, which skips the JSON part but not the log.
 */
#include "startup/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/private_files.h"
#include "core/build_info.h"
#include "core/log.h"
#include "platform/known_folders.h"
#include "state/launch.h"

namespace velmora::startup {
namespace {

constexpr std::string_view kTarget = "velmora_lib::startup";

int open_timeline_file(const std::filesystem::path& file) {
  if (!create_private_folder(file.parent_path()).has_value()) return -1;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat status {};
  // The size is looked at only here, when the file is opened: a file of exactly 2'097'152 bytes is
  // still appended to, one byte more empties it. Lines written later by this process do not
  // trigger another check.
  if (::stat(file.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > kStartupLogResetBytes) {
    flags |= O_TRUNC;
  }
  const int fd = ::open(file.c_str(), flags, 0600);
  // The mode given to open counts only for a file it creates, so an existing one is tightened
  // here.
  if (fd >= 0) ::fchmod(fd, 0600);  // a timeline from before the private rule
  return fd;
}

void write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  // write may take only part of the line; the loop goes on from the first byte not yet written,
  // and a signal before any byte is simply tried again.
  while (done < line.size()) {
    const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // ignored: the timeline never fails its caller
    done += static_cast<std::size_t>(written);
  }
}

std::mutex observer_mutex;
PhaseObserver observer;

StartupTimeline& process_timeline() {
  // Built on first use and never destroyed: records may still come from
  // threads that outlive static destruction.
  static StartupTimeline* timeline = [] {
    TimelineOptions options;
    options.autostart = [] { return state::launched_by_autostart(state::process_arguments()); };
    return new StartupTimeline(std::move(options));
  }();
  return *timeline;
}

}  // namespace

std::optional<std::filesystem::path> startup_log_path() {
  auto paths = platform::resolve_app_paths(std::string(core::kAppIdentifier), platform::process_environment(), "/");
  if (!paths.has_value()) return std::nullopt;
  return paths.value().app_data / "startup" / "startup.jsonl";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - seconds).count();
  // The casts round toward zero. A quarter second before 1970 gives 0 s and -250'000'000 ns, which
  // becomes -1 s and 750'000'000 ns: 23:59:59.750 of the day before.
  if (nanos < 0) {  // before 1970: floor, so the fraction stays positive
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[48];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The coarsest exact unit is tried first: 120'000'000 ns gives ".120", 120'500'000 ns gives
  // ".120500". Zero fails all three tests and adds nothing.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else if (nanos != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%09lld", static_cast<long long>(nanos));
  }
  return std::string(text, length) + "+00:00";
}

std::string startup_record_json(const StartupRecord& record) {
  // nlohmann's object is a sorted map: the keys come out in byte order.
  nlohmann::json line = {
      {"autostart", record.autostart},
      {"buildNumber", core::kBuildNumber},
      {"detail", record.detail},
      {"elapsedMs", record.elapsed_ms},
      {"phase", record.phase},
      {"pid", record.pid},
      {"time", record.time},
      {"version", core::kAppVersion},
  };
  // The indent of -1 keeps the record on one line. With the replace handler, bytes that are not
  // UTF-8 become replacement characters; the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StartupTimeline::StartupTimeline(TimelineOptions options) : options_(std::move(options)) {
  // Taken before the file is opened, so the time spent on folder and file counts in elapsedMs.
  zero_ = options_.monotonic();
  if (options_.pid == 0) options_.pid = static_cast<std::int64_t>(::getpid());
  if (auto file = options_.file_path ? options_.file_path() : std::nullopt) fd_ = open_timeline_file(*file);
}

StartupTimeline::~StartupTimeline() {
  if (fd_ >= 0) ::close(fd_);
}

void StartupTimeline::mark(std::string_view phase, std::string_view detail) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.monotonic() - zero_).count();
  if (fd_ >= 0) {
    StartupRecord record;
    record.autostart = options_.autostart && options_.autostart();
    record.detail = detail;
    record.elapsed_ms = elapsed;
    record.phase = phase;
    record.pid = options_.pid;
    record.time = rfc3339_utc(options_.now());
    // The line end is joined on beforehand so that record and line end go out in the same write.
    const std::string line = startup_record_json(record) + "\n";
    std::lock_guard lock(mutex_);
    write_line(fd_, line);
  }
  std::string message = "[startup] elapsedMs=" + std::to_string(elapsed) + " phase=";
  message += phase;
  message += " detail=";
  message += detail;
  core::log_info(kTarget, message);
}

void observe_startup_phases(PhaseObserver next) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(next);
}

void mark_startup_phase(std::string_view phase, std::string_view detail) {
  try {
    process_timeline().mark(phase, detail);
    // The observer is copied under the mutex and called after it is let go, so it may itself call
    // observe_startup_phases. A replaced observer can therefore still get a call that was already
    // under way.
    PhaseObserver watching;
    {
      std::lock_guard lock(observer_mutex);
      watching = observer;
    }
    if (watching) watching(phase, detail);
  } catch (...) {
    // Out of memory while building a line: the caller's work goes on.
  }
}

}  // namespace velmora::startup
