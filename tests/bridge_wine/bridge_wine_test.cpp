// The bridge against the real Windows programs under Wine: the Win32 host,
// and travik.exe supervised by NativeHelper with keys injected on the
// desktop. Run by the mingw test tree (which has the programs and a Wine
// prefix), with the programs' paths in the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../native_helper/helper_fixture.h"
#include "native_helper/event_loop.h"
#include "hotkeys/hotkeys.h"
#include "platform/win32_host.h"

namespace velmora::native_helper::testing {
namespace {

using namespace std::chrono_literals;

std::string program(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? std::string() : std::string(value);
}

TEST(Win32HostUnderWine, NamedEventsAndTheForegroundWindow) {
  const std::string host_program = program("VELMORA_WIN32_HOST_EXE");
  ASSERT_FALSE(host_program.empty());
  platform::WineStarter starter(platform::WineSettings{});
  platform::Win32Host host(starter, host_program);
  const std::string name = "Local\\VelmoraPaste-test-event";
  ASSERT_TRUE(host.create_event(name).has_value());
  EXPECT_TRUE(host.set_event(name).has_value());
  host.close_event(name);
  EXPECT_FALSE(host.set_event(name).has_value());
  EXPECT_TRUE(host.foreground_window().has_value());
  EXPECT_FALSE(host.image_path(0).has_value());
}

class RealTravikTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    const std::string travik = program("VELMORA_TRAVIK_EXE");
    ASSERT_FALSE(travik.empty());
    std::filesystem::create_symlink(travik, dir_ / "travik.exe");
    limits_.stop_grace = 5s;
  }
  NativeHelper& make_wine_helper() {
    helper_ = std::make_shared<NativeHelper>(recording_neighbours(recorder_, dir_), wine_, limits_);
    return *helper_;
  }
  void press_right_alt() { press({"165d", "165u"}); }  // VK_RMENU
  void press(std::vector<std::string> keys) {
    platform::ChildCommand command;
    command.program = program("VELMORA_KEY_PRESS_EXE");
    command.arguments = std::move(keys);
    command.input = command.output = command.error = platform::StreamSetup::null;
    auto started = wine_.start(command);
    ASSERT_TRUE(started.has_value());
    auto code = started.value()->wait_exit();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code.value(), 0);
  }
  platform::WineStarter wine_{platform::WineSettings{}};
};

TEST_F(RealTravikTest, AnInjectedPressReachesThePageOnlyThroughTheLoginGate) {
  recorder_.onboarding = true;
  auto& helper = make_wine_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }, 30s));
  ASSERT_TRUE(helper.helper_ready.load());
  // The bindings were sent at the ready line; let travik publish them.
  // travik publishes the list from its input thread; on a loaded machine
  // that can take a while after the ready line.
  std::this_thread::sleep_for(1500ms);

  press_right_alt();
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("hotkeys:pressed") >= 1 && !recorder_.triggers.empty(); }, 10s));
  recorder_.locked([&] {
    EXPECT_EQ(recorder_.triggers.back().mode, HotkeyMode::dictate);
    recorder_.onboarding = false;
  });

  // Signed out, no onboarding: the page hears nothing, dictation control
  // still gets the trigger (to ask for a sign-in).
  press_right_alt();
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.triggers.size() >= 2; }, 10s));
  std::this_thread::sleep_for(200ms);
  recorder_.locked([&] {
    EXPECT_EQ(recorder_.count_events("hotkeys:pressed"), 1);
    EXPECT_EQ(recorder_.count_events("hotkeys:released"), 1);
  });
}

TEST_F(RealTravikTest, ASavedRightOptionShortcutFires) {
  store::DictationSettings next;
  next.polish_hotkeys = {"RightOption+Space"};
  next.ask_hotkeys = {"MouseX2"};  // off "RightAlt+Space": the conflict check covers all modes
  auto saved = hotkeys::register_mode_shortcuts(next, store::DictationSettings{});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  recorder_.dictate = saved.value().polish_hotkeys;
  EXPECT_EQ(recorder_.dictate, (std::vector<std::string>{"RightOption+Space"}));
  recorder_.onboarding = true;
  auto& helper = make_wine_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }, 30s));
  // travik publishes the list from its input thread; on a loaded machine
  // that can take a while after the ready line.
  std::this_thread::sleep_for(1500ms);
  press({"165d", "32d", "32u", "165u"});  // RightAlt, Space
  ASSERT_TRUE(recorder_.wait_for([&] { return !recorder_.triggers.empty(); }, 10s));
  EXPECT_EQ(recorder_.triggers.front().mode, HotkeyMode::dictate);
}

}  // namespace
}  // namespace velmora::native_helper::testing
