#pragma once

// Whole-file writes that a reader never sees half done: the bytes go to a new
// temporary file beside the destination, which is then moved onto it in one
// step, so the destination holds the old or the new complete content.
//
// Contract:
// - The temporary file is always new (creation never opens an existing
//   file) and lies in the destination's folder, so the move stays on one
//   file system. It is removed on every failure, and when a PendingFile goes
//   away uncommitted.
// - Durability::durable forces the file's bytes to the disk before the move
//   and the folder entry after it, so a power loss leaves the old or the new
//   file, never an empty one. Every file that holds the user's data or
//   settings uses it.
// - Commit::create_only never replaces anything at the destination, even a
//   file that appeared while the bytes were written: the move is a no-replace
//   rename, and where the file system refuses that (exFAT, FAT, many network
//   mounts, which also have no hard links) an exclusive create and a copy.
//   What was there is reported with system_error EEXIST.
// - Errors carry the system's text and its error number (Error::system_error),
//   so each caller words them its own way.
//
// One implementation file per OS; only the POSIX one exists, as no Windows
// program of ours writes files yet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::atomic_file {

enum class Durability : std::uint8_t {
  // The move alone: other programs see the old or the new file, but a system
  // crash soon after may lose the new bytes.
  move_only,
  durable,
};

enum class Commit : std::uint8_t {
  replace,      // whatever is at the destination is replaced in the one step
  create_only,  // fails (EEXIST) when anything is at the destination
};

enum class Access : std::uint8_t {
  usual,       // a file the user saves: 0666 less the umask the user started velmora with
  owner_only,  // 0600: secrets and the user's settings
};

struct Options {
  Durability durability = Durability::durable;
  Commit commit = Commit::replace;
  Access access = Access::usual;
};

// A temporary file named `prefix` followed by six random letters or digits,
// with no extension, in the destination's folder.
struct RandomName {
  std::string prefix;
};

class PendingFile {
 public:
  // Moves the finished temporary file onto the destination (a seam for tests
  // that fail the move).
  using Move = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // A new temporary file for `destination`: `temporary` when given (it must
  // be in the same folder), else "." + the destination's name + "." + six
  // random letters or digits + ".tmp"; or one of the random name given.
  static Result<PendingFile> create(std::filesystem::path destination, Options options,
                                    std::filesystem::path temporary = {});
  static Result<PendingFile> create(std::filesystem::path destination, Options options, const RandomName& name);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& destination() const { return destination_; }

  Result<void> write(std::string_view bytes);
  // Closes the file, durable: after its bytes reached the disk. commit()
  // does it first; a caller calls it to tell a failed flush from a failed move.
  Result<void> finish();
  // finish(), then the move the options name. A failed move keeps the
  // temporary file for another commit() (it goes with the object).
  Result<void> commit();
  Result<void> commit(const Move& move);
  // Closes and removes the temporary file now (errors ignored).
  void discard();

 private:
  static Result<PendingFile> create_random(std::filesystem::path destination, Options options,
                                           const std::string& prefix, const std::string& suffix);
  PendingFile(std::filesystem::path destination, std::filesystem::path temporary, Options options, int fd)
      : destination_(std::move(destination)), temporary_(std::move(temporary)), options_(options), fd_(fd) {}

  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  Options options_;
  int fd_ = -1;
  bool done_ = false;
};

// The whole write in one call.
Result<void> write_file(const std::filesystem::path& destination, std::string_view bytes, Options options);

// The two moves, for a file already finished: `from` takes the place of `to`.
// Durable: the folder entry is forced to disk after the move (best effort:
// the move has happened, so a folder that cannot be flushed fails nothing).
Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            Durability durability);
Result<void> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                    Durability durability, Access access);

// The no-replace rename the create-only moves use: renameat2 with
// RENAME_NOREPLACE unless replaced. Answers 0 or -1 with errno set. Tests put
// in one that fails with EINVAL, as exFAT does, so the exclusive-create
// fallback runs on whatever file system they have. Returns the one it replaced.
using NoReplaceRename = int (*)(const char* from, const char* to);
NoReplaceRename exchange_no_replace_rename(NoReplaceRename replacement);

// Called in that fallback between the exclusive create of the destination
// (an empty file from then on) and the copy of the bytes into it; nothing
// unless replaced. Tests put in one that takes its time, so that others meet
// the empty file. Returns the one it replaced (nullptr for none).
using AfterExclusiveCreate = void (*)(const char* destination);
AfterExclusiveCreate exchange_after_exclusive_create(AfterExclusiveCreate replacement);

}  // namespace velmora::atomic_file
