#pragma once

// Every file call of the correction outbox, behind one seam so that tests
// can fail each step (folder, temporary file, write, flush, move) and see
// what the outbox leaves on disk.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::personalization {

enum class FilePresence { absent, present };

struct FolderEntry {
  std::string name;
  bool regular_file = false;  // not a folder and not a symbolic link
};

class OutboxFiles {
 public:
  virtual ~OutboxFiles() = default;
  virtual Result<void> create_directories(const std::filesystem::path& folder) = 0;
  // Only "not found" is absent; any other failure is an error.
  virtual Result<FilePresence> inspect(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  virtual Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
  // A new file (refused when the name exists), its handle.
  virtual Result<int> create_new(const std::filesystem::path& path) = 0;
  virtual Result<void> write(int handle, std::string_view bytes) = 0;
  virtual Result<void> sync(int handle) = 0;
  // Replaces `to` in one step and forces the folder entry to disk.
  virtual Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void close(int handle) = 0;
};

// POSIX calls.
std::shared_ptr<OutboxFiles> system_outbox_files();

}  // namespace velmora::personalization
