#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace velmora::shell {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return make_error(ErrorCode::invalid_argument, "single-instance socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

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

std::string read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() <= limit) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path directory, std::string identifier)
    : lock_path_(directory / (identifier + ".lock")), socket_path_(directory / (identifier + ".sock")) {}

SingleInstance::~SingleInstance() { release(); }

std::filesystem::path SingleInstance::default_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return std::filesystem::temp_directory_path() / ("velmora-" + std::to_string(::getuid()));
}

Result<InstanceRole> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  std::error_code ignored;
  std::filesystem::create_directories(lock_path_.parent_path(), ignored);
  // Other users must not be able to hand us arguments.
  ::chmod(lock_path_.parent_path().c_str(), 0700);

  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return make_error(ErrorCode::io_failed, errno_text("cannot open single-instance lock"));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (errno != EWOULDBLOCK) return make_error(ErrorCode::io_failed, errno_text("cannot lock single instance"));
    return hand_over(args, cwd);
  }

  auto address = socket_address(socket_path_);
  if (!address.has_value()) return address.error();
  // The lock proves no other instance is alive, so a socket file left here
  // is from a crashed run.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return make_error(ErrorCode::io_failed, errno_text("cannot create single-instance socket"));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    return make_error(ErrorCode::io_failed, errno_text("cannot listen for a second start"));
  }
  listener_ = std::thread([this] { listen_loop(); });
  return InstanceRole::primary;
}

Result<InstanceRole> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  auto address = socket_address(socket_path_);
  if (!address.has_value()) return address.error();
  const std::string message =
      nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The first instance takes the lock before it listens; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(ErrorCode::io_failed, errno_text("cannot create single-instance socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) == 0) {
      bool sent = write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      // Wait for the acknowledgement so that the first instance has the
      // arguments before this process exits.
      std::string answer = sent ? read_all(fd, 16) : std::string();
      ::close(fd);
      if (answer == "ok") return InstanceRole::handed_over;
      return make_error(ErrorCode::io_failed, "the running instance did not take the second start");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) {
      return make_error(ErrorCode::io_failed, errno_text("cannot reach the running instance"));
    }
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
    if (valid) {
      for (const auto& arg : message["args"]) {
        if (arg.is_string()) start.args.push_back(arg.get<std::string>());
      }
      if (message.contains("cwd") && message["cwd"].is_string()) start.cwd = message["cwd"].get<std::string>();
      write_all(client, "ok");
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
