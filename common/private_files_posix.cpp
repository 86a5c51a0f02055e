/*
 * Keeps one user's files private on POSIX systems, through the umask for what is made later and
 * through mode bits for what already exists. The umask found at start is stored once in an atomic,
 * and the mode of exported files is derived from it. The folder and file functions inspect what
 * stands at a path before they change it, and they tighten only a real folder or regular file of
 * the effective user that has some group or other bit set.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmora {
namespace {

// Reads errno, so it has to follow the failed call directly, with no other system call between.
Error os_failure(const std::filesystem::path& path, const char* what) {
  return make_error(ErrorCode::io_failed, std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

bool owned_by_this_user(const struct stat& info) { return info.st_uid == ::geteuid(); }

// A umask holds permission bits only, so -1 cannot be a real one.
constexpr int kUmaskUnknown = -1;
std::atomic<int> started_umask{kUmaskUnknown};

}  // namespace

void restrict_process_umask() {
  const int started = static_cast<int>(::umask(077));
  int unknown = kUmaskUnknown;
  // A second call must not take 077 for the user's own umask.
  started_umask.compare_exchange_strong(unknown, started);
}

unsigned user_file_mode() {
  int started = started_umask.load();
  if (started == kUmaskUnknown) {
    // umask() only reads by writing; the same value goes straight back.
    const mode_t current = ::umask(022);
    ::umask(current);
    started = static_cast<int>(current);
  }
  // A umask of 022 gives 0644, one of 077 gives 0600.
  return 0666u & ~static_cast<unsigned>(started);
}

Result<void> create_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  // lstat looks at a link itself, so a link to a folder fails S_ISDIR and is left alone, yet
  // counts as success.
  if (::lstat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode) && owned_by_this_user(info) && (info.st_mode & 077) != 0) {
      if (::chmod(folder.c_str(), 0700) != 0) return os_failure(folder, "cannot make private");
    }
    return {};
  }
  if (errno != ENOENT) return os_failure(folder, "cannot inspect");
  // The comparison with `folder` ends the recursion at a root, which can be its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    struct stat parent {};
    // stat follows links here, so a parent reached through a link counts as present, and existing
    // parents keep their modes.
    if (::stat(folder.parent_path().c_str(), &parent) != 0) {
      if (auto made = create_private_folder(folder.parent_path()); !made.has_value()) return made;
    }
  }
  // mkdir's mode passes through the umask, which can only take bits away.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(folder, "cannot create");
  return {};
}

Result<void> ensure_private_file(const std::filesystem::path& file) {
  // Without O_TRUNC an existing file keeps its content; O_NOFOLLOW makes the open fail when the
  // last part of the path is a link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_failure(file, "cannot create");
  struct stat info {};
  // Checking and changing through the descriptor keeps both on the same file, even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && owned_by_this_user(info) && (info.st_mode & 077) != 0)
    ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

void make_private_if_present(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && owned_by_this_user(info) &&
      (info.st_mode & 077) != 0)
    ::chmod(file.c_str(), 0600);
}

}  // namespace velmora
