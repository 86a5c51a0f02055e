#pragma once

// The figure a benchmark reports for a set of timed rounds: the middle one
// (the upper middle of an even count), which a round held up by the shared
// machine does not move.

#include <algorithm>
#include <vector>

namespace velmora::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace velmora::bench
