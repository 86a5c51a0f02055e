// An insertion whose background run fails: a thread of the run cannot start,
// a call made from the run throws, or the blocking pool refuses the run. The
// waiting insertion must get its answer and the insertion lock must come
// free, and never while the worker still runs. The worker is a native shell
// script started directly, and the run goes through velmora's own runtime,
// which contains what a task throws.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/runtime.h"
#include "mirelle/insertion.h"
#include "tests/mirelle/marker_cancel_event.h"
#include "tests/support/temp_dir.h"

namespace velmora::mirelle {
namespace {

using namespace std::chrono_literals;

// Starts programs directly and keeps the pid of the last one.
class PidKeepingStarter final : public platform::ProcessStarter {
 public:
  Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ChildCommand& command) override {
    auto started = direct_.start(command);
    if (started.has_value()) last_pid.store(started.value()->pid());
    return started;
  }
  std::atomic<pid_t> last_pid{0};

 private:
  platform::DirectStarter direct_;
};

// Says ready, hands velmora the clipboard it found, then keeps the
// transaction open until its cancel event is set. Only built-in commands
// write to its output (and sleep gets none of it), so when the script is
// killed nothing else holds the pipe open.
constexpr const char* kWorkerScript = R"(#!/bin/sh
here=${0%/*}
printf '%s\n' '{"protocol":5,"event":"ready"}'
read -r size
printf '%s\n' '{"protocol":5,"event":"clipboard_context","textUtf16Hex":"0041"}'
while [ ! -e "$here/cancelled" ]; do sleep 0.01 </dev/null >/dev/null 2>&1; done
printf '%s\n' '{"protocol":5,"event":"complete","status":"cancelled_before_dispatch","sent":0}'
)";

class InsertionRunFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "mirelle.exe") << kWorkerScript;
    ASSERT_EQ(::chmod((dir_ / "mirelle.exe").c_str(), 0755), 0);
    // Generous: a loaded machine must not turn a slow start into a failure.
    limits_.handshake = 10'000ms;
    limits_.deadline = 20'000ms;
    limits_.cancel_exit_bound = 5'000ms;
  }
  void TearDown() override {
    runtime_.stop();
  }

  InsertionNeighbours neighbours() {
    InsertionNeighbours n;
    n.resource_directory = [this]() -> Result<std::filesystem::path> { return dir_; };
    n.starter = &starter_;
    n.create_cancel_event = [this]() -> Result<std::unique_ptr<CancelEvent>> {
      ++cancel_events_;
      return std::unique_ptr<CancelEvent>(std::make_unique<testing::MarkerCancelEvent>(dir_ / "cancelled"));
    };
    n.foreground_window = [] { return std::optional<std::uint64_t>(42); };
    n.recorder_window_handle = [] { return std::optional<std::uint64_t>(); };
    n.current_session = [] { return SessionNow{"t1", true}; };
    n.emit_paste_dispatched = [](const std::string&) -> Result<void> { return {}; };
    n.send_correction_paste_dispatched = [](const std::string&) -> Result<void> { return {}; };
    n.send_previous_clipboard = [](const std::string&, const std::string&) -> Result<void> { return {}; };
    n.emit_app_notice_text = [](const std::string&) {};
    n.spawn_blocking = [this](std::function<void()> work) { runtime_.spawn_blocking(std::move(work)); };
    return n;
  }

  PasteDelivery insert(const InsertionNeighbours& n) {
    return insert_text_via_clipboard_worker(n, lock_, {"hello", "t1", "g1", 42}, limits_);
  }

  // The run's last act is to release the lock; a worker it started must be
  // gone (reaped) by then.
  void expect_run_ended_without_its_worker() {
    auto next = lock_.try_lock_for(20s);
    ASSERT_TRUE(next.held()) << "the insertion lock stayed held";
    const pid_t pid = starter_.last_pid.exchange(0);
    ASSERT_NE(pid, 0) << "no worker was started";
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the worker outlived its run";
    EXPECT_EQ(errno, ESRCH);
  }

  ::velmora::testing::TempDir temp_{"run-failure"};
  std::filesystem::path dir_ = temp_.path();
  InsertionLimits limits_;
  PidKeepingStarter starter_;
  InsertionLock lock_;
  std::atomic<int> cancel_events_{0};
  // Last, so that it stops before what its tasks touch goes away.
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
};

TEST_F(InsertionRunFailureTest, ARunThatFailsAnswersUncertainAndFreesTheLockOnceItsWorkerIsGone) {
  struct Case {
    const char* name;
    int thread_starts;  // the starts that succeed before one throws
    bool line_handler_throws;
    bool cancel_expected;
  };
  const Case cases[] = {
      {"the reader cannot start", 0, false, false},
      {"the writer cannot start", 1, false, false},
      {"a call made for a worker line throws", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(dir_ / "cancelled", ignored);
    InsertionNeighbours n = neighbours();
    auto starts_left = std::make_shared<std::atomic<int>>(c.thread_starts);
    n.start_thread = [starts_left](std::function<void()> body) {
      if (starts_left->fetch_sub(1) <= 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
      }
      return std::thread(std::move(body));
    };
    if (c.line_handler_throws) {
      n.send_previous_clipboard = [](const std::string&, const std::string&) -> Result<void> {
        throw std::bad_alloc();
      };
    }
    EXPECT_EQ(insert(n), (PasteDelivery{PasteDeliveryKind::dispatch_uncertain, ""}));
    expect_run_ended_without_its_worker();
    // A worker that had the text is asked to restore the clipboard first.
    EXPECT_EQ(std::filesystem::exists(dir_ / "cancelled"), c.cancel_expected);
  }
}

TEST_F(InsertionRunFailureTest, ACallThatThrowsBeforeAnyWorkerAnswersUncertainAndFreesTheLock) {
  InsertionNeighbours n = neighbours();
  n.create_cancel_event = []() -> Result<std::unique_ptr<CancelEvent>> { throw std::bad_alloc(); };
  EXPECT_EQ(insert(n), (PasteDelivery{PasteDeliveryKind::dispatch_uncertain, ""}));
  EXPECT_TRUE(lock_.try_lock_for(20s).held());
  EXPECT_EQ(starter_.last_pid.load(), 0);
}

TEST_F(InsertionRunFailureTest, ARunTheStoppedRuntimeRefusesAnswersUncertainAndFreesTheLock) {
  runtime_.stop();
  EXPECT_EQ(insert(neighbours()), (PasteDelivery{PasteDeliveryKind::dispatch_uncertain, ""}));
  EXPECT_TRUE(lock_.try_lock_for(0ns).held());
  EXPECT_EQ(cancel_events_.load(), 0);
}

// The program ends while the worker holds the text: the runtime's stop asks
// it at once to give the clipboard back, and ends one that ignores the
// request within the bound after it, so that the stop joins the run's thread
// within its grace instead of leaving it to go on inside a program being torn
// down. The stop comes long before the run's own deadline.
TEST_F(InsertionRunFailureTest, TheProgramsEndAsksTheWorkerToRestoreAndEndsOneThatIgnoresIt) {
  struct Case {
    const char* name;
    const char* after_the_text;  // what the worker does once it holds the text
  };
  const Case cases[] = {
      {"a worker that restores on its cancel event",
       R"(while [ ! -e "$here/cancelled" ]; do sleep 0.01 </dev/null >/dev/null 2>&1; done
printf '%s\n' '{"protocol":5,"event":"complete","status":"cancelled_before_dispatch","sent":0}')"},
      {"a worker that ignores it", "exec sleep 60 </dev/null >/dev/null 2>&1"},
  };
  limits_.cancel_exit_bound = 1'000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(dir_ / "cancelled", ignored);
    std::filesystem::remove(dir_ / "holding", ignored);
    std::ofstream(dir_ / "mirelle.exe") << "#!/bin/sh\nhere=${0%/*}\n"
                                        << "printf '%s\\n' '{\"protocol\":5,\"event\":\"ready\"}'\n"
                                        << "read -r size\n: > \"$here/holding\"\n"
                                        << c.after_the_text << "\n";
    core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    InsertionNeighbours n = neighbours();
    n.spawn_blocking = [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); };
    PasteDelivery answer;
    std::thread inserting([&] { answer = insert(n); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(dir_ / "holding") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "holding")) << "the worker never had the text";
    const bool joined = runtime.stop(limits_.cancel_exit_bound + 3s);
    inserting.join();
    EXPECT_TRUE(joined) << "the run went on past the program's end";
    // Cut short before any dispatch, as at its deadline.
    EXPECT_EQ(answer, (PasteDelivery{PasteDeliveryKind::dispatch_uncertain, ""}));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cancelled")) << "the worker was not asked to restore the clipboard";
    expect_run_ended_without_its_worker();
  }
}

}  // namespace
}  // namespace velmora::mirelle
