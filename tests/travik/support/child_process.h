#pragma once

// A program started with its three standard streams as pipes, as velmora
// starts travik: lines written to its input, its output read line by line
// (and kept as raw bytes, to check the terminators), its standard error kept
// whole. Waiting pumps the calling thread's messages, so a test window on
// that thread keeps receiving input meanwhile.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace travik::testing {

struct ChildOptions {
  std::vector<std::wstring> arguments;
  // Set in the child's environment (an empty value removes the variable).
  std::vector<std::pair<std::wstring, std::wstring>> environment;
};

class ChildProcess {
 public:
  // Null when the process cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::wstring& program, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write(std::string_view bytes);
  bool send_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_input();

  // Output lines so far, without CR LF, and the performance-counter tick at
  // which each arrived.
  std::vector<std::string> lines() const;
  std::vector<LONGLONG> line_ticks() const;
  std::string raw_output() const;
  std::string error_output() const;

  // Waits (pumping messages) until some line at or after `from` equals
  // `line`; returns its index.
  std::optional<std::size_t> wait_for_line(std::string_view line, DWORD timeout_ms, std::size_t from = 0);
  // Waits until at least `count` lines arrived.
  bool wait_for_line_count(std::size_t count, DWORD timeout_ms);
  // Waits for the exit; its code, or none on timeout.
  std::optional<DWORD> wait_exit(DWORD timeout_ms);

 private:
  ChildProcess() = default;
  void read_output(HANDLE pipe, bool is_stdout);

  PROCESS_INFORMATION process_{};
  HANDLE input_ = nullptr;
  std::thread stdout_reader_;
  std::thread stderr_reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string raw_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<LONGLONG> line_ticks_;
  std::string errors_;
  bool stdout_closed_ = false;
};

// Sleeps `ms` while pumping the calling thread's messages.
void pump_for(DWORD ms);

// "/a/b" as Wine sees it ("Z:\a\b"); a Windows path stays as it is.
std::wstring windows_path(std::string_view unix_or_windows_path);

}  // namespace travik::testing
