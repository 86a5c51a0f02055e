#pragma once

// A file written under a temporary name in the folder of its destination
// and then renamed onto it, so the destination is only ever touched by the
// rename. The temporary file is always new (creation fails rather than open
// an existing file) and is removed when the object goes away uncommitted.
// Errors carry the system's text.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::history_export {

class TempFile {
 public:
  // `prefix` is followed by six random ASCII letters or digits.
  static Result<TempFile> create_in(const std::filesystem::path& folder, std::string_view prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  std::FILE* stream() { return file_; }
  Result<void> write(std::string_view bytes);
  // All buffered data and metadata to the disk.
  Result<void> flush_to_disk();
  // Closes and renames onto `target`, replacing it when `replace_existing`,
  // else failing when something has appeared there.
  Result<void> commit(const std::filesystem::path& target, bool replace_existing);
  // Closes and removes the file now (errors ignored).
  void discard();

 private:
  TempFile(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  Result<void> close();
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool done_ = false;
};

// The write-then-rename of one whole file (replacing what is there).
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

// The system's flush-file-buffers call on an open stream (one file per OS).
bool sync_stream_to_disk(std::FILE* file);

}  // namespace velmora::history_export
