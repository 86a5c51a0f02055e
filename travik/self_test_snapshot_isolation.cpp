// The snapshot isolation self-test: the isolated snapshot worker's round trip
// through its process and block, the block reader's refusal of inconsistent
// headers, and the time-out and crash boundaries, on the worker's three test
// modes (no focused window needed).

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "travik/self_tests.h"
#include "worker/isolated_snapshot.h"
#include "worker/snapshot_block.h"

namespace travik {
namespace {

// Header words the corruptions touch, at their places in the block layout.
constexpr std::size_t kVersionOffset = 4;
// The offsets from here on each locate a 32-bit word, because the corruption loop overwrites
// exactly sizeof(std::uint32_t) bytes at the chosen place.
constexpr std::size_t kSourceOffset = 20;
constexpr std::size_t kWriteStateOffset = 24;
constexpr std::size_t kCoordinatesKnownOffset = 28;
constexpr std::size_t kConfirmedOffset = 32;

// The literals must match what the worker's success mode sends. Caret 8 and selection 6 differ on
// purpose of the comparison: a swap of the two on the way through the block would show.
bool round_trip_matches(const mirelle::EditableInputSnapshot& s) {
  return s.text == u"isolated worker roundtrip" && s.process_name == "fixture.exe" &&
         s.source == mirelle::TextSource::text_pattern && s.write_state == mirelle::WriteState::writable &&
         s.coordinates_known && s.confirmed && s.empty_field && s.caret == 8 && s.selection == 6 &&
         s.window_handle == 12345;
}

// 1 MiB, 32-byte aligned, like the mapped view the worker writes.
struct EvidenceBuffer {
  // The 32 spare bytes cover the largest shift block() can make, which is 31. The span it returns
  // points into this storage and must not outlive the buffer.
  std::unique_ptr<std::byte[]> storage{new std::byte[mirelle::kSnapshotBlockBytes + 32]};
  std::span<std::byte> block() {
    auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    // Rounds up to the next multiple of 32: an address ending in 0x10 becomes one ending in 0x20,
    // and an aligned address stays as it is.
    auto* aligned = reinterpret_cast<std::byte*>((address + 31) & ~std::uintptr_t{31});
    return {aligned, mirelle::kSnapshotBlockBytes};
  }
};

// The result is false for any word, so a failed step can set the reason and leave in one return
// statement.
bool fail(std::string& reason, const char* word) {
  reason = word;
  return false;
}

}  // namespace

bool run_correction_snapshot_isolation_self_test(std::string& reason) {
  mirelle::EditableInputSnapshot snapshot;
  // This step comes first because its snapshot is reused below as the valid content of the block
  // that gets corrupted.
  if (mirelle::run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-success", true, 1500, snapshot) !=
          mirelle::SnapshotWorkerResult::snapshot_read ||
      !round_trip_matches(snapshot)) {
    return fail(reason, "roundtrip");
  }

  EvidenceBuffer buffer;
  std::span<std::byte> block = buffer.block();
  std::memset(block.data(), 0, block.size());
  if (!mirelle::write_snapshot_block(block, snapshot, mirelle::BlockStatus::snapshot)) {
    return fail(reason, "evidence-write");
  }
  struct Corruption {
    std::size_t offset;
    std::uint32_t value;
  };
  // Each entry spoils one word of an otherwise valid block, so a refusal can be traced to that
  // word. Source and write state are tried with both 99 and 0, the two flag words with 2.
  const Corruption corruptions[] = {
      {kVersionOffset, 3},       {kSourceOffset, 99},     {kWriteStateOffset, 99}, {kCoordinatesKnownOffset, 2},
      {kConfirmedOffset, 2},     {kSourceOffset, 0},      {kWriteStateOffset, 0},
  };
  std::byte header[mirelle::kSnapshotHeaderBytes];
  std::memcpy(header, block.data(), sizeof header);
  for (const Corruption& corruption : corruptions) {
    std::memcpy(block.data() + corruption.offset, &corruption.value, sizeof corruption.value);
    mirelle::EditableInputSnapshot read;
    const bool accepted = mirelle::read_snapshot_block(block, read);
    // The header is restored before the verdict is looked at, so the next corruption starts from
    // the valid header and never adds to the previous one.
    std::memcpy(block.data(), header, sizeof header);
    if (accepted) return fail(reason, "invalid-evidence-accepted");
  }

  const ULONGLONG started = GetTickCount64();
  mirelle::EditableInputSnapshot hung;
  // The worker gets 50 ms, and the whole call must be back within 1000 ms. The remaining 950 ms
  // leave room for process start and cleanup on a slow machine.
  if (mirelle::run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-hang", false, 50, hung) !=
          mirelle::SnapshotWorkerResult::timed_out ||
      GetTickCount64() - started > 1000) {
    return fail(reason, "timeout-boundary");
  }

  mirelle::EditableInputSnapshot crashed;
  // The result must be failed and not timed_out: a worker that dies has to be told apart from one
  // that is merely slow.
  if (mirelle::run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-crash", false, 1000, crashed) !=
      mirelle::SnapshotWorkerResult::failed) {
    return fail(reason, "crash-boundary");
  }
  reason.clear();
  return true;
}

}  // namespace travik
