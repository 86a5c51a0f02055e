#pragma once

// The largest single request to operator new made on this thread while a
// watch is open: how much of a recording the code under test holds at once.
// The recordings tests replace the global operator new for it.

#include <cstddef>

namespace velmora::recordings_test {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;
  std::size_t bytes() const { return largest_; }

 private:
  std::size_t largest_ = 0;
  std::size_t* outer_ = nullptr;
};

}  // namespace velmora::recordings_test
