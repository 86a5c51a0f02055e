/*
 * Starts child programs with posix_spawnp and follows each one until it is reaped. Both starters
 * only assemble an argument list; spawn then sets up the streams, environment and process group
 * and returns a ChildProcess holding the pid and our pipe ends. The exit code is stored as soon as
 * waitpid delivers it, and the other methods check it first, because a reaped pid may be given to
 * another process. That state has no lock, so calls on one child must not overlap.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace velmora::platform {
namespace {

std::string system_text(int code) { return std::strerror(code); }

Error system_error(std::string_view what, int code) {
  return make_error(ErrorCode::io_failed, std::string(what) + ": " + system_text(code));
}

// A child ended by SIGKILL, signal 9, reads as 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Merges our environment with the command's edits. The map holds the values and the vector
// remembers the order of the names. Entries without an equals sign are dropped, and of two entries
// with the same name the first one counts.
std::vector<std::string> build_environment(const ChildCommand& command) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(text.substr(0, equals));
    if (values.emplace(name, std::string(text.substr(equals + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : command.environment_edits) {
    if (value.has_value()) {
      if (values.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto found = values.find(name);
    // A removed variable is still in the order list but no longer in the map, so it is passed over
    // here.
    if (found != values.end()) out.push_back(name + "=" + found->second);
  }
  return out;
}

struct Pipe {
  OwnedFd read, write;
};

// Close-on-exec is set in the same call that creates the pipe, so a child started by another
// thread in between cannot inherit its ends.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error("pipe", errno);
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// This changes the whole process, and an ignored signal stays ignored across exec, so the children
// start with SIGPIPE ignored too.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The file actions only record what the child does before its exec; nothing happens to our own
// descriptors. On an early return the guards and the OwnedFd objects release what was set up so
// far.
Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& argv_texts,
                                             const ChildCommand& command) {
  ignore_sigpipe_once();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* actions;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
  } guard{&actions};

  OwnedFd parent_ends[3];
  // Keeps the child's ends open until posix_spawnp has run, since the actions refer to them by
  // number. They close when this function returns; if we kept a write end, a reader would never
  // see the end of the child's output.
  std::vector<OwnedFd> child_ends;
  const StreamSetup setups[3] = {command.input, command.output, command.error};
  for (int stream = 0; stream < 3; ++stream) {
    switch (setups[stream]) {
      case StreamSetup::pipe: {
        auto made = make_pipe();
        if (!made.has_value()) return made.error();
        Pipe pipe = std::move(made.value());
        OwnedFd& child_end = stream == 0 ? pipe.read : pipe.write;
        // The loop index is also the descriptor number: 0 input, 1 output, 2 error. The duplicate
        // does not carry close-on-exec, so it survives the exec while the original ends close.
        posix_spawn_file_actions_adddup2(&actions, child_end.get(), stream);
        parent_ends[stream] = stream == 0 ? std::move(pipe.write) : std::move(pipe.read);
        child_ends.push_back(std::move(child_end));
        break;
      }
      case StreamSetup::null:
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamSetup::inherit:
      default:
        break;
    }
  }

  std::vector<char*> argv;
  // The array borrows the strings' memory, so the texts must stay unchanged until the spawn call;
  // the same holds for the environment below.
  for (const auto& text : argv_texts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = build_environment(command);
  std::vector<char*> envp;
  for (const auto& text : environment) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  struct AttributesGuard {
    posix_spawnattr_t* attributes;
    ~AttributesGuard() { posix_spawnattr_destroy(attributes); }
  } attributes_guard{&attributes};
  if (command.own_process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets terminate
    // address the group as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  pid_t pid = -1;
  // Returns the error number instead of setting errno. A program name without a slash is searched
  // for in PATH.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  if (spawned != 0) return system_error(program, spawned);
  return std::make_unique<ChildProcess>(pid, std::move(parent_ends[0]), std::move(parent_ends[1]),
                                        std::move(parent_ends[2]), command.own_process_group);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// After a short write only the rest is sent: if 4 of 10 bytes were taken, the next round offers 6.
// A result of zero counts as a failure because repeating it might never end.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorCode::io_failed, system_text(errno));
    }
    if (written == 0) return make_error(ErrorCode::io_failed, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

ChildProcess::ChildProcess(pid_t pid, OwnedFd input, OwnedFd output, OwnedFd error, bool own_process_group)
    : pid_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      error_(std::move(error)),
      own_process_group_(own_process_group) {}

ChildProcess::~ChildProcess() {
  if (exit_code_.has_value() || pid_ <= 0) return;
  // Given up while it may still run (the supervisor's exit handling neither
  // waits nor kills): reap it whenever it ends.
  const pid_t pid = pid_;
  // The thread gets its own copy of the pid, since the object is gone by the time the child ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// A repeated call answers from the stored code, because a second waitpid on a reaped child would
// fail. A result of 0 from waitpid means the child still runs.
Result<std::optional<int>> ChildProcess::try_exit() {
  if (exit_code_.has_value()) return exit_code_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done < 0) return system_error("waitpid", errno);
  if (done == 0) return std::optional<int>();
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<int> ChildProcess::wait_exit() {
  if (exit_code_.has_value()) return *exit_code_;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, 0);
    if (done == pid_) break;
    if (done < 0 && errno == EINTR) continue;
    return system_error("waitpid", errno);
  }
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

// Sends no signal once the child is reaped, since its pid may belong to another process by then.
// It does not reap either: the exit code still has to be fetched with try_exit or wait_exit.
Result<void> ChildProcess::terminate() {
  if (exit_code_.has_value()) return {};
  // The group outlives a leader that ended unreaped, so its members are still reached.
  if (::kill(own_process_group_ ? -pid_ : pid_, SIGKILL) != 0 && errno != ESRCH) return system_error("kill", errno);
  return {};
}

ProcessStarter& system_process_starter() {
  static DirectStarter starter;
  return starter;
}

Result<std::unique_ptr<ChildProcess>> DirectStarter::start(const ChildCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  return spawn(command.program.string(), argv, command);
}

void WineStarter::start_server_once() {
  // Runs once per starter, and concurrent first starts wait for it. A server that fails to start
  // is not reported or tried again; the child is started regardless.
  std::call_once(server_once_, [this] {
    std::string server = "wineserver";
    const auto slash = settings_.wine_command.rfind('/');
    // Takes the server from the same folder as the wine command: /opt/wine/bin/wine gives
    // /opt/wine/bin/wineserver. A bare command name leaves the server to the PATH search.
    if (slash != std::string::npos) server = settings_.wine_command.substr(0, slash + 1) + "wineserver";
    ChildCommand command;
    command.program = server;
    command.arguments = {"-p"};
    command.input = command.output = command.error = StreamSetup::null;
    if (!settings_.prefix.empty()) command.set_environment("WINEPREFIX", settings_.prefix);
    auto started = spawn(server, {server, "-p"}, command);
    // A server that already runs makes this one exit at once; either way the
    // children find a server that holds none of their pipes.
    if (started.has_value()) (void)started.value()->wait_exit();
  });
}

Result<std::unique_ptr<ChildProcess>> WineStarter::start(const ChildCommand& command) {
  start_server_once();
  ChildCommand wine_command = command;
  // Added after the caller's own edits, so a configured prefix overrides one set in the command.
  // The server gets the same prefix, as each prefix has its own server.
  if (!settings_.prefix.empty()) wine_command.set_environment("WINEPREFIX", settings_.prefix);
  // Debian's Wine has no preloader, so a Wine process claims its fixed
  // addresses (the shared user data at 0x7ffe0000 among them) only after the
  // loader's own heap has grown, and the kernel starts that heap anywhere in
  // the gigabyte above the loader at 0x7d000000. About one start in two
  // thousand found its heap there and ended before the program's first line
  // ("failed to map the shared user data", exit 1, silent with WINEDEBUG=-all).
  // Without address-space randomisation the heap starts right after the
  // loader, far below those addresses. setarch execs in place: the pid stays
  // the child's.
  std::vector<std::string> argv{"setarch", "--addr-no-randomize", settings_.wine_command, command.program.string()};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  // What is spawned is setarch, so a missing wine command does not fail here but shows up as an
  // exit code of the child.
  return spawn("setarch", argv, wine_command);
}

// Only asks for the file's status, following symbolic links; a folder or a file without execute
// permission passes as well.
Result<void> check_program_file(const std::filesystem::path& program) {
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) return system_error(program.string(), errno);
  return {};
}

}  // namespace velmora::platform
