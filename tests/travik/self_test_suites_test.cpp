// The built-in suites run natively too: a fault in the hook logic shows up
// here with a debugger at hand, not only as an exit code under Wine.

#include <gtest/gtest.h>

#include "tests/travik/travik_fixture.h"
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

}  // namespace
}  // namespace travik
