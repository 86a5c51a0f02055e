#pragma once

// The caller's side of the isolated snapshot worker: the program starts its
// own executable again with a snapshot-worker switch and a fresh named block,
// waits within a budget, kills it on time-out and reads the snapshot the
// child left in the block. A reading that hangs or crashes inside another
// application's accessibility provider so ends only the child.

#include <cstdint>
#include <optional>
#include <string>

#include "worker/editable_input_snapshot.h"

namespace mirelle {

enum class SnapshotWorkerResult {
  snapshot_read = 0,   // the block held a snapshot
  no_input = 1,        // the worker found no usable input element (snapshot at defaults)
  timed_out = 2,       // killed at the budget (exit code 1460)
  failed = 3,          // did not start, crashed, bad exit code or bad block
};

// switch_name is one of the worker switches ("--clipboard-baseline-worker",
// "--clipboard-verification-worker", "--correction-snapshot-worker", or a
// "--correction-snapshot-worker-test-..." mode); flag is passed on as " 1" or
// " 0". The snapshot is reset first. exit_code (optional) holds the worker's
// exit code when it ended on its own within the budget, and stays empty when
// it never started or was killed: a worker that exited 0 is never confused
// with one that did not run.
SnapshotWorkerResult run_isolated_snapshot_worker(const wchar_t* switch_name, bool flag,
                                                  std::uint32_t budget_ms,
                                                  EditableInputSnapshot& snapshot,
                                                  std::optional<std::uint32_t>* exit_code = nullptr);

// "Local\VelmoraCorrectionSnapshot-{GUID}", or the fallback with process id,
// tick count and a process-wide counter when no GUID can be made.
std::wstring make_snapshot_mapping_name();

}  // namespace mirelle
