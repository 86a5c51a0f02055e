#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::shell {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// The answers to a hand-over.
constexpr std::string_view kTaken = "ok";
constexpr std::string_view kQuitting = "quitting";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The socket's address for bind and connect. An address holds 108 bytes, and
// a deep runtime or temporary folder makes the socket's path longer; such a
// socket is reached through its folder's descriptor, "/proc/self/fd/N/name",
// which names the same file in a few bytes.
class SocketAddress {
 public:
  static Result<SocketAddress> of(const std::filesystem::path& path) {
    SocketAddress made;
    made.address_.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(made.address_.sun_path)) {
      made.folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made.folder_fd_ < 0) {
        return make_error(ErrorCode::io_failed, errno_text(("cannot open " + path.parent_path().string()).c_str()));
      }
      text = "/proc/self/fd/" + std::to_string(made.folder_fd_) + "/" + path.filename().string();
      if (text.size() >= sizeof(made.address_.sun_path)) {
        return make_error(ErrorCode::invalid_argument, "single-instance socket name too long: " + path.string());
      }
    }
    std::memcpy(made.address_.sun_path, text.c_str(), text.size() + 1);
    return made;
  }
  SocketAddress(SocketAddress&& other) noexcept
      : address_(other.address_), folder_fd_(std::exchange(other.folder_fd_, -1)) {}
  SocketAddress& operator=(SocketAddress&&) = delete;
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }

 private:
  SocketAddress() = default;

  sockaddr_un address_{};
  // Open while the address is in use: the path above names it.
  int folder_fd_ = -1;
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` has `events`, or the deadline passed (false).
bool wait_until(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline.has_value()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads until the peer closes, `limit` is passed, or the deadline (if any).
std::string read_all(int fd, std::size_t limit, std::optional<Clock::time_point> deadline = std::nullopt) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= limit) {
    if (deadline.has_value() && !wait_until(fd, POLLIN, deadline)) break;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, deadline.has_value() ? MSG_DONTWAIT : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Makes the lock's folder, or accepts one this user made before; a folder
// that others can enter, or that is someone else's, or a link, is refused as
// it is: it may be shared, and its mode is not ours to change.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return make_error(ErrorCode::io_failed, errno_text(("cannot create " + folder.string()).c_str()));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return make_error(ErrorCode::io_failed, errno_text(("cannot inspect " + folder.string()).c_str()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return make_error(ErrorCode::io_failed,
                      folder.string() + " is not a private folder of this user (it must be a folder of its own, "
                                        "mode 0700); velmora leaves it as it is");
  }
  return {};
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path directory, std::string identifier)
    : folder_(directory / identifier),
      lock_path_(folder_ / (identifier + ".lock")),
      socket_path_(folder_ / (identifier + ".sock")) {}

SingleInstance::~SingleInstance() { release(); }

std::filesystem::path SingleInstance::default_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return std::filesystem::temp_directory_path() / ("velmora-" + std::to_string(::getuid()));
}

Result<InstanceRole> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  // Other users must not be able to hand us arguments.
  if (auto folder = ensure_private_folder(folder_); !folder.has_value()) return folder.error();
  auto locked = try_lock();
  if (!locked.has_value()) return locked.error();
  if (!locked.value()) return hand_over(args, cwd);
  return listen_as_primary();
}

Result<bool> SingleInstance::try_lock() {
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return make_error(ErrorCode::io_failed, errno_text("cannot open single-instance lock"));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
  const int error = errno;
  ::close(lock_fd_);
  lock_fd_ = -1;
  if (error != EWOULDBLOCK) {
    errno = error;
    return make_error(ErrorCode::io_failed, errno_text("cannot lock single instance"));
  }
  return false;
}

Result<InstanceRole> SingleInstance::listen_as_primary() {
  auto address = SocketAddress::of(socket_path_);
  if (!address.has_value()) return address.error();
  // The lock proves no other instance is alive, so a socket file left here
  // is from a crashed run.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return make_error(ErrorCode::io_failed, errno_text("cannot create single-instance socket"));
  if (::bind(listen_fd_, address.value().get(), SocketAddress::size()) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    return make_error(ErrorCode::io_failed, errno_text("cannot listen for a second start"));
  }
  listener_ = std::thread([this] { listen_loop(); });
  return InstanceRole::primary;
}

Result<InstanceRole> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  auto address = SocketAddress::of(socket_path_);
  if (!address.has_value()) return address.error();
  const std::string message =
      nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto in_seconds = [](std::chrono::milliseconds wait) { return std::to_string((wait.count() + 999) / 1000) + " s"; };
  const std::string seconds = in_seconds(hand_over_deadline_);
  auto unanswered = [&](const std::string& why) -> Result<InstanceRole> {
    return make_error(ErrorCode::unavailable, "velmora is already running but " + why + " (" + socket_path_.string() +
                                                  "); not starting a second one");
  };
  // The first instance is on its way out: this start is the program once it
  // has gone.
  auto after_quit = [&]() -> Result<InstanceRole> {
    const auto until = Clock::now() + quit_wait_;
    while (true) {
      auto locked = try_lock();
      if (!locked.has_value()) return locked.error();
      if (locked.value()) return listen_as_primary();
      if (Clock::now() >= until) {
        return make_error(ErrorCode::unavailable, "velmora is still quitting and did not end within " +
                                                      in_seconds(quit_wait_) + " (" + lock_path_.string() +
                                                      "); not starting a second one");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  // One deadline for the whole exchange: the first instance takes the lock
  // before it listens, and a frozen one may never answer at all.
  const auto deadline = Clock::now() + hand_over_deadline_;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(ErrorCode::io_failed, errno_text("cannot create single-instance socket"));
    if (::connect(fd, address.value().get(), SocketAddress::size()) == 0) {
      // A full socket buffer must not block past the deadline either.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::size_t done = 0;
      while (done < message.size()) {
        const ssize_t written = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (written > 0) {
          done += static_cast<std::size_t>(written);
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!wait_until(fd, POLLOUT, deadline)) break;
        } else {
          break;
        }
      }
      ::shutdown(fd, SHUT_WR);
      // Wait for the acknowledgement so that the first instance has the
      // arguments before this process exits.
      const std::string answer = done == message.size() ? read_all(fd, 16, deadline) : std::string();
      ::close(fd);
      if (answer == kTaken) return InstanceRole::handed_over;
      if (answer == kQuitting) return after_quit();
      if (Clock::now() >= deadline) return unanswered("did not answer within " + seconds);
      return unanswered("did not take the second start");
    }
    ::close(fd);
    // An instance at its very end has stopped listening but may still hold
    // the lock for a moment; once it is free, this start is the program.
    auto locked = try_lock();
    if (!locked.has_value()) return locked.error();
    if (locked.value()) return listen_as_primary();
    if (Clock::now() >= deadline) return unanswered("cannot be reached within " + seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen_loop() {
  while (!stopping_.load()) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;  // shut down by release()
    }
    std::string bytes = read_all(client, kMaxMessageBytes);
    auto message = nlohmann::json::parse(bytes, nullptr, false);
    SecondStart start;
    bool valid = message.is_object() && message.contains("args") && message["args"].is_array();
    if (valid && quitting_.load()) {
      // Taken now, the start would be lost with this process.
      write_all(client, std::string(kQuitting));
      valid = false;
    } else if (valid) {
      for (const auto& arg : message["args"]) {
        if (arg.is_string()) start.args.push_back(arg.get<std::string>());
      }
      if (message.contains("cwd") && message["cwd"].is_string()) start.cwd = message["cwd"].get<std::string>();
      write_all(client, std::string(kTaken));
    }
    ::close(client);
    if (valid) deliver(std::move(start));
  }
}

void SingleInstance::deliver(SecondStart start) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      waiting_.push_back(std::move(start));
      return;
    }
    handler = handler_;
  }
  handler(start);
}

void SingleInstance::set_handler(Handler handler) {
  std::vector<SecondStart> waiting;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    waiting.swap(waiting_);
  }
  for (const auto& start : waiting) handler(start);
}

void SingleInstance::release() {
  stopping_.store(true);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace velmora::shell
