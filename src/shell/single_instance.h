#pragma once

// One running program per user. The first start takes a lock file and listens
// on a Unix socket beside it; a later start finds the lock taken, hands its
// arguments and working folder to the first over that socket, and is told to
// exit. Messages that arrive before the program set its handler are kept and
// delivered when it does.
//
// Lock and socket live in a folder of their own (the identifier, inside the
// given directory), created 0700: only this user can hand us arguments. A
// folder there that is not private to this user is refused, never changed.
// A second start that cannot complete the hand-over within one deadline
// fails with ErrorCode::unavailable: the first instance is alive (it holds the
// lock), so the caller must not start another.
//
// An instance that is quitting takes no second start: it answers that it is
// quitting, and the second start waits for the lock to come free (the first
// process ended, or released it) and then claims it, coming up itself; one
// that is not free within the quit wait fails with ErrorCode::unavailable.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace velmora::shell {

enum class InstanceRole { invalid = 0, primary, handed_over };

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Called on the listener thread.
  using Handler = std::function<void(const SecondStart&)>;

  SingleInstance(std::filesystem::path directory, std::string identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Result<InstanceRole> claim(const std::vector<std::string>& args, const std::string& cwd);
  void set_handler(Handler handler);
  // Stops listening and drops the lock, so that a restarted program can claim.
  void release();
  // From here on a second start is told that this instance is quitting, and
  // its arguments are not taken. There is no way back.
  void begin_quitting() { quitting_.store(true); }

  // The deadline of the whole hand-over: connecting, sending, and the answer.
  void set_hand_over_deadline(std::chrono::milliseconds deadline) { hand_over_deadline_ = deadline; }
  // How long a second start waits for a quitting instance to end.
  void set_quit_wait(std::chrono::milliseconds wait) { quit_wait_ = wait; }

  // $XDG_RUNTIME_DIR, or a per-user folder under the temp folder.
  static std::filesystem::path default_directory();
  // The folder that holds the lock and the socket.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  Result<InstanceRole> hand_over(const std::vector<std::string>& args, const std::string& cwd);
  // Takes the lock if it is free: true when taken.
  Result<bool> try_lock();
  Result<InstanceRole> listen_as_primary();
  void listen_loop();
  void deliver(SecondStart start);

  std::filesystem::path folder_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  std::chrono::milliseconds hand_over_deadline_{3000};
  std::chrono::milliseconds quit_wait_{15000};
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> quitting_{false};
  std::thread listener_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<SecondStart> waiting_;
};

}  // namespace velmora::shell
