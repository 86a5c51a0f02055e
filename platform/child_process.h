#pragma once

// Starting the helper programs as child processes with piped standard
// streams. On Windows this is CreateProcess with CREATE_NO_WINDOW; here a
// Windows program runs through Wine (WineStarter), and a program of this
// platform directly (DirectStarter, used by tests with native fakes).
//
// Contract:
// - A started child owns the parent's ends of its pipes (close-on-exec, so a
//   later child never inherits them); streams set to `null` read from or
//   write to /dev/null, `inherit` shares ours.
// - Each child is reaped only through its own exit query (try_exit or
//   wait_exit, waitpid on its pid): nothing reaps on its behalf, so the
//   query never fails for a child that ended. A child given up without
//   having been reaped is reaped by a detached waiter, so no zombie stays.
// - Writing to a child that closed its input fails with EPIPE instead of
//   ending this process: the first start ignores SIGPIPE.
// - Exit codes are those the process reports; a child ended by a signal
//   reads as 128 + the signal number.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

enum class StreamSetup { pipe = 1, null, inherit };

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Applied to our own environment in order: a value sets, nothing removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_edits;
  StreamSetup input = StreamSetup::pipe;
  StreamSetup output = StreamSetup::pipe;
  StreamSetup error = StreamSetup::pipe;
  // A process group of its own, so that terminate() ends what the program
  // started as well (a script's children would otherwise hold its pipes open).
  bool own_process_group = false;

  void set_environment(std::string name, std::string value) {
    environment_edits.emplace_back(std::move(name), std::move(value));
  }
  void remove_environment(std::string name) { environment_edits.emplace_back(std::move(name), std::nullopt); }
};

// A file descriptor closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all bytes, repeating interrupted and short writes. The error names
// the system's reason ("Broken pipe").
Result<void> write_all(int fd, std::string_view bytes);

class ChildProcess {
 public:
  ChildProcess(pid_t pid, OwnedFd input, OwnedFd output, OwnedFd error, bool own_process_group = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's pipe ends; taking one hands it to the caller.
  OwnedFd take_input() { return std::move(input_); }
  OwnedFd take_output() { return std::move(output_); }
  OwnedFd take_error() { return std::move(error_); }

  // The exit code once the child has ended, nothing while it runs; never
  // waits.
  Result<std::optional<int>> try_exit();
  Result<int> wait_exit();
  // Ends the child at once (SIGKILL; Windows' TerminateProcess has no
  // grace either), with its whole group when it has one of its own. A child
  // that already ended is not an error.
  Result<void> terminate();

 private:
  pid_t pid_;
  OwnedFd input_, output_, error_;
  bool own_process_group_;
  std::optional<int> exit_code_;
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) = 0;
};

// Runs the program itself.
class DirectStarter final : public ProcessStarter {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) override;
};

// The system's starter of its own programs, for the whole process.
ProcessStarter& system_process_starter();

struct WineSettings {
  std::string wine_command = "wine";
  // WINEPREFIX for the children; empty keeps ours.
  std::string prefix;
};

// Runs a Windows program under Wine. Before the first child the Wine server
// is started on its own with every stream on /dev/null: a server started by
// a child would inherit that child's output pipe and hold it open after the
// child ended, so its reader would never see the end.
class WineStarter final : public ProcessStarter {
 public:
  explicit WineStarter(WineSettings settings) : settings_(std::move(settings)) {}
  Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) override;

 private:
  void start_server_once();
  WineSettings settings_;
  std::once_flag server_once_;
};

// The program's file status: an error naming the path when it cannot be read.
Result<void> check_program_file(const std::filesystem::path& program);

}  // namespace velmora::platform
