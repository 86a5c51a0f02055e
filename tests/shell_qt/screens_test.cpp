// The Qt backend on two screens of different scale (Qt's offscreen platform
// with a screens file, tests/shell_qt/screens.json): monitors and overlay
// frames are in device pixels, each screen's scale counted from its origin.

#include <gtest/gtest.h>

#include "shell/qt/qt_shell.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"
#include "tests/support/runtime_dir.h"

namespace {

using namespace velmora;

// Qt keeps using argc and argv for as long as the application object lives, so they have static
// storage instead of being locals of a test.
int g_argc = 1;
char g_name[] = "shell_qt_screens_tests";
char* g_argv[] = {g_name, nullptr};
// Borrowed from the owner in main, set before the tests run. The tests share one shell, so a
// window made in one test is still there in the next.
shell::Shell* g_shell = nullptr;

TEST(QtScreens, ReportsEachScreenInDevicePixels_FromItsOrigin) {
  auto monitors = g_shell->monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors.value().size(), 2u);
  const auto& a = monitors.value()[0];
  const auto& b = monitors.value()[1];
  EXPECT_TRUE(a.primary);
  EXPECT_EQ(a.size, (shell::PhysicalSize{1920, 1080}));
  // The second screen starts where the first one's 1920 device pixels end; its own 1.5 scale does
  // not stretch that origin.
  EXPECT_EQ(b.position, (shell::PhysicalPosition{1920, 0}));
  EXPECT_EQ(b.size, (shell::PhysicalSize{3840, 2160}));
  EXPECT_EQ(b.scale_factor, 1.5);
}

TEST(QtScreens, PlacesAnOverlayOnTheScaledScreen_AtTheComputedFrame) {
  ASSERT_TRUE(g_shell->create_window(windows::window_description("recorder")).has_value());
  auto monitors = g_shell->monitors().value();
  const auto on_b = windows::compute_overlay_placement(
      windows::bottom_centre_placement(windows::monitor_area(monitors[1]), 32), 377, 246);
  ASSERT_TRUE(on_b.has_value());
  auto applied = windows::apply_physical_frame(*g_shell, "recorder", on_b.value().frame);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied.value(), on_b.value().frame) << windows::frame_text(applied.value());
  // 377 * 1.5 = 565.5, so the half pixel must not be truncated.
  EXPECT_EQ(applied.value().width, 566);
  // 96 * 1.5 = 144.
  EXPECT_EQ(g_shell->window_dpi("recorder").value(), 144u);

  // The same window now goes back to the unscaled screen, so its DPI has to follow the move and
  // not stay at 144.
  const auto on_a = windows::compute_overlay_placement(
      windows::bottom_centre_placement(windows::monitor_area(monitors[0]), 32), 377, 246);
  applied = windows::apply_physical_frame(*g_shell, "recorder", on_a.value().frame);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied.value(), on_a.value().frame);
  EXPECT_EQ(g_shell->window_dpi("recorder").value(), 96u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Declared before the shell, so it is destroyed after it.
  const auto runtime = velmora::testing::own_runtime_dir_unless_set();
  shell::QtShellOptions options;
  options.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
  options.assets = shell::velmora_assets();
  auto shell = shell::make_qt_shell(g_argc, g_argv, options);
  g_shell = shell.get();
  int result = RUN_ALL_TESTS();
  // Cleared while the shell still exists; the owner destroys it when main returns.
  g_shell = nullptr;
  return result;
}
