#pragma once

// One running program per user. The first start takes a lock file and listens
// on a Unix socket beside it; a later start finds the lock taken, hands its
// arguments and working folder to the first over that socket, and is told to
// exit. Messages that arrive before the program set its handler are kept and
// delivered when it does.

#include <atomic>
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

  // $XDG_RUNTIME_DIR, or a per-user folder under the temp folder.
  static std::filesystem::path default_directory();

 private:
  Result<InstanceRole> hand_over(const std::vector<std::string>& args, const std::string& cwd);
  void listen_loop();
  void deliver(SecondStart start);

  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<SecondStart> waiting_;
};

}  // namespace velmora::shell
