/*
 * Tests where overlay windows are put and how that placement is kept up to date. A monitor's work
 * area, a margin and a logical size are turned into a physical frame, which is stored under the
 * window's label with a revision and applied later by work on the main thread. Since that work
 * runs after the call, it has to find out whether its placement is still the current one. The
 * registry is shared by the whole process, so the fixture clears its label before and after each
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/core_test_support.h"
#include "windows/overlay_placement.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;
using windows::MonitorArea;
using windows::OverlayPlacement;
using windows::OverlayPlacementRegistry;
using windows::PhysicalFrame;

constexpr char kLabel[] = "recorder";

// The work area is in physical pixels; the scale is applied only to the margin and the window
// size.
MonitorArea area(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, double scale) {
  return {{x, y, width, height}, scale};
}

struct PlacementCase {
  const char* name;
  MonitorArea monitor;
  double margin;
  double width;
  double height;
  PhysicalFrame expected;
};

// At scale 1.5 the width is 377 x 1.5 = 565.5, rounded to 566, and the height is 369. The left
// edge is (1920 - 566) / 2 = 677, and the top is 1040 + 48 - 369 = 719, the margin being scaled
// too. On the second monitor the left edge is 1920 + (2560 - 754) / 2 = 2823. A positive margin
// moves the window down past the work area and a negative one lifts it: 1040 - 20 - 246 = 774.
TEST(OverlayPlacement, PutsTheWindowAtTheBottomCentre_AsTheMarginAndScaleSay) {
  const PlacementCase cases[] = {
      // 771.5 rounds away from zero; the bottom edge lies 32 px below the work area.
      {"scale 1", area(0, 0, 1920, 1040, 1.0), 32, 377, 246, {772, 826, 377, 246}},
      {"scale 1.5", area(0, 0, 1920, 1040, 1.5), 32, 377, 246, {677, 719, 566, 369}},
      // Larger than the work area: its size, at its left edge, the top edge at the top of its range.
      {"oversize", area(100, 50, 800, 600, 1.0), 32, 2000, 2000, {100, 82, 800, 600}},
      {"margin -20", area(0, 0, 1920, 1040, 1.0), -20, 377, 246, {772, 774, 377, 246}},
      {"second monitor", area(1920, 0, 2560, 1400, 2.0), 32, 377, 246, {2823, 972, 754, 492}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto placed = windows::compute_overlay_placement(windows::bottom_centre_placement(entry.monitor, entry.margin),
                                                     entry.width, entry.height);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    EXPECT_EQ(placed.value().frame, entry.expected) << windows::frame_text(placed.value().frame);
    // The logical width stays as requested even where the frame was cut down, as in the oversize
    // row with 2000 against 800. The request is thus not lost in a small work area.
    EXPECT_EQ(placed.value().logical_width, entry.width);
  }
}

// A zero, negative or NaN scale, an empty work area, or a size or margin that is not finite must
// end in an error, because no usable integer frame can be computed from them.
TEST(OverlayPlacement, RefusesMonitorsAndSizesThatCannotBePlaced) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    MonitorArea monitor;
    double margin;
    double width;
  } cases[] = {
      {"scale 0", area(0, 0, 1920, 1040, 0), 32, 377},
      {"negative scale", area(0, 0, 1920, 1040, -1), 32, 377},
      {"NaN scale", area(0, 0, 1920, 1040, nan), 32, 377},
      {"zero-width work area", area(0, 0, 0, 1040, 1), 32, 377},
      {"zero width", area(0, 0, 1920, 1040, 1), 32, 0},
      {"infinite width", area(0, 0, 1920, 1040, 1), 32, inf},
      {"NaN margin", area(0, 0, 1920, 1040, 1), nan, 377},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Building the placement does not validate anything; the refusal comes from
    // compute_overlay_placement. The margin is set afterwards, so the NaN reaches that check
    // directly.
    auto placement = windows::bottom_centre_placement(entry.monitor, 32);
    placement.margin = entry.margin;
    auto placed = windows::compute_overlay_placement(placement, entry.width, 246);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message, "浮窗显示器或尺寸无效。");
  }
}

class PlacementRegistry : public ::testing::Test {
 protected:
  // Forgetting first guards against an entry left in the shared registry. Draining the queue
  // matters as well, since some tests compare the number of tasks that run_pending reports.
  PlacementRegistry() {
    windows::forget_overlay_placement(kLabel);
    EXPECT_TRUE(core.shell.create_window(windows::window_description(kLabel)).has_value());
    core.shell.run_pending();
  }
  ~PlacementRegistry() override { windows::forget_overlay_placement(kLabel); }

  // Placements use the margin of 32 and go through the real computation, so calling value()
  // requires a valid monitor and size.
  OverlayPlacement placed(const MonitorArea& monitor, double width = 377, double height = 246) {
    return windows::compute_overlay_placement(windows::bottom_centre_placement(monitor, 32), width, height).value();
  }
  PhysicalFrame frame() { return core.shell.native_frame(kLabel).value(); }

  core_test::LogCapture log;
  core_test::CoreApp core;
};

// Both queued tasks run, hence the count of 2, but the first finds that its revision has been
// overtaken and leaves the window alone. One native call is therefore enough, and the window never
// jumps through the outdated frame.
TEST_F(PlacementRegistry, AppliesOnlyTheNewestOfTwoPlacementsQueuedBeforeTheMainThreadRuns) {
  const auto first = placed(area(0, 0, 1920, 1040, 1.0));
  const auto second = placed(area(0, 0, 1920, 1040, 1.5));
  ASSERT_TRUE(windows::register_overlay_placement(core.shell, kLabel, first).has_value());
  ASSERT_TRUE(windows::register_overlay_placement(core.shell, kLabel, second).has_value());
  EXPECT_EQ(core.shell.run_pending(), 2);
  EXPECT_EQ(frame(), second.frame);
  EXPECT_EQ(core.shell.calls("set_native_frame"), 1);
  const auto entry = OverlayPlacementRegistry::instance().entry(kLabel);
  ASSERT_TRUE(entry);
  EXPECT_EQ(log.count("[window][overlay] label=recorder revision=" + std::to_string(entry->revision) +
                      " units=physical targetScale=1.5 previousDpi="),
            1);
}

// Forgetting does not take the task out of the queue. The task finds no entry for its label when
// it runs and does nothing, so a forgotten window is not moved afterwards.
TEST_F(PlacementRegistry, AForgottenPlacementIsNotAppliedByItsQueuedWork) {
  const PhysicalFrame before = frame();
  ASSERT_TRUE(windows::register_overlay_placement(core.shell, kLabel, placed(area(0, 0, 1920, 1040, 1.0))).has_value());
  windows::forget_overlay_placement(kLabel);
  core.shell.run_pending();
  EXPECT_EQ(frame(), before);
  EXPECT_EQ(core.shell.calls("set_native_frame"), 0);
}

// The shell is told to hold the window at 400 x 300 whatever is asked for. The position is still
// accepted, so the log shows the same x and y with another size. After the second attempt the
// mismatch is logged and not retried.
TEST_F(PlacementRegistry, AWindowThatKeepsAnotherSizeIsTriedTwiceThenLogged) {
  core.shell.keep_window_size(kLabel, shell::PhysicalSize{400, 300});
  const auto placement = placed(area(0, 0, 1920, 1040, 1.0));
  ASSERT_TRUE(windows::register_overlay_placement(core.shell, kLabel, placement).has_value());
  core.shell.run_pending();
  EXPECT_EQ(core.shell.calls("set_native_frame"), 2);
  EXPECT_TRUE(log.has("physical placement failed: requested=PhysicalFrame { x: 772, y: 826, width: 377, height: 246 }"
                      " applied=PhysicalFrame { x: 772, y: 826, width: 400, height: 300 }"));
  // The entry keeps the frame that was asked for.
  EXPECT_EQ(OverlayPlacementRegistry::instance().entry(kLabel)->placement.frame, placement.frame);
}

// The entry is stored before the task is posted, so a refused post reports its error but does not
// take the new placement back.
TEST_F(PlacementRegistry, ARefusedPostIsReturned_AndTheEntryStays) {
  core.shell.set_main_queue(shell::MainQueueMode::refuse);
  auto registered = windows::register_overlay_placement(core.shell, kLabel, placed(area(0, 0, 1920, 1040, 1.0)));
  EXPECT_FALSE(registered.has_value());
  EXPECT_TRUE(OverlayPlacementRegistry::instance().entry(kLabel));
}

// The generation tells whether the display setup is still the one the caller looked at. Neither
// the same monitor nor a generation off by one may change the entry: the revision stays as it was
// and the queue stays empty. Only the call with both a different monitor and the current
// generation moves the window, with its logical 377 x 246 recomputed for scale 2.
TEST_F(PlacementRegistry, FollowsTheCursorOnlyToAnotherMonitor_WithACurrentGeneration) {
  const auto generation = windows::overlay_display_generation().load();
  const MonitorArea primary = area(0, 0, 1920, 1040, 1.0);
  const MonitorArea other = area(1920, 0, 2560, 1400, 2.0);
  // No entry: nothing stored, nothing posted.
  ASSERT_TRUE(windows::follow_cursor_monitor(core.shell, kLabel, generation, other).has_value());
  EXPECT_FALSE(OverlayPlacementRegistry::instance().entry(kLabel));

  ASSERT_TRUE(windows::register_overlay_placement(core.shell, kLabel, placed(primary)).has_value());
  core.shell.run_pending();
  const auto revision = OverlayPlacementRegistry::instance().entry(kLabel)->revision;
  ASSERT_TRUE(windows::follow_cursor_monitor(core.shell, kLabel, generation, primary).has_value());
  ASSERT_TRUE(windows::follow_cursor_monitor(core.shell, kLabel, generation + 1, other).has_value());
  EXPECT_EQ(OverlayPlacementRegistry::instance().entry(kLabel)->revision, revision);
  EXPECT_EQ(core.shell.run_pending(), 0);

  ASSERT_TRUE(windows::follow_cursor_monitor(core.shell, kLabel, generation, other).has_value());
  core.shell.run_pending();
  EXPECT_EQ(frame(), (PhysicalFrame{2823, 972, 754, 492}));
}

// The snapshot is the placement the caller saw before it chose a monitor. If it no longer equals
// the stored one, the caller's choice is out of date and only the size is taken over.
TEST_F(PlacementRegistry, ResizesOnTheStoredMonitor_AndLeavesAForgottenWindowAlone) {
  const MonitorArea primary = area(0, 0, 1920, 1040, 1.0);
  const MonitorArea other = area(1920, 0, 2560, 1400, 2.0);
  // Never placed, no snapshot: placed freshly with margin 32 on the given monitor.
  ASSERT_TRUE(windows::resize_overlay_placement(core.shell, kLabel, std::nullopt, primary, 377, 286).has_value());
  core.shell.run_pending();
  EXPECT_EQ(frame(), (PhysicalFrame{772, 786, 377, 286}));

  // The stored monitor changed since the caller's snapshot: the stored one wins.
  auto snapshot = OverlayPlacementRegistry::instance().entry(kLabel)->placement;
  // Changing the scale to 3 makes the snapshot differ from the stored placement. The window
  // therefore stays on the primary monitor although the other one is passed, and only its height
  // changes, with the top at 1040 + 32 - 246 = 826.
  snapshot.scale_factor = 3.0;
  ASSERT_TRUE(windows::resize_overlay_placement(core.shell, kLabel, snapshot, other, 377, 246).has_value());
  core.shell.run_pending();
  EXPECT_EQ(frame(), (PhysicalFrame{772, 826, 377, 246}));

  // Snapshot current and another monitor given: moved there.
  snapshot = OverlayPlacementRegistry::instance().entry(kLabel)->placement;
  ASSERT_TRUE(windows::resize_overlay_placement(core.shell, kLabel, snapshot, other, 377, 246).has_value());
  core.shell.run_pending();
  EXPECT_EQ(frame(), (PhysicalFrame{2823, 972, 754, 492}));

  windows::forget_overlay_placement(kLabel);
  // A snapshot without an entry means that the window was placed once and then forgotten, unlike
  // the nullopt call at the start, which creates an entry. Placing it here would bring back a
  // placement that was meant to be gone.
  ASSERT_TRUE(windows::resize_overlay_placement(core.shell, kLabel, snapshot, primary, 532, 246).has_value());
  EXPECT_FALSE(OverlayPlacementRegistry::instance().entry(kLabel));
  EXPECT_EQ(core.shell.run_pending(), 0);
}

}  // namespace
