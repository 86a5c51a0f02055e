#pragma once

// While one of these lives, every create-only move in this process finds the
// no-replace rename refused (EINVAL), as on exFAT, FAT and many network
// mounts, so the exclusive-create fallback runs on the tests' own file
// system. refusals() shows the fallback was really taken.

#include <atomic>
#include <cerrno>

#include "common/atomic_file.h"

namespace velmora::test_support {

class RefusedNoReplaceRename {
 public:
  RefusedNoReplaceRename() : previous_(atomic_file::exchange_no_replace_rename(&refuse)) { refusals_ = 0; }
  ~RefusedNoReplaceRename() { atomic_file::exchange_no_replace_rename(previous_); }
  RefusedNoReplaceRename(const RefusedNoReplaceRename&) = delete;
  RefusedNoReplaceRename& operator=(const RefusedNoReplaceRename&) = delete;

  int refusals() const { return refusals_.load(); }

 private:
  static int refuse(const char*, const char*) {
    ++refusals_;
    errno = EINVAL;
    return -1;
  }

  static inline std::atomic<int> refusals_{0};
  atomic_file::NoReplaceRename previous_;
};

}  // namespace velmora::test_support
