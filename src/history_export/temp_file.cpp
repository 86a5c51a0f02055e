/*
 * Collects data in a fresh, randomly named file and puts it in place under its final name in one
 * last step. The order is create_in, write, flush_to_disk, commit; write and flush_to_disk use the
 * open stream, so they must not follow commit or discard. done_ means that this object no longer
 * has a temporary file to remove: commit, discard and being moved from set it, and discard, which
 * the destructor calls, then does nothing.
 */
#include "history_export/temp_file.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace velmora::history_export {

namespace {

Error system_error_text(int error_number) {
  return make_error(ErrorCode::io_failed, std::generic_category().message(error_number));
}

std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix;
  // sizeof counts the literal's closing NUL; minus one keeps the index on the 62 visible
  // characters.
  for (int i = 0; i < 6; ++i) suffix += alphabet[generator() % (sizeof alphabet - 1)];
  return suffix;
}

}  // namespace

Result<TempFile> TempFile::create_in(const std::filesystem::path& folder, std::string_view prefix) {
  // Starting with EEXIST lets the loop begin. Only a name clash earns another try, up to 16 in
  // all; a different error ends the loop and is reported.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16 && last_error == EEXIST; ++attempt) {
    std::filesystem::path path = folder / (std::string(prefix) + random_suffix());
    // "x": exclusive creation, so an existing file is never opened.
    errno = 0;
    std::FILE* file = std::fopen(path.string().c_str(), "wbx");
    if (file != nullptr) return TempFile(std::move(path), file);
    last_error = errno != 0 ? errno : EIO;
  }
  return system_error_text(last_error);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), done_(other.done_) {
  // Otherwise the destructor of the moved-from object would close the stream the new owner still
  // uses.
  other.file_ = nullptr;
  other.done_ = true;
}

TempFile::~TempFile() { discard(); }

Result<void> TempFile::write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return system_error_text(errno != 0 ? errno : EIO);
  }
  return {};
}

Result<void> TempFile::flush_to_disk() {
  errno = 0;
  // fflush must come first: it hands the stdio buffer to the system, and the sync only covers what
  // the system already has.
  if (std::fflush(file_) != 0 || !sync_stream_to_disk(file_)) return system_error_text(errno != 0 ? errno : EIO);
  return {};
}

Result<void> TempFile::close() {
  if (file_ == nullptr) return {};
  errno = 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) return system_error_text(errno != 0 ? errno : EIO);
  return {};
}

Result<void> TempFile::commit(const std::filesystem::path& target, bool replace_existing) {
  // fclose may still write buffered bytes, so a failure here can mean an incomplete file, which
  // must not reach the target.
  if (auto closed = close(); !closed.has_value()) {
    discard();
    return closed;
  }
  std::error_code error;
  if (!replace_existing) {
    // A hard link fails when the name exists, so a file that appeared in the
    // meantime is never overwritten; the temporary name is dropped after.
    std::filesystem::create_hard_link(path_, target, error);
    // Once the link exists the target is complete, so a failed removal of the temporary name is
    // not reported as an error.
    if (!error) std::filesystem::remove(path_, error), error.clear();
  } else {
    std::filesystem::rename(path_, target, error);
  }
  if (error) {
    discard();
    return make_error(ErrorCode::io_failed, error.message());
  }
  done_ = true;
  return {};
}

void TempFile::discard() {
  if (done_) return;
  done_ = true;
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "a.txt" has no parent path; its temporary file is then "./.a.txt." plus
  // the six random characters. Early returns below leave the removal to the destructor of temp.
  if (folder.empty()) folder = ".";
  const std::string prefix = "." + target.filename().string() + ".";
  auto temp = TempFile::create_in(folder, prefix);
  if (!temp.has_value()) return temp.error();
  if (auto written = temp.value().write(bytes); !written.has_value()) return written;
  if (auto flushed = temp.value().flush_to_disk(); !flushed.has_value()) return flushed;
  return temp.value().commit(target, true);
}

}  // namespace velmora::history_export
