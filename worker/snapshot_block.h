#pragma once

// The shared snapshot block ("SCSB", version 4): 1 MiB of page-file-backed
// named memory through which an isolated snapshot worker hands one
// EditableInputSnapshot to its caller. A 104-byte header of little-endian
// words, then the texts back to back: platform, processName, appName,
// elementKey (UTF-8), text (UTF-16LE).
//
// Pure byte codec over the mapped view; the mapping itself lives in
// worker/isolated_snapshot.cpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "worker/editable_input_snapshot.h"

namespace mirelle {

inline constexpr std::size_t kSnapshotBlockBytes = 0x100000;
inline constexpr std::size_t kSnapshotHeaderBytes = 104;
inline constexpr std::size_t kSnapshotDataBytes = kSnapshotBlockBytes - kSnapshotHeaderBytes;
inline constexpr std::uint32_t kSnapshotBlockMagic = 0x42534353;  // "SCSB"
inline constexpr std::uint32_t kSnapshotBlockVersion = 4;

enum class BlockStatus : std::uint32_t {
  empty = 0,     // nothing written yet
  snapshot = 1,  // a snapshot is present
  no_input = 2,  // no usable input element
  overflow = 3,  // the snapshot did not fit
};

// What the caller writes before it starts the worker: zeroed data, magic,
// version, status 0, caret/selection/document caret -1, everything else 0.
void init_snapshot_block(std::span<std::byte> block);

// Writes header and texts; the status word (snapshot or no_input) goes last
// so a reader never sees a status over half-written data. False, with status
// overflow, when the texts do not fit.
bool write_snapshot_block(std::span<std::byte> block, const EditableInputSnapshot& snapshot,
                          BlockStatus status);

// True when the block is valid and holds status snapshot or no_input (then
// the snapshot is at its defaults). The block comes from another process, so
// every text length is checked against the data area before it is copied;
// caret and selection are taken as written (users check them against the text).
bool read_snapshot_block(std::span<const std::byte> block, EditableInputSnapshot& snapshot,
                         BlockStatus* status = nullptr);

}  // namespace mirelle
