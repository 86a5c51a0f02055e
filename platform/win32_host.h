#pragma once

// velmora's client of its Win32 host (platform/win32_host/): the named
// cancel events of the clipboard worker, the foreground window and the
// program file of a process, answered in the helpers' Windows world.
//
// Contract: one request at a time (a mutex), one answer line each. The host
// is started on first use and again after it ended; a request that cannot
// be answered is an error, never a wait without end: the host answers every
// line at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

class Win32Host {
 public:
  Win32Host(ProcessStarter& starter, std::filesystem::path program);
  ~Win32Host();

  Result<void> create_event(const std::string& name);
  Result<void> set_event(const std::string& name);
  void close_event(const std::string& name);
  // Nothing when no window is in front.
  Result<std::optional<ForegroundWindow>> foreground_window();
  // The full path as Windows reports it ("C:\...\notepad.exe").
  Result<std::string> image_path(std::uint32_t process_id);

  // The answer after "ok" (and its TAB), or the host's error text.
  Result<std::string> request(std::string_view line);

 private:
  Result<void> ensure_started();
  void drop();

  ProcessStarter& starter_;
  std::filesystem::path program_;
  std::mutex mutex_;
  std::unique_ptr<ChildProcess> child_;
  OwnedFd input_, output_;
  LineReader reader_{1 << 20};
  std::vector<std::string> pending_;
};

}  // namespace velmora::platform
