/*
 * Runs a private PulseAudio server as a child process, so that audio tests need no sound hardware
 * and leave the user's own server alone. The constructor starts it, points this process at its
 * socket through environment variables and waits until it answers. A second child can play silence
 * into its null sink. The destructor ends both children and removes the variables. Those variables
 * apply to the whole process, so only one instance should live at a time.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "speech_files.h"

namespace velmora::native_audio::test {

PulseServer::PulseServer() {
  const std::string socket = (folder_.path() / "native").string();
  const std::string runtime = (folder_.path() / "run").string();
  pid_ = ::fork();
  // The death signal survives the exec and is tied to the thread that forked, so the server is
  // killed when that thread ends, even if the destructor never runs. If the exec fails, the child
  // leaves with 127 and the wait loop below sees it exit.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
    ::setenv("HOME", folder_.path().c_str(), 1);
    const std::string native = "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
    ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "-L", native.c_str(), "-L", "module-null-sink sink_name=velmora_test", nullptr);
    ::_exit(127);
  }
  if (pid_ < 0) {
    reason_ = "fork failed";
    return;
  }
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  // Its clients (pactl, pacat, the capture and the mute worker in this process) would otherwise
  // make a cookie in the home's .config/pulse; the server takes anyone, so any cookie will do.
  ::setenv("PULSE_COOKIE", (folder_.path() / "cookie").c_str(), 1);
  // 100 tries with 50 ms between them make the 5 s of the message, plus the time the pactl calls
  // take.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be reused, so the destructor must not signal
      // it.
      pid_ = -1;
      reason_ = "pulseaudio did not start (not installed, or it refused to run here)";
      return;
    }
    if (pactl({"info"}) == 0) {
      // The default source is the monitor of the null sink: whatever is played into the sink is
      // what a capture of the default input records.
      ok_ = pactl({"set-default-source", "velmora_test.monitor"}) == 0 && pactl({"set-default-sink", "velmora_test"}) == 0;
      if (!ok_) reason_ = "the private PulseAudio server refused its defaults";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The pid stays set here, so the destructor still ends the server that did not answer.
  reason_ = "the private PulseAudio server did not answer within 5 s";
}

namespace {

void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // Allows 3 s for an orderly exit, polling every 50 ms.
  for (int attempt = 0; attempt < 60 && ::waitpid(pid, &status, WNOHANG) == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If the loop already reaped the child, this call returns -1 and not 0, so SIGKILL goes only to
  // a child that is still running.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

bool PulseServer::keep_sink_clock_running() {
  // Does nothing without a working server, and a second call does not start a second player.
  if (!ok_ || player_ > 0) return player_ > 0;
  player_ = ::fork();
  if (player_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Reading /dev/zero as raw samples gives endless silence, so the player never runs out of
    // input.
    const int silence = ::open("/dev/zero", O_RDONLY);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(silence, 0);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execlp("pacat", "pacat", "--playback", "--latency-msec=10", "--device=velmora_test", "--raw", nullptr);
    ::_exit(127);
  }
  if (player_ < 0) return false;
  // The stream is up once the server lists it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(player_, &status, WNOHANG) == player_) {
      // Clearing the pid lets a later call try again and keeps the destructor from signalling a
      // reaped child.
      player_ = -1;
      return false;
    }
    if (run_command({"sh", "-c", "pactl list short sink-inputs | grep -q ."}) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

PulseServer::~PulseServer() {
  // The player goes first, while its server is still there.
  if (player_ > 0) end_child(player_);
  if (pid_ > 0) end_child(pid_);
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("PULSE_COOKIE");
}

int PulseServer::load_null_sink(const std::string& name) const {
  // Our own fixed command line: the name is a test constant.
  const std::string command = "pactl load-module module-null-sink sink_name=" + name + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  int index = -1;
  // On success pactl prints the index of the new module. On failure it prints no number, and the
  // result is -1.
  if (std::fscanf(out, "%d", &index) != 1) index = -1;
  ::pclose(out);
  return index;
}

int PulseServer::null_sink_module(const std::string& name) const {
  FILE* out = ::popen("pactl list short modules 2>/dev/null", "r");
  if (out == nullptr) return -1;
  int index = -1;
  char line[1024];
  const std::string argument = "sink_name=" + name;
  while (index < 0 && std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text = line;
    if (text.find("module-null-sink") != std::string::npos && text.find(argument) != std::string::npos) {
      // Each line begins with the module's index, and atoi stops at the first character after the
      // digits. The first match ends the loop; without one the result stays -1.
      index = std::atoi(line);
    }
  }
  ::pclose(out);
  return index;
}

int PulseServer::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "pactl");
  return run_command(args);
}

}  // namespace velmora::native_audio::test
