// Holds one thread of a running process still for a while, the others
// running on: what a main thread busy with something long (a page load, a
// synchronous command that syncs to disk) looks like to the rest of the
// program, without any switch in the program itself. The thread is held in a
// ptrace stop, so nothing it was doing changes, and it goes on where it was.
//
//   thread_pause TID MILLISECONDS
//
// Prints "paused" once the thread has stopped and "resumed" after it has been
// let go. Exit codes: 0 done, 2 usage, 3 the thread could not be held (77 when
// the system does not let this process trace it), 4 it could not be let go.

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: thread_pause TID MILLISECONDS\n");
    return 2;
  }
  const pid_t tid = static_cast<pid_t>(std::atol(argv[1]));
  const long milliseconds = std::atol(argv[2]);
  if (tid <= 0 || milliseconds < 0) {
    std::fprintf(stderr, "thread_pause: bad thread id or time\n");
    return 2;
  }
  // Seized, not attached: no SIGSTOP reaches the process, so its other
  // threads never stop with this one.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    const int error = errno;
    std::fprintf(stderr, "thread_pause: cannot trace %d: %s\n", tid, std::strerror(error));
    return error == EPERM ? 77 : 3;
  }
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "thread_pause: cannot interrupt %d: %s\n", tid, std::strerror(errno));
    return 3;
  }
  int status = 0;
  if (::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "thread_pause: %d did not stop\n", tid);
    return 3;
  }
  std::printf("paused\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  // A signal that came meanwhile waits in the thread and is delivered once
  // it runs again.
  if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "thread_pause: cannot let %d go: %s\n", tid, std::strerror(errno));
    return 4;
  }
  std::printf("resumed\n");
  std::fflush(stdout);
  return 0;
}
