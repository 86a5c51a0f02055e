// The built-in suites run natively too: a fault in the hook logic shows up
// here with a debugger at hand, not only as an exit code under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/travik/travik_fixture.h"
#include "travik/latest_request_slot.h"
#include "travik/self_tests.h"

namespace travik {
namespace {

TEST(SelfTestSuites, HotkeyRoutingPasses_AndRestoresTheSystemFunctions) {
  testing::TravikCore core;
  std::string reason;
  EXPECT_TRUE(run_hotkey_routing_self_test(core.hooks, core.queue, reason)) << reason;
  // The fakes are gone again: an injection reaches the quiet system.
  const InjectedKey key{};
  core.hooks.system().send_input(std::span<const InjectedKey>(&key, 1));
  EXPECT_EQ(core.system.injections.size(), 1u);
  EXPECT_TRUE(core.output.peek().empty()) << "the captured output must not leak";
}

TEST(SelfTestSuites, MouseHotkeysPasses) {
  testing::TravikCore core;
  std::string reason;
  EXPECT_TRUE(run_mouse_hotkeys_self_test(core.hooks, core.dispatcher, core.queue, reason)) << reason;
  EXPECT_TRUE(core.output.peek().empty());
}

TEST(SelfTestSuites, HookBoundaryPasses) {
  testing::TravikCore core;
  core.system.now = 5;
  EXPECT_EQ(run_hook_boundary_self_test(core.hooks), 0);
  EXPECT_EQ(core.system.notices, 1) << "the exception probe writes its notice once";
}

TEST(SelfTestSuites, CorrectionTrackingPasses_AndEmptiesTheReason) {
  std::string reason = "left over";
  EXPECT_TRUE(run_correction_tracking_self_test(reason)) << reason;
  EXPECT_EQ(reason, "");
}

TEST(SnapshotWindow, ReachesPastTheInsertion_FromUpTo256UnitsBefore) {
  struct Case {
    std::int32_t fallback, position, length;
    SnapshotWindow expected;
  };
  const Case cases[] = {
      {4000, 4500, 1400, {4244, 6008, 256}},
      // Near the field start the window cannot begin before 0.
      {0, 100, 10, {0, 4618, 100}},
      // An empty or unknown length still reaches one unit, so 4609.
      {0, 300, 0, {44, 4609, 256}},
      // Without a position the fallback start holds, clamped at 0, and the
      // offset says "unknown".
      {120, -1, 5, {120, 4613, -1}},
      {-7, -1, 5, {0, 4613, -1}},
  };
  for (const Case& c : cases) {
    const SnapshotWindow window = compute_snapshot_window(c.fallback, c.position, c.length);
    EXPECT_EQ(window.start, c.expected.start) << c.position;
    EXPECT_EQ(window.length, c.expected.length) << c.position;
    EXPECT_EQ(window.insertion_offset, c.expected.insertion_offset) << c.position;
  }
}

TEST(OldClipboardOverSelection, RequiresTheSelectionInsideTheText_AndTheRestUnchanged) {
  struct Case {
    std::u16string_view before;
    std::int32_t start, length;
    std::u16string_view after;
    bool expected;
  };
  const Case cases[] = {
      {u"abcd", 4, 0, u"abcdold", true},   // at the very end
      {u"abcd", 0, 4, u"old", true},       // the whole text selected
      {u"abcd", 3, 2, u"abcold", false},   // selection past the end
      {u"abcd", 5, 0, u"abcdold", false},  // start past the end
      {u"abcd", 1, 1, u"aoldcx", false},   // the text after the selection changed
      {u"abcd", 1, 1, u"xoldcd", false},   // the text before it changed
      {u"abcd", 1, -1, u"aoldbcd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shows_old_clipboard_over_selection(c.before, c.start, c.length, c.after, u"old", u"new"), c.expected)
        << c.start << " " << c.length;
  }
}

// Submitters race with the worker's last take: a value submitted just as the
// worker finds the slot empty is either taken by it or starts a new worker,
// never left waiting with no worker.
TEST(LatestRequestSlot, UnderConcurrentSubmits_NoValueIsLeftWithoutAWorker) {
  LatestRequestSlot<int> slot;
  std::atomic<int> served{0};
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  auto serve = [&] {
    while (take_latest_request(slot)) served.fetch_add(1);
  };
  std::vector<std::thread> submitters;
  std::atomic<int> next{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (submit_latest_request(slot, next.fetch_add(1) + 1)) {
          std::lock_guard<std::mutex> lock(workers_mutex);
          workers.emplace_back(serve);
        }
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  // Join until no worker is left: a worker is only started by a submit.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(workers_mutex);
      batch.swap(workers);
    }
    if (batch.empty()) break;
    for (std::thread& worker : batch) worker.join();
  }
  EXPECT_FALSE(slot.busy);
  EXPECT_FALSE(slot.pending.has_value()) << "a submitted value was left unserved";
  EXPECT_GT(served.load(), 0);
}

}  // namespace
}  // namespace travik
