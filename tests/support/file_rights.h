#pragma once

// Lets a test see a file's mode bits even when the tests run as root: while
// an object lives, the calling thread holds no capability that overrides
// file permission checks (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so a file
// without read rights cannot be opened, as for any user. Capabilities belong
// to the thread, so the code under test must run on it. Undone at the end.

namespace velmora::test_support {

class WithoutFileRightOverride {
 public:
  WithoutFileRightOverride();
  ~WithoutFileRightOverride();
  WithoutFileRightOverride(const WithoutFileRightOverride&) = delete;
  WithoutFileRightOverride& operator=(const WithoutFileRightOverride&) = delete;

 private:
  unsigned effective_before_ = 0;  // the low 32 capabilities' effective bits
  bool changed_ = false;
};

}  // namespace velmora::test_support
