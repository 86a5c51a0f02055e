/*
 * Drops two capabilities from the calling thread's effective set through raw system calls and puts
 * the old set back on destruction. Construction and destruction must therefore happen on the same
 * thread.
 */
#include "tests/support/file_rights.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::test_support {
namespace {

// glibc offers no wrapper for these calls (libcap would, for one use).
bool read_caps(__user_cap_data_struct (&data)[2]) {
  // Process id 0 means the calling thread. Version 3 splits the capabilities over two structures
  // of 32 bits each, hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool write_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr unsigned override_bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutFileRightOverride::WithoutFileRightOverride() {
  __user_cap_data_struct data[2]{};
  if (!read_caps(data)) {
    ADD_FAILURE() << "capget failed";
    return;
  }
  effective_before_ = data[0].effective;
  if ((data[0].effective & override_bits) == 0) return;  // an ordinary user already
  // Only the effective bits go. The permitted set keeps them, which is what allows the destructor
  // to raise them again.
  data[0].effective &= ~override_bits;
  if (!write_caps(data)) {
    ADD_FAILURE() << "capset could not drop the file-permission override";
    return;
  }
  changed_ = true;
}

WithoutFileRightOverride::~WithoutFileRightOverride() {
  if (!changed_) return;
  // Read afresh so that only the effective set is written back and the others stay as they are
  // now.
  __user_cap_data_struct data[2]{};
  if (!read_caps(data)) return;
  data[0].effective = effective_before_;
  if (!write_caps(data)) ADD_FAILURE() << "capset could not restore the capabilities";
}

}  // namespace velmora::test_support
