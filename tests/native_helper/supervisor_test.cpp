#include "helper_fixture.h"

#include "native_helper/commands.h"
#include "tests/support/core_test_support.h"

namespace velmora::native_helper::testing {
namespace {

TEST_F(ScriptedHelperTest, TwoSimultaneousStartsStartOneChild) {
  write_fake("drain");
  auto& helper = make_helper();
  Result<void> first = make_error(ErrorCode::internal, "not run"), second = first;
  std::thread a([&] { first = helper.spawn(); });
  std::thread b([&] { second = helper.spawn(); });
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(starts(), 1);
}

TEST_F(ScriptedHelperTest, MissingProgramIsNamedByItsFullPathAndNothingRestarts) {
  auto& helper = make_helper();
  auto started = helper.spawn();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "原生快捷键监听器缺失：" + (dir_ / "travik.exe").string());
  EXPECT_FALSE(helper.has_child());
  EXPECT_TRUE(helper.wait_for_threads(std::chrono::milliseconds(500)));
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(ScriptedHelperTest, ExitIsFollowedByBackendChangedAndARestartThatGetsTheWholeConfiguration) {
  // The first child ends at once; the second stays and records its input.
  write_fake(std::string("@1 exit 3\n") + kRecordingHelper);
  recorder_.signed_in = true;
  recorder_.verified = true;
  recorder_.capture = true;
  recorder_.recorder_visible = true;
  auto& helper = make_helper();
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }));
  const auto exited_at = std::chrono::steady_clock::now();
  // The second backend-changed comes from the new child's ready line.
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - exited_at, limits_.restart_delay);
  EXPECT_LT(exited_at - started_at, std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return file_lines(dir_ / "stdin.2").size() == 4; }));
  EXPECT_EQ(file_lines(dir_ / "stdin.2"),
            (std::vector<std::string>{"shortcuts\teyJkaWN0YXRlIjpbIlJpZ2h0QWx0Il0sInRyYW5zbGF0ZSI6WyJSaWdodEFsdCtSaWdo"
                                      "dFNoaWZ0Il0sImFzayI6W119",
                                      "capture_on", "onboarding_active\t0", "recorder_active\t1"}));
  EXPECT_TRUE(helper.helper_ready.load());
  EXPECT_EQ(starts(), 2);
}

TEST_F(ScriptedHelperTest, StopKillsAChildThatIgnoresTheEndOfItsInputAndNothingRestarts) {
  write_fake("hang");
  limits_.stop_grace = std::chrono::milliseconds(300);
  auto& helper = make_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  helper.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, limits_.stop_grace);
  // The child never ends by itself: the bound tells the kill after the grace
  // from a wait for the child, not how fast a busy machine reaps it.
  EXPECT_LT(took, limits_.stop_grace + std::chrono::seconds(10));
  EXPECT_FALSE(helper.has_child());
  std::this_thread::sleep_for(limits_.restart_delay * 2);
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(helper.send_line("capture_on").has_value());
}

TEST_F(ScriptedHelperTest, StopClosesTheInputFirstSoAWellBehavedChildEndsAtOnce) {
  write_fake("drain\nwrite ended ended\\n");
  auto& helper = make_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  auto waiter = helper.register_preparation_waiter("g1");
  const auto began = std::chrono::steady_clock::now();
  helper.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, limits_.stop_grace);
  EXPECT_EQ(read_file(dir_ / "ended"), "ended\n");
  // The reader may see the end of the child's output before the stop gets
  // to its waiters: either way every waiter is failed.
  const auto failed = waiter->value().value_or("");
  EXPECT_TRUE(failed == "原生 helper 已停止。" || failed == "原生 helper 已退出。") << failed;
}

TEST_F(ScriptedHelperTest, OutputThatIsNotUtf8EndsTheReaderAndTheChildIsStartedAgain) {
  write_fake(
      "@1 out hotkey_down:dictate\\n\\xff\\xfe\\nhotkey_down:translate\\n\n"
      "@1 drain\n@1 write eof.1 eof\\n\n@1 exit 0\n"
      "drain");
  recorder_.onboarding = true;
  auto& helper = make_helper();
  auto waiter = helper.register_preparation_waiter("g1");
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  // The first child saw its input close once its output was given up.
  EXPECT_EQ(read_file(dir_ / "eof.1"), "eof\n");
  recorder_.locked([&] {
    EXPECT_EQ(recorder_.count_events("hotkeys:pressed"), 1);
    EXPECT_EQ(recorder_.events.front(), std::make_pair(std::string("hotkeys:pressed"), std::string("\"dictate\"")));
  });
  EXPECT_EQ(waiter->value(), std::optional<std::string>("原生 helper 已退出。"));
}

TEST_F(ScriptedHelperTest, TrailingWhiteSpaceIsTrimmedAndALastLineWithoutNewlineCounts) {
  write_fake(
      "@1 out hotkey_down:dictate \\t\\r\\n   \\n\\xe2\\x80\\x83hotkey_up:dictate\\n"
      "hotkey_down:translate\n@1 exit 0\ndrain");
  recorder_.onboarding = true;
  auto& helper = make_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.events.size() >= 3; }));
  recorder_.locked([&] {
    EXPECT_EQ(recorder_.events[0], std::make_pair(std::string("hotkeys:pressed"), std::string("\"dictate\"")));
    EXPECT_EQ(recorder_.events[1], std::make_pair(std::string("hotkeys:released"), std::string("\"dictate\"")));
    EXPECT_EQ(recorder_.events[2], std::make_pair(std::string("hotkeys:pressed"), std::string("\"translate\"")));
  });
}

TEST_F(ScriptedHelperTest, HookFailureNoticeIsShownOnceUntilTheNextReadyLine) {
  core_test::LogCapture log;
  // Standard output and standard error have readers of their own, so the
  // fake goes on only when the test has seen velmora handle what came
  // before: the line after the two failures (logged once they are handled),
  // then the ready line.
  write_fake(
      "err keyboard_hook_unavailable\\n\nerr x keyboard_hook_unavailable y\\n\nerr both-handled\\n\n"
      "wait go-ready\nout ready\\t2\\n\nwait go-fail\nerr keyboard_hook_unavailable\\n\n"
      "drain");
  auto& helper = make_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(core_test::wait_until([&] { return log.has("[native-helper] both-handled"); }, std::chrono::seconds(30)));
  recorder_.locked([&] { EXPECT_EQ(recorder_.notices.size(), 1u); });
  std::ofstream(dir_ / "go-ready") << "go";
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }));
  std::ofstream(dir_ / "go-fail") << "go";
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.notices.size() >= 2; }));
  recorder_.locked([&] {
    ASSERT_EQ(recorder_.notices.size(), 2u);
    EXPECT_EQ(recorder_.notices[0],
              "Windows 快捷键监听启动失败，请重启Velmora；若仍失败，请检查安全软件是否阻止全局键盘监听。");
  });
}

TEST_F(ScriptedHelperTest, SendingWithoutAChildFailsAndLinesArriveWhole) {
  auto& helper = make_helper();
  auto refused = helper.send_line("capture_on");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "原生 helper 不可用。");

  write_fake(kSilentRecorder);
  ASSERT_TRUE(helper.spawn().has_value());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&helper, t] {
      for (int i = 0; i < 50; ++i) (void)helper.send_line("line-" + std::to_string(t) + "-" + std::string(3000, 'x'));
    });
  }
  for (auto& writer : writers) writer.join();
  helper.stop();
  const auto lines = file_lines(dir_ / "stdin.1");
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) EXPECT_EQ(line.size(), 3000u + 7u);
}

// A child started while the program is still being set up: its ready line
// waits in the pipe until the lines are opened, or until the program ends.
class HeldLinesTest : public ScriptedHelperTest {
 protected:
  // The child has written its ready line and goes on recording its input.
  NativeHelper& start_held() {
    write_fake("out ready\\t2\\r\\n\nwrite wrote 1\nrecord\nexit 0");
    recorder_.signed_in = true;
    recorder_.verified = true;
    auto& helper = make_helper();
    helper.hold_lines();
    EXPECT_TRUE(helper.spawn().has_value());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "wrote"); }));
    return helper;
  }
  int backend_changes() { return recorder_.locked([&] { return recorder_.count_events("permissions:backend-changed"); }); }
};

TEST_F(HeldLinesTest, TheReadyLineIsHandledOnlyOnceTheLinesAreOpened) {
  auto& helper = start_held();
  EXPECT_FALSE(helper.helper_ready.load());
  EXPECT_EQ(backend_changes(), 0);

  helper.open_lines();
  ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }));
  EXPECT_TRUE(helper.helper_ready.load());
  ASSERT_TRUE(eventually([&] { return !file_lines(dir_ / "stdin.1").empty(); }));
  EXPECT_EQ(file_lines(dir_ / "stdin.1").front().rfind("shortcuts\t", 0), 0u);
}

TEST_F(HeldLinesTest, TheEndOfTheProgramEndsTheWaitWithoutHandlingTheLines) {
  auto& helper = start_held();
  EXPECT_TRUE(helper.shut_down(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(helper.helper_ready.load());
  EXPECT_TRUE(file_lines(dir_ / "stdin.1").empty());
  EXPECT_EQ(starts(), 1);
}

}  // namespace
}  // namespace velmora::native_helper::testing
