/*
 * Implements the outbox's file operations with POSIX calls and reports failures as results
 * carrying the system error number. Saving uses create_new, write, sync, close and move_replacing
 * as separate steps, so the caller decides their order and owns the descriptor between them. The
 * object has no state of its own.
 */
#include "personalization/outbox_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"

namespace velmora::personalization {
namespace {

// Takes the number as an argument because a later call may overwrite errno.
Error system_failure(int number) {
  Error error = make_error(ErrorCode::io_failed, std::strerror(number));
  error.system_error = number;
  return error;
}

class SystemOutboxFiles final : public OutboxFiles {
 public:
  Result<void> create_directories(const std::filesystem::path& folder) override {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return system_failure(error.value());
    return {};
  }

  Result<FilePresence> inspect(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return FilePresence::present;
    // Only ENOENT means absent. Other failures, such as a denied folder, stay errors, so an
    // unreachable file is not mistaken for a missing one.
    if (errno == ENOENT) return FilePresence::absent;
    return system_failure(errno);
  }

  Result<std::string> read(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_failure(errno);
    std::string content;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may change errno.
        const int number = errno;
        ::close(fd);
        return system_failure(number);
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
  }

  Result<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return system_failure(errno);
    return {};
  }

  Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return system_failure(error.value());
    std::vector<FolderEntry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return system_failure(error.value());
      std::error_code kind_error;
      // Does not follow links, so a link to a regular file is listed as not regular, as is an
      // entry whose kind cannot be read.
      const auto status = it->symlink_status(kind_error);
      entries.push_back({it->path().filename().string(), !kind_error && std::filesystem::is_regular_file(status)});
    }
    // A failed increment turns the iterator into the end iterator and stops the loop, so the error
    // has to be caught here or a partial list would look complete.
    if (error) return system_failure(error.value());
    return entries;
  }

  Result<int> create_new(const std::filesystem::path& path) override {
    // O_EXCL makes an existing name an error instead of opening that file, and 0600 limits the
    // texts to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return system_failure(errno);
    return fd;
  }

  Result<void> write(int handle, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t put = ::write(handle, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return system_failure(errno);
      }
      // A write may take only part of the data: if 4 of 10 bytes went out, the next turn sends the
      // other 6.
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  }

  // Belongs before the move; otherwise a crash could leave the final name on content that never
  // reached the disk.
  Result<void> sync(int handle) override {
    if (::fsync(handle) != 0) return system_failure(errno);
    return {};
  }

  Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return atomic_file::move_replacing(from, to, atomic_file::Durability::durable);
  }

  void close(int handle) override { ::close(handle); }
};

}  // namespace

std::shared_ptr<OutboxFiles> system_outbox_files() { return std::make_shared<SystemOutboxFiles>(); }

}  // namespace velmora::personalization
