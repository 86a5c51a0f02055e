#pragma once

// A child process of the Wine tests with its standard streams on pipes: its
// output lines are collected with their arrival times, so a test can wait
// for a line and see when each event came.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirelle::testing {

struct OutputLine {
  std::string text;
  std::int64_t at_ms;  // steady clock
};

class ChildProcess {
 public:
  // program: a Windows path; arguments are quoted as needed. With
  // output_closed the child's standard output is a pipe nobody reads: its
  // read end is closed at once, so every write of the child fails.
  ChildProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
               bool output_closed = false);
  ~ChildProcess();  // closes input, kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  std::int64_t started_at_ms() const { return started_at_ms_; }
  DWORD pid() const { return pid_; }
  void write(const std::string& bytes);
  void close_input();
  // The first line (at or after index from) that satisfies the predicate.
  std::optional<OutputLine> wait_line(const std::function<bool(const std::string&)>& matches,
                                      DWORD timeout_ms, std::size_t from = 0);
  std::optional<OutputLine> wait_line_starting(const std::string& prefix, DWORD timeout_ms = 10000) {
    return wait_line([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout_ms);
  }
  // Exit code, or nothing when it did not end in time.
  std::optional<DWORD> wait_exit(DWORD timeout_ms);
  std::vector<OutputLine> lines();
  std::string error_text();

 private:
  void read_output(HANDLE pipe, bool is_error);

  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE input_ = nullptr;
  std::int64_t started_at_ms_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<OutputLine> lines_;
  std::string error_;
  int open_streams_ = 0;
  std::thread output_thread_, error_thread_;
};

// A Unix path of the build (as CMake gives it) in Wine's Z: drive.
std::wstring windows_path(const std::string& unix_path);

std::int64_t steady_ms();

}  // namespace mirelle::testing
