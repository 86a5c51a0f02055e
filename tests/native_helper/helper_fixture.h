#pragma once

// A NativeHelper over recording fakes of its neighbours, with a scripted fake
// helper: the mingw program of tests/helpers/scripted_helper.cpp copied into
// the test's resource folder as travik.exe and started through Wine, as
// production starts the real one. Each start appends to "starts" and can
// record its input to "stdin.<n>" (n: the start's number). The tests that
// start it (ScriptedHelperTest, ConnectedHelperTest) run from the mingw test
// tree, which names the program in VELMORA_SCRIPTED_HELPER_EXE.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_helper/native_helper.h"
#include "platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora::native_helper::testing {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> notices;
  std::vector<HotkeyLine> triggers;
  std::vector<ReportedCorrection> corrections;
  int cancels = 0;
  int recoveries = 0;
  int typing_checks = 0;
  bool onboarding = false;
  bool capture = false;
  bool signed_in = false;
  bool verified = false;
  bool recorder_visible = false;
  std::vector<std::string> dictate{"RightAlt"};
  std::vector<std::string> translate{"RightAlt+RightShift"};
  TrackedCorrection record;
  std::optional<std::string> enqueue_error;

  template <typename F>
  auto locked(F&& work) {
    std::lock_guard lock(mutex);
    return work();
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  int count_events(const std::string& name) {
    int n = 0;
    for (const auto& [event, payload] : events) n += event == name;
    return n;
  }
};

inline HelperNeighbours recording_neighbours(Recorder& r, std::filesystem::path resources) {
  HelperNeighbours n;
  n.resource_directory = [resources]() -> Result<std::filesystem::path> { return resources; };
  n.emit_all = [&r](const std::string& event, const std::string& payload) {
    r.note([&] { r.events.emplace_back(event, payload); });
  };
  n.hotkey_helper_crash_env = [](platform::ChildCommand& command) -> Result<void> {
    command.remove_environment("VELMORA_HOTKEY_CRASHPAD_LIBRARY");
    return {};
  };
  n.emit_app_notice_text = [&r](const std::string& text) { r.note([&] { r.notices.push_back(text); }); };
  n.handle_hotkey_trigger = [&r](const HotkeyLine& t) { r.note([&] { r.triggers.push_back(t); }); };
  n.cancel_dictation_from_helper = [&r] { r.note([&] { ++r.cancels; }); };
  n.schedule_paste_recovery = [&r] { r.note([&] { ++r.recoveries; }); };
  n.start_typing_hint_check = [&r] { r.note([&] { ++r.typing_checks; }); };
  n.enqueue_correction_job = [&r](const ReportedCorrection& p) -> Result<void> {
    std::optional<std::string> error;
    r.note([&] {
      r.corrections.push_back(p);
      error = r.enqueue_error;
    });
    if (error) return make_error(ErrorCode::unavailable, *error);
    return {};
  };
  n.onboarding_active = [&r] { return r.locked([&] { return r.onboarding; }); };
  n.hotkey_capture_active = [&r] { return r.locked([&] { return r.capture; }); };
  n.signed_in = [&r] { return r.locked([&] { return r.signed_in; }); };
  n.session_verified = [&r] { return r.locked([&] { return r.verified; }); };
  n.recorder_active = [&r] { return r.locked([&] { return r.recorder_visible; }); };
  n.shortcut_lists = [&r] { return r.locked([&] { return std::make_pair(r.dictate, r.translate); }); };
  n.with_tracked_correction = [&r](const std::function<void(TrackedCorrection&)>& work) {
    r.note([&] { work(r.record); });
  };
  return n;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.restart_delay = std::chrono::milliseconds(150);
    limits_.stop_grace = std::chrono::seconds(5);
  }
  void TearDown() override {
    if (helper_) {
      helper_->stop();
      EXPECT_TRUE(helper_->wait_for_threads(std::chrono::seconds(10)));
    }
  }

  // `script` is the fake's script (see tests/helpers/scripted_helper.cpp).
  void write_fake(const std::string& script) {
    const char* program = std::getenv("VELMORA_SCRIPTED_HELPER_EXE");
    ASSERT_NE(program, nullptr) << "run from the mingw test tree";
    // Copied once: a child of an earlier script may still run from it.
    std::filesystem::copy_file(program, dir_ / "travik.exe", std::filesystem::copy_options::skip_existing);
    std::ofstream(dir_ / "travik.script", std::ios::binary) << script << "\n";
  }

  NativeHelper& make_helper() {
    helper_ = std::make_shared<NativeHelper>(recording_neighbours(recorder_, dir_), starter_, limits_);
    return *helper_;
  }

  int starts() { return static_cast<int>(file_lines(dir_ / "starts").size()); }

  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  ::velmora::testing::TempDir temp_{"helper"};
  std::filesystem::path dir_ = temp_.path();
  HelperLimits limits_;
  Recorder recorder_;
  platform::WineStarter starter_{platform::WineSettings{}};
  std::shared_ptr<NativeHelper> helper_;
};

// The tests that start the fake helper.
class ScriptedHelperTest : public HelperTest {};

// Records every input line to stdin.<N>, after a ready line.
inline constexpr const char* kRecordingHelper = "out ready\\t2\\r\\n\nrecord\nexit 0";

// Records every input line to stdin.<N>, and writes nothing.
inline constexpr const char* kSilentRecorder = "record\nexit 0";

// A helper whose input is recorded, set ready by hand.
class ConnectedHelperTest : public ScriptedHelperTest {
 protected:
  void SetUp() override {
    ScriptedHelperTest::SetUp();
    write_fake(kSilentRecorder);
  }
  NativeHelper& connect(bool ready = true) {
    auto& helper = make_helper();
    EXPECT_TRUE(helper.spawn().has_value());
    helper.helper_ready.store(ready);
    return helper;
  }
  // Everything the helper was sent, once its input is closed.
  std::vector<std::string> sent_lines() {
    helper_->stop();
    return file_lines(dir_ / "stdin.1");
  }
};

}  // namespace velmora::native_helper::testing
