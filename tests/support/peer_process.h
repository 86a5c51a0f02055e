#pragma once

// Runs the Node service stand-ins (tests/peers/server.mjs) as a child process
// for one test or fixture. Contract:
// - The constructor returns once the child has printed its "PORT <n>" line, or
//   has failed (ok() false, error() says why, and the test has a failure).
// - The child's stdin is a pipe only we hold: if this process dies, however it
//   dies, the child reads end of file and exits, so no stand-in outlives a test.
// - stop() (and the destructor) close that pipe, then escalate to SIGTERM and
//   SIGKILL if the child lingers, and reap it.
// - The child's stderr is ours, so its complaints show up in the test's output.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test_support {

class PeerProcess {
 public:
  struct Options {
    // Route modules to load (routes/<name>.mjs); empty loads all of them.
    std::vector<std::string> routes;
    std::vector<std::string> extra_args;
    std::chrono::milliseconds start_timeout{15000};
  };

  PeerProcess();
  explicit PeerProcess(Options options);
  ~PeerProcess();

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string base_url() const;                  // "http://127.0.0.1:<port>"
  std::string ws_url(std::string_view path) const;  // "ws://127.0.0.1:<port><path>"

  // Whether the child has not exited yet; reaps it if it has.
  bool running();

  // Ends the child and returns how it ended: its exit code, or 128 + signal.
  // Idempotent; later calls return the same value.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  void start(const Options& options);
  void fail(std::string message);
  bool read_port_line(std::chrono::milliseconds timeout);
  bool reap(bool block);
  void close_pipes();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // write end of the child's stdin
  int stdout_fd_ = -1;  // read end of the child's stdout; quiet after the PORT line
  int port_ = -1;
  int exit_status_ = -1;  // as stop() reports it
  int wait_status_ = 0;   // as waitpid() gave it, for messages
  std::string error_;
};

}  // namespace velmora::test_support
