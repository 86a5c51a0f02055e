// The end of a child and the end of the program, with a stand-in that this
// platform runs itself: a shell script under the helper's name, started
// directly. Each start appends a line to "starts" beside it.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "helper_fixture.h"
#include "tests/support/core_test_support.h"

namespace velmora::native_helper::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class DirectHelperTest : public HelperTest {
 protected:
  void TearDown() override {
    if (helper_) {
      EXPECT_TRUE(helper_->shut_down(steady_clock::now() + seconds(10)));
      helper_.reset();
    }
    // What a script left running in the background.
    for (const auto& line : file_lines(dir_ / "holder.pid")) ::kill(std::stoi(line), SIGKILL);
    HelperTest::TearDown();
  }

  // `body` runs in sh with $dir the script's folder and $n the number of this start.
  void write_script(const std::string& body) {
    const auto path = dir_ / "travik.exe";
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\ndir=$(dirname \"$0\")\necho start >> \"$dir/starts\"\n"
                                             "n=$(wc -l < \"$dir/starts\")\n"
                                          << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  NativeHelper& make_direct_helper(ThreadStart thread_start = {}) {
    helper_ = std::make_shared<NativeHelper>(recording_neighbours(recorder_, dir_), direct_, limits_,
                                             std::move(thread_start));
    return *helper_;
  }

  core_test::LogCapture log_;
  platform::DirectStarter direct_;
};

// The first child leaves a process behind that holds its output open for a second: its output
// ends only after a second child has been started in its place.
TEST_F(DirectHelperTest, TheLateEndOfAnEarlierChildLeavesTheRunningOneAlone) {
  write_script(
      "if [ \"$n\" = 1 ]; then (sleep 1; touch \"$dir/released\") & touch \"$dir/holding\"; fi\n"
      "cat > \"$dir/stdin.$n\"");  // sh keeps the output open while cat reads
  limits_.restart_delay = milliseconds(50);
  auto& helper = make_direct_helper();
  ASSERT_TRUE(helper.spawn().has_value());
  // Its background process is started once the script got that far.
  ASSERT_TRUE(core_test::wait_until([&] { return std::filesystem::exists(dir_ / "holding"); }));
  helper.stop();
  ASSERT_TRUE(helper.spawn().has_value());
  ASSERT_TRUE(core_test::wait_until([&] { return starts() == 2; }));
  const int changes_before = recorder_.locked([&] { return recorder_.count_events("permissions:backend-changed"); });

  ASSERT_TRUE(core_test::wait_until([&] { return std::filesystem::exists(dir_ / "released"); }, seconds(10)));
  // Handled either way: kept (the line), or taken for the running child's end.
  ASSERT_TRUE(core_test::wait_until(
      [&] {
        return log_.has("[native-helper] output of an earlier helper ended; the running one is kept") ||
               !helper.has_child();
      },
      seconds(10)));
  EXPECT_TRUE(helper.has_child());
  EXPECT_TRUE(helper.send_line("capture_on").has_value());
  EXPECT_EQ(recorder_.locked([&] { return recorder_.count_events("permissions:backend-changed"); }), changes_before);

  helper.stop();
  ASSERT_TRUE(helper.wait_for_threads(seconds(10)));
  EXPECT_EQ(file_lines(dir_ / "stdin.2"), std::vector<std::string>{"capture_on"});
  EXPECT_EQ(starts(), 2) << "a restart was scheduled for a child that was already replaced";
}

// At the program's end nothing of the helper may run: not a reader whose pipe a process the
// child left behind keeps open, nor a restart that is still waiting for its second.
TEST_F(DirectHelperTest, ShuttingDownJoinsEveryThreadAndStartsNothingMore) {
  struct Case {
    const char* name;
    const char* script;
    bool wait_for_exit;  // the child ends by itself, and a restart waits
  };
  const Case cases[] = {
      {"output held open", "(sleep 30) &\necho $! >> \"$dir/holder.pid\"\ncat > /dev/null", false},
      {"restart pending", "exit 0", true},
  };
  limits_.restart_delay = seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "starts");
    const auto before = core_test::live_thread_names();
    write_script(c.script);
    auto& helper = make_direct_helper();
    ASSERT_TRUE(helper.spawn().has_value());
    if (c.wait_for_exit) {
      ASSERT_TRUE(recorder_.wait_for([&] { return recorder_.count_events("permissions:backend-changed") >= 1; }));
    }
    const auto asked = steady_clock::now();
    EXPECT_TRUE(helper.shut_down(asked + seconds(10)));
    EXPECT_LT(steady_clock::now() - asked, seconds(5));
    // Only the reaper of a child that ended by itself (it holds nothing but the pid) may still be
    // on its way out.
    EXPECT_TRUE(core_test::wait_until([&] { return core_test::live_thread_names().size() == before.size(); }))
        << ::testing::PrintToString(core_test::live_thread_names());
    EXPECT_FALSE(helper.spawn().has_value());
    EXPECT_EQ(starts(), 1);
    helper_.reset();
    recorder_.note([&] { recorder_.events.clear(); });
  }
}

// A child whose readers cannot all be made would never be heard, set ready or restarted: the
// start fails, the child is ended and reaped, and the next start request starts a new one.
TEST_F(DirectHelperTest, AStartWhoseReaderCannotBeMadeFailsAndEndsItsChild) {
  // Not exec'd: sh keeps the output open while cat reads, where an exec'd cat's own output
  // (the file) would close it, and its end is the child's end to the helper.
  write_script("echo $$ > \"$dir/pid.$n\"\ncat > \"$dir/stdin.$n\"");
  for (const int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    std::filesystem::remove(dir_ / "starts");
    std::atomic<int> made{0};
    auto& helper = make_direct_helper([&](std::function<void()> body) {
      if (++made == refused) {
        // Once the child runs far enough to be seen, so that its end can be too.
        EXPECT_TRUE(core_test::wait_until([&] { return !file_lines(dir_ / "pid.1").empty(); }));
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      return std::thread(std::move(body));
    });
    auto started = helper.spawn();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message.starts_with("原生快捷键监听启动失败：")) << started.error().message;
    EXPECT_FALSE(helper.has_child());
    const pid_t child = std::stoi(file_lines(dir_ / "pid.1").at(0));
    // Reaped: a zombie would still answer.
    const bool gone = ::kill(child, 0) == -1 && errno == ESRCH;
    EXPECT_TRUE(gone) << "pid " << child;
    // Nothing of the failed start is left to restart it.
    ASSERT_TRUE(helper.wait_for_threads(seconds(10)));
    EXPECT_EQ(starts(), 1);

    ASSERT_TRUE(helper.spawn().has_value());
    EXPECT_TRUE(core_test::wait_until([&] { return starts() == 2; }));
    EXPECT_TRUE(helper.has_child());
    EXPECT_TRUE(helper.send_line("capture_on").has_value());
    EXPECT_TRUE(helper.shut_down(steady_clock::now() + seconds(10)));
    EXPECT_EQ(file_lines(dir_ / "stdin.2"), std::vector<std::string>{"capture_on"});
    helper_.reset();
    for (const char* name : {"pid.1", "pid.2", "stdin.1", "stdin.2"}) std::filesystem::remove(dir_ / name);
  }
}

}  // namespace
}  // namespace velmora::native_helper::testing
