#pragma once

// A program started by a Wine test with its three standard streams on pipes:
// bytes written to its input, its output read line by line (each line with
// its arrival time, and the raw bytes kept to check the terminators), its
// standard error kept whole. The tests of travik start it as velmora does;
// the worker's tests start their targets and mirelle detached, so the
// options below say how each is started and how the test waits on it.

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::wine_testing {

struct OutputLine {
  std::string text;
  std::int64_t at_ms;  // steady clock
  LONGLONG tick;       // performance counter
};

// How the child gets a console: none at all (CREATE_NO_WINDOW, as velmora
// starts travik), or detached (under Wine a console host would inherit the
// test's output to ctest and, for a killed child, outlive the test).
enum class ChildConsole { no_window, detached };

// Which handles the child inherits. pipe_ends: the pipes are made
// inheritable and our own ends taken back, so a child started meanwhile by
// another thread could take this one's ends too. at_spawn_only: the
// child's ends are inheritable just for the CreateProcess call, one child
// at a time, for tests that start several children from several threads.
enum class ChildInheritance { pipe_ends, at_spawn_only };

struct ChildOptions {
  std::vector<std::wstring> arguments;
  // Set in the child's environment (an empty value removes the variable);
  // used when own_environment is set.
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  // A block of our own (the current environment with the changes above),
  // or nothing, so the child inherits ours as it stands.
  bool own_environment = true;
  // The program's path also passed as the application name (no search).
  bool application_name = true;
  ChildConsole console = ChildConsole::no_window;
  ChildInheritance inheritance = ChildInheritance::pipe_ends;
  // Waits pump the calling thread's messages, so a test window on that
  // thread keeps receiving input meanwhile.
  bool pump_messages = true;
  // The child's standard output is a pipe nobody reads: its read end is
  // closed at once, so every write of the child fails.
  bool output_closed = false;
  // An unterminated last line of output counts as a line (it is always in
  // the raw output).
  bool unterminated_last_line = false;
  // After its input closes, how long the child may take to end before it is
  // killed (with kill_code).
  DWORD exit_grace_ms = 2000;
  UINT kill_code = 1;
};

// The worker tests' children: detached, inheriting our environment, found
// through the command line, several at once, waits without pumping, an
// unterminated last line read as a line.
ChildOptions detached_child(std::vector<std::wstring> arguments, bool output_closed = false);

class ChildProcess {
 public:
  // Null when the process cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::wstring& program, const ChildOptions& options = {});
  // started() tells whether the process runs.
  ChildProcess(const std::wstring& program, const ChildOptions& options);
  ~ChildProcess();  // closes input, kills the process if it does not end in time
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  std::int64_t started_at_ms() const { return started_at_ms_; }
  DWORD pid() const { return process_.dwProcessId; }
  // The process has not ended yet, as of this call.
  bool running() const { return started() && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

  bool write(std::string_view bytes);
  bool send_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_input();

  // Output lines so far, without CR LF.
  std::vector<std::string> lines() const;
  std::vector<OutputLine> timed_lines() const;
  std::vector<LONGLONG> line_ticks() const;
  std::string raw_output() const;
  std::string error_output() const;

  // The first line at or after `from` that satisfies the predicate; none on
  // timeout or once the output ended without one.
  std::optional<OutputLine> wait_line(const std::function<bool(const std::string&)>& matches, DWORD timeout_ms,
                                      std::size_t from = 0);
  std::optional<OutputLine> wait_line_starting(const std::string& prefix, DWORD timeout_ms = 10000) {
    return wait_line([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout_ms);
  }
  // Index of the first line at or after `from` equal to `line`.
  std::optional<std::size_t> wait_for_line(std::string_view line, DWORD timeout_ms, std::size_t from = 0);
  // Waits until at least `count` lines arrived.
  bool wait_for_line_count(std::size_t count, DWORD timeout_ms);
  // Waits for the exit, then for the last output; its code, or none on timeout.
  std::optional<DWORD> wait_exit(DWORD timeout_ms);

 private:
  void read_output(HANDLE pipe, bool is_stdout);
  // Waits until done() holds (under the lock); false on timeout.
  bool wait_until(const std::function<bool()>& done, DWORD timeout_ms);

  ChildOptions options_;
  PROCESS_INFORMATION process_{};
  HANDLE input_ = nullptr;
  std::int64_t started_at_ms_ = 0;
  std::thread stdout_reader_;
  std::thread stderr_reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string raw_;
  std::string pending_;
  std::vector<OutputLine> lines_;
  std::string errors_;
  bool stdout_closed_ = false;
  int open_streams_ = 0;
};

// Sleeps `ms` while pumping the calling thread's messages.
void pump_for(DWORD ms);

// "/a/b" as Wine sees it ("Z:\a\b"); a Windows path stays as it is.
std::wstring windows_path(std::string_view unix_or_windows_path);

std::int64_t steady_ms();

}  // namespace velmora::wine_testing
