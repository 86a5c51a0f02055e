// The correction filter's worst case and one evaluation of a long field
// window, natively. Prints "name value unit" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/median.h"
#include "travik/edit_comparison.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmora::bench::median;

}  // namespace

int main() {
  // Two 1,000-unit texts with nothing in common: no common prefix or suffix
  // to strip, the whole quadratic step runs.
  const std::u16string reference(1000, u'a');
  const std::u16string edited(1000, u'b');
  std::vector<double> acceptance_ms;
  for (int run = 0; run < 200; ++run) {
    const auto start = Clock::now();
    travik::AcceptanceVerdict verdict;
    travik::check_edit_acceptance(reference, edited, u"a", &verdict);
    acceptance_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("check_edit_acceptance_worst_median %.3f ms\n", median(acceptance_ms));
  std::printf("check_edit_acceptance_worst_max %.3f ms\n", *std::max_element(acceptance_ms.begin(), acceptance_ms.end()));

  // A 6,008-unit window of a long field: 256 units before, the 1,400-unit
  // insertion with one unit changed and one added, then the rest.
  const std::u16string prefix(256, u'p'), inserted(1400, u'g'), rest(4500, u's');
  const std::u16string window = (prefix + inserted + rest).substr(0, 6008);
  std::u16string grown = inserted + u"x";
  grown[700] = u'h';
  const std::u16string window2 = (prefix + grown + rest).substr(0, 6008);
  std::vector<double> evaluate_us;
  for (int run = 0; run < 200; ++run) {
    travik::EditTracker tracker;
    bool found = false;
    travik::arm_edit_tracker(tracker, window, inserted, 1656, 0, 0, found);
    const auto start = Clock::now();
    travik::evaluate_edit(tracker, window2, 100);
    evaluate_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("evaluate_edit_long_window_median %.1f us\n", median(evaluate_us));
  return 0;
}
