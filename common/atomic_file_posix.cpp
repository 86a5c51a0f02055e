/*
 * Writes bytes to an exclusively created temporary file and then moves it onto its destination, by
 * plain rename or by one that refuses to replace. A PendingFile owns both the descriptor and the
 * temporary name: create opens it, write fills it, finish flushes and closes it, and commit moves
 * it. Two fields carry its state: fd_ is -1 once the file is closed, and done_ is true once the
 * temporary name is no longer its to remove. Where the no-replace rename is unsupported, the bytes
 * are copied into a newly created destination instead. Failures travel as errno values, so errno
 * is saved before any call that could change it.
 */
#include "common/atomic_file.h"

#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace velmora::atomic_file {
namespace {

// An errno of 0 becomes EIO, so a failure never carries the number that means success.
Error system_failure(int error_number) {
  if (error_number == 0) error_number = EIO;
  Error error = make_error(ErrorCode::io_failed, std::generic_category().message(error_number));
  error.system_error = error_number;
  return error;
}

mode_t mode_for(Access access) {
  return access == Access::owner_only ? 0600 : static_cast<mode_t>(user_file_mode());
}

// A new file of the given access. The process's umask is 077 (velmora's own
// files are private), so a usual file, one the user saves, gets the user's
// own mode explicitly.
int open_new_file(const std::filesystem::path& path, Access access) {
  // O_EXCL makes the open fail with EEXIST when the name is taken, even by a symbolic link, so an
  // existing file is never opened or cut short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_for(access));
  // open() takes the umask's bits away: under 077 a mode of 0644 would end as 0600. fchmod is not
  // subject to the umask. It runs only after a successful open, so on failure errno is still the
  // one open() set.
  if (fd >= 0 && access == Access::usual) (void)::fchmod(fd, mode_for(access));
  return fd;
}

std::string random_letters() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded once, needs no lock. Names need not be unique: the exclusive
  // create detects a clash and create_random draws again.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string letters;
  // The -1 leaves out the string's closing null, which gives 62 characters to draw from.
  for (int i = 0; i < 6; ++i) letters += alphabet[generator() % (sizeof alphabet - 1)];
  return letters;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  // A bare name such as "notes.txt" has an empty parent path, which cannot be opened as a folder,
  // so "." stands in for it.
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// write() may take fewer bytes than asked: if it takes 60 of 100, the next round offers the other
// 40. An interrupted call is repeated. A result of 0 sets no errno, so EIO is put there for the
// caller to report. Empty input succeeds without a call.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A rename reaches the disk with its folder's entry.
void sync_folder_of(const std::filesystem::path& file) {
  const int folder = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

std::atomic<AfterExclusiveCreate> after_exclusive_create{nullptr};

// Where a no-replace rename is refused: the destination is created
// exclusively (so a file that is there, or appears, is never touched) and the
// bytes copied in. A failed copy takes its half-written file away again.
Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              Durability durability, Access access) {
  // The source is opened first, so a failure here leaves no empty file at the destination.
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return system_failure(errno);
  const int target = open_new_file(to, access);
  if (target < 0) {
    const int error_number = errno;
    ::close(source);
    return system_failure(error_number);
  }
  if (const AfterExclusiveCreate observer = after_exclusive_create.load(); observer != nullptr) observer(to.c_str());
  int error_number = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_number = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(target, buffer, static_cast<std::size_t>(n))) {
      error_number = errno;
      break;
    }
  }
  // Flushed only when the copy is complete. The closes below run in either case, and the first
  // error is the one kept, since later ones may only follow from it.
  if (error_number == 0 && durability == Durability::durable && ::fsync(target) != 0) error_number = errno;
  if (::close(target) != 0 && error_number == 0) error_number = errno;
  ::close(source);
  // Removing `to` is allowed here because this call created it. `from` stays after a failure, so
  // the commit can be tried again; it is removed only once the copy is complete and, when durable,
  // flushed.
  if (error_number != 0) {
    ::unlink(to.c_str());
    return system_failure(error_number);
  }
  ::unlink(from.c_str());
  return {};
}

int system_no_replace_rename(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Never null, since the exchange function puts the system's rename in place of null; the caller
// therefore calls it unchecked.
std::atomic<NoReplaceRename> no_replace_rename{&system_no_replace_rename};

// The file system or kernel has no no-replace rename (not an answer about
// the destination).
bool no_replace_rename_refused(int error_number) {
  // EEXIST is left out on purpose: it is an answer about the destination and must reach the caller
  // instead of starting the copy.
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP ||
         error_number == EOPNOTSUPP;
}

}  // namespace

Result<PendingFile> PendingFile::create(std::filesystem::path destination, Options options,
                                        std::filesystem::path temporary) {
  if (temporary.empty()) {
    // Built before `destination` is moved from. For "settings.json" the temporary name looks like
    // ".settings.json.aB3xY9.tmp".
    const std::string prefix = "." + destination.filename().string() + ".";
    return create_random(std::move(destination), options, prefix, ".tmp");
  }
  // A name chosen by the caller gets one attempt; if it is taken, EEXIST is returned.
  const int fd = open_new_file(temporary, options.access);
  if (fd < 0) return system_failure(errno);
  return PendingFile(std::move(destination), std::move(temporary), options, fd);
}

Result<PendingFile> PendingFile::create(std::filesystem::path destination, Options options, const RandomName& name) {
  return create_random(std::move(destination), options, name.prefix, "");
}

Result<PendingFile> PendingFile::create_random(std::filesystem::path destination, Options options,
                                               const std::string& prefix, const std::string& suffix) {
  // A name another file holds is drawn again, a few times.
  int last_error = EEXIST;
  // Only EEXIST leads to another draw, up to 16 in all; an error such as a missing folder ends the
  // loop at once. `destination` is moved only on success, so later attempts can still use it.
  for (int attempt = 0; attempt < 16 && last_error == EEXIST; ++attempt) {
    std::filesystem::path temporary = folder_of(destination) / (prefix + random_letters() + suffix);
    const int fd = open_new_file(temporary, options.access);
    if (fd >= 0) return PendingFile(std::move(destination), std::move(temporary), options, fd);
    last_error = errno;
  }
  return system_failure(last_error);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      options_(other.options_),
      fd_(other.fd_),
      done_(other.done_) {
  // The moved-from object must neither close the descriptor nor remove the file, which its
  // destructor would otherwise do through discard().
  other.fd_ = -1;
  other.done_ = true;
}

PendingFile::~PendingFile() { discard(); }

Result<void> PendingFile::write(std::string_view bytes) {
  if (fd_ < 0) return system_failure(EBADF);
  if (!write_all(fd_, bytes.data(), bytes.size())) return system_failure(errno);
  return {};
}

Result<void> PendingFile::finish() {
  // Already closed but not yet done means an earlier finish() succeeded, so calling it again is
  // fine. After a commit, a discard or a failed finish it answers EBADF.
  if (fd_ < 0) return done_ ? system_failure(EBADF) : Result<void>();
  const int fd = fd_;
  // Cleared before the close so that the discard() below cannot close the same number twice, when
  // another thread might already have been given it.
  fd_ = -1;
  int error_number = 0;
  if (options_.durability == Durability::durable && ::fsync(fd) != 0) error_number = errno;
  if (::close(fd) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) {
    discard();
    return system_failure(error_number);
  }
  return {};
}

Result<void> PendingFile::commit() {
  return commit([this](const std::filesystem::path& from, const std::filesystem::path& to) {
    return options_.commit == Commit::create_only
               ? move_without_replacing(from, to, options_.durability, options_.access)
               : move_replacing(from, to, options_.durability);
  });
}

Result<void> PendingFile::commit(const Move& move) {
  if (done_) return system_failure(EBADF);
  if (auto finished = finish(); !finished.has_value()) return finished;
  // On failure done_ stays false: a later commit() passes through finish() without work and
  // repeats the move, and otherwise the destructor removes the file.
  if (auto moved = move(temporary_, destination_); !moved.has_value()) return moved;
  // From here on discard() does nothing, so it cannot unlink a different file that has since taken
  // the temporary name.
  done_ = true;
  return {};
}

void PendingFile::discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(temporary_.c_str());
}

Result<void> write_file(const std::filesystem::path& destination, std::string_view bytes, Options options) {
  auto file = PendingFile::create(destination, options);
  if (!file.has_value()) return std::move(file).error();
  // An early return here destroys `file`, which removes the temporary file.
  if (auto written = file.value().write(bytes); !written.has_value()) return written;
  return file.value().commit();
}

Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            Durability durability) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_failure(errno);
  if (durability == Durability::durable) sync_folder_of(to);
  return {};
}

Result<void> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                    Durability durability, Access access) {
  // Both ways of moving reach the folder flush below: a successful rename skips this block, and a
  // refused one gets there after a complete copy.
  if (no_replace_rename.load()(from.c_str(), to.c_str()) != 0) {
    const int error_number = errno;
    if (!no_replace_rename_refused(error_number)) return system_failure(error_number);
    if (auto copied = copy_to_new_file(from, to, durability, access); !copied.has_value()) return copied;
  }
  if (durability == Durability::durable) sync_folder_of(to);
  return {};
}

// Returns the previous function so that the caller can put it back; null restores the system's
// own.
NoReplaceRename exchange_no_replace_rename(NoReplaceRename replacement) {
  return no_replace_rename.exchange(replacement != nullptr ? replacement : &system_no_replace_rename);
}

AfterExclusiveCreate exchange_after_exclusive_create(AfterExclusiveCreate replacement) {
  return after_exclusive_create.exchange(replacement);
}

}  // namespace velmora::atomic_file
