/*
 * Checks a registry that keeps one shared object per type and finds it by type or by the name the
 * type declares in kStateName. An object has to be managed before state() is called; try_state
 * answers null instead. Breaking a rule ends the process, so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace {

using velmora::state::StateRegistry;

struct Counter {
  static constexpr std::string_view kStateName = "velmora_lib::test::Counter";
  int value = 0;
};

// A distinct type with Counter's name. It is never registered: looking it up is enough to reveal
// the clash.
struct Impostor {
  static constexpr std::string_view kStateName = "velmora_lib::test::Counter";
};

TEST(StateRegistry, HandsOutTheRegisteredObject_AndNothingForAnUnregisteredType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<Counter>(), nullptr);
  EXPECT_FALSE(registry.contains("velmora_lib::test::Counter"));

  auto& held = registry.manage(std::make_shared<Counter>());
  held.value = 7;
  EXPECT_EQ(registry.state<Counter>().value, 7);
  EXPECT_EQ(registry.try_state<Counter>(), &held);
  EXPECT_TRUE(registry.contains("velmora_lib::test::Counter"));
}

TEST(StateRegistryDeath, StopsTheProcess_WhenATypeIsRegisteredTwice) {
  // The block runs in a child process, so its exit with code 101 does not end the test run. The
  // last argument is a pattern matched against the child's error output.
  EXPECT_EXIT(
      {
        StateRegistry registry;
        registry.manage(std::make_shared<Counter>());
        registry.manage(std::make_shared<Counter>());
      },
      testing::ExitedWithCode(101), "velmora_lib::test::Counter");
}

TEST(StateRegistryDeath, StopsTheProcess_WhenAStateIsAskedForBeforeItIsRegistered) {
  EXPECT_EXIT(
      {
        StateRegistry registry;
        (void)registry.state<velmora::state::AppState>();
      },
      testing::ExitedWithCode(101), "state\\(\\) called before manage\\(\\) for velmora_lib::state::AppState");
}

TEST(StateRegistryDeath, StopsTheProcess_WhenTwoTypesClaimOneName) {
  EXPECT_EXIT(
      {
        StateRegistry registry;
        registry.manage(std::make_shared<Counter>());
        (void)registry.try_state<Impostor>();
      },
      testing::ExitedWithCode(101), "claimed by two types");
}

}  // namespace
