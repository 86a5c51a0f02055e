#pragma once

// Qt, in a session without $XDG_RUNTIME_DIR (CI's has none; scripts/test gives
// its run one), makes
// "$TMPDIR/runtime-<user>" and leaves it there. A Qt test program started
// without one gets a runtime folder of its own, removed when the returned
// folder goes: declared before the application, it outlives it.

#include <stdlib.h>

#include <cstdlib>
#include <optional>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

inline std::optional<TempDir> own_runtime_dir_unless_set() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  if (set != nullptr && set[0] != '\0') return std::nullopt;
  std::optional<TempDir> folder(std::in_place, "runtime");
  ::setenv("XDG_RUNTIME_DIR", folder->path().c_str(), 1);
  return folder;
}

}  // namespace velmora::testing
