/*
 * Starts the Node peer server as a child process, learns its port from the first line of its
 * stdout and ends it again. start() makes the pipes, spawns and hands over to read_port_line(),
 * which fills port_; start-up errors go through fail() into error_, which the constructor turns
 * into a test failure. Waiting for the child happens in reap() alone, which sets pid_ to -1;
 * running() and stop() read that as nothing left to wait for. The members have no lock, so calls
 * on one object must not overlap.
 */
#include "tests/support/peer_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

#ifndef VELMORA_SOURCE_DIR
#error "VELMORA_SOURCE_DIR must name the repository root"
#endif
#ifndef VELMORA_NODE_EXECUTABLE
#define VELMORA_NODE_EXECUTABLE "node"
#endif

namespace velmora::test_support {
namespace {

constexpr std::string_view kPortPrefix = "PORT ";
constexpr auto kReapPoll = std::chrono::milliseconds(5);

std::string errno_text(int error) { return std::strerror(error); }

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Follows the shell's convention for signals: a child ended by SIGTERM (15) gives 143, by SIGKILL
// (9) 137.
int to_exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Resetting fd to -1 makes a second call harmless: stop() closes stdin early and close_pipes()
// comes by again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attribute objects so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

PeerProcess::PeerProcess() : PeerProcess(Options{}) {}

PeerProcess::PeerProcess(Options options) {
  start(options);
  if (!ok()) ADD_FAILURE() << "PeerProcess: " << error_;
}

PeerProcess::~PeerProcess() { stop(); }

std::string PeerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PeerProcess::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void PeerProcess::start(const Options& options) {
  std::vector<std::string> args{VELMORA_NODE_EXECUTABLE, VELMORA_SOURCE_DIR "/tests/peers/server.mjs"};
  if (!options.routes.empty()) {
    std::string joined;
    for (const auto& name : options.routes) joined += (joined.empty() ? "" : ",") + name;
    args.insert(args.end(), {"--routes", joined});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  // O_CLOEXEC on every end: only the child's dup2'd copies survive exec, so a
  // sibling process spawned by another test thread never holds our stdin open.
  int stdin_pipe[2];
  int stdout_pipe[2];
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  if (pipe2(stdout_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(stdin_pipe[0]);
    ::close(stdin_pipe[1]);
    return fail("pipe: " + errno_text(error));
  }
  // From here the members own our two ends, so close_pipes() covers the later ways out.
  stdin_fd_ = stdin_pipe[1];
  stdout_fd_ = stdout_pipe[0];

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, stdin_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stdout_pipe[1], STDOUT_FILENO);
  // A test runner may block or ignore signals; the child must still hear SIGTERM.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are put back to default by name; the
  // mask is emptied as a whole. Neither takes effect without its flag below.
  for (int signal_number : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawnp returns the error number itself. Our copies of the child's ends are closed right
  // after: with the write end of stdout still open here, a child that dies would never give
  // read_port_line() its end of file.
  const int spawn_error =
      posix_spawnp(&pid_, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(stdin_pipe[0]);
  ::close(stdout_pipe[1]);
  if (spawn_error != 0) {
    pid_ = -1;
    close_pipes();
    return fail(std::string("cannot run ") + argv[0] + ": " + errno_text(spawn_error));
  }

  // With no grace each step gets one check: a child that has not gone after stdin closes gets
  // SIGTERM and then SIGKILL at once. error_ keeps the reason.
  if (!read_port_line(options.start_timeout)) stop(std::chrono::milliseconds(0));
}

bool PeerProcess::read_port_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // Measured anew on each pass, so interrupts and partial lines do not stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail("no PORT line within " + std::to_string(timeout.count()) + " ms");
      return false;
    }
    pollfd watched{.fd = stdout_fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      fail("poll: " + errno_text(errno));
      return false;
    }
    if (ready == 0) continue;
    char buffer[256];
    const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file before a full line: the child died during start-up.
      reap(true);
      fail("peer ended before printing PORT (" + describe_status(wait_status_) +
           "); did `npm ci` run in tests/peers? Its stderr is above.");
      return false;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  line.resize(line.find('\n'));
  int port = 0;
  const char* digits = line.data() + kPortPrefix.size();
  const char* end = line.data() + line.size();
  // The prefix test comes first, so from_chars never runs on a line shorter than the prefix. "PORT
  // 80x" stops at the x and is refused; "PORT " alone or a number too large for int leaves port at
  // 0, which the range check refuses.
  if (line.rfind(kPortPrefix, 0) != 0 || std::from_chars(digits, end, port).ptr != end || port <= 0 ||
      port > 65535) {
    fail("first line on stdout was not \"PORT <n>\": \"" + line + "\"");
    return false;
  }
  port_ = port;
  return true;
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  return !reap(false);
}

int PeerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    // End of file on stdin is the clean way down; the signals are for a child
    // that is stuck, each after half the grace period.
    close_fd(stdin_fd_);
    // Tries reap() before looking at the clock, so a wait of 0 ms still notices a child that has
    // ended.
    const auto wait_for_exit = [this](std::chrono::milliseconds within) {
      const auto deadline = std::chrono::steady_clock::now() + within;
      while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kReapPoll);
      }
      return true;
    };
    // With the default grace of 3000 ms the child gets 1500 ms after end of file and another 1500
    // ms after SIGTERM.
    if (!wait_for_exit(grace / 2)) {
      ::kill(pid_, SIGTERM);
      if (!wait_for_exit(grace / 2)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait can block without a deadline.
        reap(true);
      }
    }
  }
  close_pipes();
  port_ = -1;
  return exit_status_;
}

// True once the child is reaped (now or before).
bool PeerProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  // result < 0 (ECHILD) means someone else reaped it; nothing is left to wait for.
  wait_status_ = result > 0 ? status : 0;
  exit_status_ = result > 0 ? to_exit_status(status) : -1;
  // The kernel may give a reaped pid to another process, so it must be forgotten here, or a later
  // kill() could hit a stranger.
  pid_ = -1;
  return true;
}

void PeerProcess::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

void PeerProcess::fail(std::string message) { error_ = std::move(message); }

}  // namespace velmora::test_support
