#pragma once

// velmora's client of its Win32 host (platform/win32_host/): the named
// cancel events of the clipboard worker, the foreground window and the
// program file of a process, answered in the helpers' Windows world.
//
// Contract: one request at a time (a mutex), one answer line each, in
// order. The host is started on first use and again after it ended. The host
// answers every line at once, so a request waits for its answer only up to
// a deadline (longer for the first answer after a start, which includes
// loading the program under Wine): a host that has not answered by then has
// stopped answering, and it is ended, and the request fails. A request given
// a stop token also ends as soon as a stop is requested; the host goes on,
// and the answer still owed to it is read and dropped by the next request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/line_reader.h"
#include "common/result.h"
#include "platform/child_process.h"

namespace velmora::platform {

struct ForegroundWindow {
  std::uint64_t window = 0;
  std::uint32_t process_id = 0;
};

struct Win32HostDeadlines {
  // The first answer after a start: Wine loads the program first.
  std::chrono::milliseconds first_answer{15'000};
  std::chrono::milliseconds answer{3'000};
};

class Win32Host {
 public:
  Win32Host(ProcessStarter& starter, std::filesystem::path program, Win32HostDeadlines deadlines = {});
  ~Win32Host();

  Result<void> create_event(const std::string& name);
  Result<void> set_event(const std::string& name);
  void close_event(const std::string& name);
  // Nothing when no window is in front.
  Result<std::optional<ForegroundWindow>> foreground_window(std::stop_token stop = {});
  // The full path as Windows reports it ("C:\...\notepad.exe").
  Result<std::string> image_path(std::uint32_t process_id, std::stop_token stop = {});

  // The answer after "ok" (and its TAB), or the host's error text.
  Result<std::string> request(std::string_view line, std::stop_token stop = {});

 private:
  Result<void> ensure_started();
  void drop();
  enum class Waited { invalid = 0, answered, stopped, too_late, ended };
  // The next answer line, unless the deadline passes, a stop is asked or the
  // host's output ends.
  Waited next_answer(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop, std::string& answer);

  ProcessStarter& starter_;
  std::filesystem::path program_;
  Win32HostDeadlines deadlines_;
  std::mutex mutex_;
  std::unique_ptr<ChildProcess> child_;
  OwnedFd input_, output_;
  // Written by a stop that cuts a request, so that its wait for the answer
  // wakes; drained by the request that waits.
  OwnedFd wake_read_, wake_write_;
  LineReader reader_{1 << 20};
  std::vector<std::string> pending_;
  // Answers the host owes: requests that were cut before their answer came,
  // plus the one under way.
  std::size_t owed_ = 0;
  bool answered_since_start_ = false;
};

}  // namespace velmora::platform
