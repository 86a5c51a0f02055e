// The bridge against the real Windows programs under Wine: the Win32 host,
// and travik.exe supervised by NativeHelper with keys injected on the
// desktop. Run by the mingw test tree (which has the programs and a Wine
// prefix), with the programs' paths in the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../native_helper/helper_fixture.h"
#include "native_helper/event_loop.h"
#include "hotkeys/hotkeys.h"
#include "real_insertion.h"
#include "tests/support/temp_dir.h"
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

class Win32HostPaths : public velmora::testing::TempDirTest {};

// A program file deeper than MAX_PATH: the host grows its buffer until the
// whole path fits.
TEST_F(Win32HostPaths, AnImagePathLongerThan260UnitsComesBackWhole) {
  const std::string host_program = program("VELMORA_WIN32_HOST_EXE");
  const std::string target_program = program("VELMORA_WORKER_TARGET_EXE");
  ASSERT_FALSE(host_program.empty() || target_program.empty());
  std::filesystem::path folder = dir_;
  for (int level = 0; level < 4; ++level) folder /= std::string(70, static_cast<char>('a' + level)) + "-ü";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "worker_test_target.exe";
  std::filesystem::copy_file(target_program, copy);
  std::string windows_path = "Z:" + copy.string();
  for (char& c : windows_path) c = c == '/' ? '\\' : c;
  ASSERT_GT(windows_path.size(), 300u);

  platform::WineStarter wine(platform::WineSettings{});
  platform::Win32Host host(wine, host_program);
  platform::ChildCommand command;
  command.program = copy.string();
  command.arguments = {"target", "at-once"};
  command.error = platform::StreamSetup::null;
  auto target = wine.start(command);
  ASSERT_TRUE(target.has_value()) << target.error().message;
  platform::OwnedFd input = target.value()->take_input();
  std::optional<platform::ForegroundWindow> front;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto current = host.foreground_window();
    if (current.has_value() && current.value().has_value()) {
      auto path = host.image_path(current.value()->process_id);
      if (path.has_value() && path.value().find("worker_test_target.exe") != std::string::npos) {
        front = current.value();
        EXPECT_EQ(path.value(), windows_path);
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(front.has_value()) << "the target never came to the front";
  input.reset();
  EXPECT_TRUE(target.value()->wait_exit().has_value());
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
  // The fixture's starter runs the programs through Wine.
  NativeHelper& make_wine_helper() { return make_helper(); }
  void press_right_alt() { press({"165d", "165u"}); }  // VK_RMENU
  // travik says it has published the bindings sent at its ready line with a
  // reset line, which reaches the pages as "hotkeys:reset".
  bool wait_for_published_bindings() {
    return recorder_.wait_for(
        [&] {
          for (const auto& [event, payload] : recorder_.events) {
            if (event == "hotkeys:reset" && payload == "\"shortcuts-updated\"") return true;
          }
          return false;
        },
        30s);
  }
  void press(std::vector<std::string> keys) {
    platform::ChildCommand command;
    command.program = program("VELMORA_KEY_PRESS_EXE");
    command.arguments = std::move(keys);
    command.input = command.output = command.error = platform::StreamSetup::null;
    auto started = starter_.start(command);
    ASSERT_TRUE(started.has_value());
    auto code = started.value()->wait_exit();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code.value(), 0);
  }
};

TEST_F(RealTravikTest, AnInjectedPressReachesThePageOnlyThroughTheLoginGate) {
  recorder_.onboarding = true;
  auto& helper = make_wine_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }, 30s));
  ASSERT_TRUE(helper.helper_ready.load());
  // The bindings were sent at the ready line; travik publishes them from its
  // input thread, which on a loaded machine can take a while.
  ASSERT_TRUE(wait_for_published_bindings());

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
  records::DictationSettings next;
  next.polish_hotkeys = {"RightOption+Space"};
  next.ask_hotkeys = {"MouseX2"};  // off "RightAlt+Space": the conflict check covers all modes
  auto saved = hotkeys::register_mode_shortcuts(next, records::DictationSettings{});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  recorder_.dictate = saved.value().polish_hotkeys;
  EXPECT_EQ(recorder_.dictate, (std::vector<std::string>{"RightOption+Space"}));
  recorder_.onboarding = true;
  auto& helper = make_wine_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }, 30s));
  ASSERT_TRUE(wait_for_published_bindings());
  press({"165d", "32d", "32u", "165u"});  // RightAlt, Space
  ASSERT_TRUE(recorder_.wait_for([&] { return !recorder_.triggers.empty(); }, 10s));
  EXPECT_EQ(recorder_.triggers.front().mode, HotkeyMode::dictate);
}


class RealMirelle : public velmora::testing::TempDirTest {};

// One whole insertion as dictation completion runs it, into a target window
// that reads the clipboard as soon as the paste chord lands.
TEST_F(RealMirelle, TheTextReachesTheTargetWindowAndTheInsertionCountsAsInserted) {
  RealInsertionPrograms programs{program("VELMORA_WIN32_HOST_EXE"), program("VELMORA_MIRELLE_EXE"),
                                 program("VELMORA_WORKER_TARGET_EXE")};
  ASSERT_FALSE(programs.host.empty() || programs.mirelle.empty() || programs.target.empty());
  auto run = run_real_insertion(programs, dir_, "Grüße aus Wine");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  RecordProperty("wholeInsertionMs", std::to_string(run.value().whole_ms));
  EXPECT_EQ(run.value().delivery.kind, mirelle::PasteDeliveryKind::inserted)
      << mirelle::paste_delivery_kind_name(run.value().delivery.kind);
  // CF_UNICODETEXT (13): the text and its terminating NUL.
  EXPECT_EQ(run.value().target_read, "read 13 " + utf16le_hex(std::u16string(u"Grüße aus Wine") + u'\0'));
  EXPECT_EQ(run.value().paste_dispatched_events, 1u);
  EXPECT_TRUE(run.value().notices.empty());
}

}  // namespace
}  // namespace velmora::native_helper::testing
