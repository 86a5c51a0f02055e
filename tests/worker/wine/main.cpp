// The Wine tests' entry. The isolated snapshot worker always starts the
// caller's own executable, so this program answers the worker switches too.
#include <gtest/gtest.h>

#include "worker/entry.h"

int wmain(int argc, wchar_t** argv) {
  if (mirelle::is_snapshot_worker_switch(argc, argv)) return mirelle::run_snapshot_worker(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
