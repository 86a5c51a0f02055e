// Insertions against a scripted fake worker: the mingw program of
// tests/helpers/scripted_helper.cpp copied in as mirelle.exe (and travik.exe
// for the fallback) and started through Wine, as production starts the real
// worker. Its cancel event is a file the script can wait for. Run from the
// mingw test tree, which names the program in VELMORA_SCRIPTED_HELPER_EXE.

#include "mirelle/insertion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <atomic>
#include <thread>

#include "tests/mirelle/marker_cancel_event.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"

namespace velmora::mirelle {
namespace {

using namespace std::chrono_literals;
using K = PasteDeliveryKind;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> notices, dispatched_events, paste_dispatched, relayed;
  std::string session_trace = "t1";
  bool processing = true;
  std::optional<std::uint64_t> foreground = 42;
  std::optional<std::uint64_t> recorder;
  int cancel_events = 0;
};

// Script steps of the fake (see tests/helpers/scripted_helper.cpp).
constexpr const char* kReady = "out {\"protocol\":5,\"event\":\"ready\"}\\n\n";
constexpr const char* kReadFrame = "frame";
constexpr const char* kWaitCancel = "wait cancelled";

// A line of the worker, LF-terminated, as a script step.
std::string worker_line(const std::string& json) { return "out " + json + "\\n\n"; }

class InsertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Far beyond a start through Wine on a loaded machine, so that every run
    // that should be answered is; the tests of the time limits set their own.
    limits_.handshake = 20s;
    limits_.deadline = 20s;
    limits_.dispatch_freshness = 300ms;
    limits_.cancel_exit_bound = 400ms;
    limits_.queue_wait = 5s;
  }
  void TearDown() override {
    for (auto& thread : runs_) thread.join();
  }

  // The fake records its arguments to "args" on every start.
  void write_worker(const std::string& name, const std::string& script) {
    const char* program = std::getenv("VELMORA_SCRIPTED_HELPER_EXE");
    ASSERT_NE(program, nullptr) << "run from the mingw test tree";
    // Copied once: a run of an earlier script may still go on from it.
    std::filesystem::copy_file(program, dir_ / name, std::filesystem::copy_options::skip_existing);
    const std::string stem = std::filesystem::path(name).stem().string();
    std::ofstream(dir_ / (stem + ".script"), std::ios::binary) << script << "\n";
  }

  InsertionNeighbours neighbours() {
    InsertionNeighbours n;
    n.resource_directory = [this]() -> Result<std::filesystem::path> { return dir_; };
    n.starter = &starter_;
    n.create_cancel_event = [this]() -> Result<std::unique_ptr<CancelEvent>> {
      std::lock_guard lock(r_.mutex);
      ++r_.cancel_events;
      return std::unique_ptr<CancelEvent>(std::make_unique<testing::MarkerCancelEvent>(dir_ / "cancelled"));
    };
    n.foreground_window = [this] { std::lock_guard lock(r_.mutex); return r_.foreground; };
    n.recorder_window_handle = [this] { std::lock_guard lock(r_.mutex); return r_.recorder; };
    n.current_session = [this] {
      std::lock_guard lock(r_.mutex);
      return SessionNow{r_.session_trace, r_.processing};
    };
    n.emit_paste_dispatched = [this](const std::string& payload) -> Result<void> {
      std::lock_guard lock(r_.mutex);
      r_.paste_dispatched.push_back(payload);
      return {};
    };
    n.send_correction_paste_dispatched = [this](const std::string& id) -> Result<void> {
      std::lock_guard lock(r_.mutex);
      r_.dispatched_events.push_back(id);
      return {};
    };
    n.send_previous_clipboard = [this](const std::string& id, const std::string& hex) -> Result<void> {
      std::lock_guard lock(r_.mutex);
      r_.relayed.push_back(id + ":" + hex);
      return {};
    };
    n.emit_app_notice_text = [this](const std::string& text) {
      std::lock_guard lock(r_.mutex);
      r_.notices.push_back(text);
    };
    n.spawn_blocking = [this](std::function<void()> work) {
      std::lock_guard lock(runs_mutex_);
      runs_.emplace_back([work = std::move(work), this] {
        work();
        std::lock_guard done(runs_mutex_);
        ++finished_runs_;
      });
    };
    return n;
  }

  PasteDelivery insert(std::string text = "hello", std::optional<std::string> generation = "g1",
                       std::uint64_t target = 42) {
    return insert_text_via_clipboard_worker(neighbours_, lock_, {std::move(text), "t1", std::move(generation), target},
                                            limits_);
  }

  bool wait_runs_finished(int count, std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(runs_mutex_);
        if (finished_runs_ >= count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ::velmora::testing::TempDir temp_{"mirelle"};
  std::filesystem::path dir_ = temp_.path();
  InsertionLimits limits_;
  Recorded r_;
  platform::WineStarter starter_{platform::WineSettings{}};
  InsertionLock lock_;
  std::mutex runs_mutex_;
  std::vector<std::thread> runs_;
  int finished_runs_ = 0;
  InsertionNeighbours neighbours_ = neighbours();
};

// read_step: the step after the dispatch line (a read line, or none).
std::string normal_run(const std::string& read_step) {
  return std::string(kReady) + kReadFrame + "\n" +
         worker_line(R"({"protocol":5,"event":"progress","status":"published"})") +
         worker_line(R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"00410042"})") +
         "out " R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":4})" "\\r\\n\n" + read_step;
}

const std::string kReadLine = worker_line(R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true})");

TEST_F(InsertionTest, ANormalRunReturnsOnTheReadLineAndFeedsTheWorkerTheFramedText) {
  write_worker("mirelle.exe", normal_run(kReadLine) +
                                  worker_line(R"({"protocol":5,"event":"complete","status":"read","sent":4})") +
                                  "exit 0");
  EXPECT_EQ(insert("héllo"), (PasteDelivery{K::inserted, ""}));
  ASSERT_TRUE(wait_runs_finished(1));
  EXPECT_EQ(read_file(dir_ / "text"), "héllo");
  const std::regex args(R"(--flow 42 --cancel-event Local\\VelmoraPaste-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n)");
  EXPECT_TRUE(std::regex_match(read_file(dir_ / "args"), args)) << read_file(dir_ / "args");
  std::lock_guard lock(r_.mutex);
  EXPECT_EQ(r_.relayed, (std::vector<std::string>{"g1:00410042"}));
  EXPECT_EQ(r_.dispatched_events, (std::vector<std::string>{"g1"}));
  EXPECT_EQ(r_.paste_dispatched, (std::vector<std::string>{R"({"traceId":"t1"})"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cancelled"));
}

TEST_F(InsertionTest, DispatchNoticeOnlyForTheCurrentProcessingDictationButTheHelperIsToldAnyway) {
  r_.processing = false;  // still recording
  write_worker("mirelle.exe",
               normal_run(worker_line(R"({"protocol":5,"event":"read","status":"inserted","sent":4,"targetInserted":true})")) +
                   worker_line(R"({"protocol":5,"event":"complete","status":"read","sent":4})"));
  EXPECT_EQ(insert(), (PasteDelivery{K::inserted, ""}));
  std::lock_guard lock(r_.mutex);
  EXPECT_TRUE(r_.paste_dispatched.empty());
  EXPECT_EQ(r_.dispatched_events, (std::vector<std::string>{"g1"}));
}

TEST_F(InsertionTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"protocol 4", worker_line(R"({"protocol":4,"event":"ready"})") + "sleep 60000"},
      {"no ready line", "sleep 60000"},
      {"not json", "out ready\\n\nsleep 60000"},
      {"exits at once", "exit 0"},
  };
  limits_.handshake = 400ms;
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_worker("mirelle.exe", c.script);
    const auto began = Clock::now();
    EXPECT_EQ(insert(), PasteDelivery::not_dispatched("worker_protocol_unavailable"));
    // Well before the worker's own end a minute on: the handshake cut it.
    EXPECT_LT(Clock::now() - began, limits_.handshake + 15s);
    ASSERT_TRUE(wait_runs_finished(++runs));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "text"));
  }
}

TEST_F(InsertionTest, ADispatchShortlyBeforeTheDeadlineExtendsItByTheFreshness) {
  // The dispatch comes once the test says so, 3 s in (the worker's start
  // through Wine comes first, with seconds to spare), the deadline is 6 s and
  // the freshness 5 s: the time-out fires 5 s after the dispatch, past 8 s,
  // not at 6 s. Only lower bounds tell the two apart, so a busy machine that
  // is late anywhere only makes it later.
  limits_.deadline = 6s;
  limits_.dispatch_freshness = 5s;
  constexpr auto kGoAt = 3s;
  write_worker("mirelle.exe", std::string(kReady) + kReadFrame + "\nwait go\n" +
                                  worker_line(R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":6,)"
                                              R"("expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v"})") +
                                  kWaitCancel + "\nexit 0");
  const auto began = Clock::now();
  std::thread go([&] {
    std::this_thread::sleep_until(began + kGoAt);
    std::ofstream(dir_ / "go") << "go";
  });
  const PasteDelivery outcome = insert();
  const auto took = Clock::now() - began;
  go.join();
  EXPECT_EQ(outcome, (PasteDelivery{K::unverified, ""}));
  EXPECT_GE(took, kGoAt + limits_.dispatch_freshness);
  EXPECT_LT(took, limits_.deadline + limits_.dispatch_freshness + 15s);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cancelled"));
}

TEST_F(InsertionTest, ANeverDispatchingWorkerTimesOutAsCleanupPendingAndExitsOnItsCancel) {
  // Long enough that the worker, started through Wine, has its text by then.
  limits_.deadline = 5s;
  write_worker("mirelle.exe",
               std::string(kReady) + kReadFrame + "\n" + kWaitCancel + "\n" +
                   worker_line(R"({"protocol":5,"event":"complete","status":"cancelled_before_dispatch","sent":0})"));
  const auto began = Clock::now();
  EXPECT_EQ(insert(), (PasteDelivery{K::dispatch_uncertain, ""}));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, limits_.deadline);
  EXPECT_LT(took, limits_.deadline + 15s);
  ASSERT_TRUE(wait_runs_finished(1));
}

TEST_F(InsertionTest, AHungWorkerIsTerminatedAfterItsCancelSoTheNextInsertionRuns) {
  // The deadline counts from the start, which under Wine on a busy machine
  // may take seconds; the second insertion's turn comes once the first run has
  // ended, well within its wait.
  limits_.deadline = 6s;
  limits_.queue_wait = limits_.deadline + limits_.cancel_exit_bound + 10s;
  // Reads, then ignores its cancel event for good.
  write_worker("mirelle.exe", normal_run(kReadLine) + "hang");
  EXPECT_EQ(insert(), (PasteDelivery{K::inserted, ""}));
  const auto began = Clock::now();
  // The second insertion waits for the first run, which ends at the deadline
  // plus the bound after its cancel.
  write_worker("mirelle.exe", worker_line(R"({"protocol":4,"event":"ready"})") + "exit 0");
  EXPECT_EQ(insert(), PasteDelivery::not_dispatched("worker_protocol_unavailable"));
  EXPECT_LT(Clock::now() - began, limits_.deadline + limits_.cancel_exit_bound + 15s);
  ASSERT_TRUE(wait_runs_finished(2));
  std::lock_guard lock(r_.mutex);
  // Nothing complete came from the first run after its read: the user is told.
  EXPECT_EQ(r_.notices, (std::vector<std::string>{"粘贴进程异常结束，原剪贴板恢复状态未确认，请检查剪贴板内容。"}));
}

TEST_F(InsertionTest, ExitBetweenReadAndCompleteShowsTheRestoreNotice) {
  write_worker("mirelle.exe", normal_run(kReadLine) + "exit 0");
  EXPECT_EQ(insert(), (PasteDelivery{K::inserted, ""}));
  ASSERT_TRUE(wait_runs_finished(1));
  std::lock_guard lock(r_.mutex);
  EXPECT_EQ(r_.notices, (std::vector<std::string>{"粘贴进程异常结束，原剪贴板恢复状态未确认，请检查剪贴板内容。"}));
}

TEST_F(InsertionTest, RunErrorsNameTheExitCode) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 1 after complete",
       normal_run(worker_line(R"({"protocol":5,"event":"complete","status":"unverified","sent":4})")) + "exit 1",
       "clipboard worker failed: exit code: 1"},
      {"clean", normal_run(worker_line(R"({"protocol":5,"event":"complete","status":"unverified","sent":4})")), ""},
      {"no complete", normal_run("") + "exit 3", "worker exited without a final clipboard outcome: exit code: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_worker("mirelle.exe", c.body);
    auto channel = std::make_shared<LineChannel>();
    WorkerLineContext context{"g1", "t1", channel, [](const std::string&) {},
                              [](const std::string&, const std::string&) -> Result<void> { return {}; }};
    auto ran = run_clipboard_insertion(neighbours_, {"hello", "t1", "g1", 42}, context, limits_);
    EXPECT_EQ(ran.has_value() ? std::string() : ran.error().message, c.error);
  }
}

TEST_F(InsertionTest, AMissingMirelleFallsBackToTravikOnlyWhileTheTargetIsInFront) {
  write_worker("travik.exe",
               normal_run(kReadLine) + worker_line(R"({"protocol":5,"event":"complete","status":"read","sent":4})"));
  EXPECT_EQ(insert(), (PasteDelivery{K::inserted, ""}));
  ASSERT_TRUE(wait_runs_finished(1));
  EXPECT_EQ(read_file(dir_ / "args").substr(0, 19), "--mirelle --flow 42");
  r_.foreground = 7;
  EXPECT_EQ(insert(), PasteDelivery::not_dispatched("broker_unavailable"));
  r_.foreground = std::nullopt;
  EXPECT_EQ(insert(), PasteDelivery::not_dispatched("broker_unavailable"));
  ASSERT_TRUE(wait_runs_finished(3));
}

// A worker started ahead carries the insertion for the window it was started
// for, with its own cancel event, and only that one; one for another window
// is ended and the insertion starts its own.
TEST_F(InsertionTest, APreparedWorkerCarriesTheInsertionForItsTargetOnly) {
  write_worker("mirelle.exe", normal_run(kReadLine) +
                                  worker_line(R"({"protocol":5,"event":"complete","status":"read","sent":4})"));
  PreparedWorker prepared;
  neighbours_.prepared = &prepared;
  const auto wanted = [] { return true; };
  prepared.prepare(neighbours_, lock_, 42, wanted);
  prepared.prepare(neighbours_, lock_, 42, wanted);  // the one held still runs: kept
  EXPECT_EQ(r_.cancel_events, 1);
  EXPECT_EQ(insert("héllo"), (PasteDelivery{K::inserted, ""}));
  ASSERT_TRUE(wait_runs_finished(1));
  EXPECT_EQ(read_file(dir_ / "text"), "héllo");
  EXPECT_EQ(r_.cancel_events, 1);

  prepared.prepare(neighbours_, lock_, 7, wanted);
  EXPECT_EQ(insert(), (PasteDelivery{K::inserted, ""}));
  ASSERT_TRUE(wait_runs_finished(2));
  // The one for 7 may be ended before it even noted its start; the run's own
  // worker, with an event of its own, carried the text.
  EXPECT_EQ(r_.cancel_events, 3);
  const std::string args = read_file(dir_ / "args");
  EXPECT_EQ(args.substr(args.rfind("--flow")).substr(0, 10), "--flow 42 ") << args;
  EXPECT_FALSE(prepared.take(7).has_value());
}

// One worker process at a time: a preparation that comes while an insertion
// holds its turn starts its worker only once that turn has ended.
TEST_F(InsertionTest, APreparationWaitsForTheInsertionsTurn_ThenStartsItsWorker) {
  write_worker("mirelle.exe", normal_run(kReadLine));
  PreparedWorker prepared;
  std::thread preparing;
  {
    auto turn = lock_.try_lock_for(0ns);
    ASSERT_TRUE(turn.held());
    preparing = std::thread([&] { prepared.prepare(neighbours_, lock_, 42, [] { return true; }); });
    ASSERT_TRUE(test_support::wait_until([&] { return lock_.waiting() > 0; }, 10s));
    EXPECT_EQ(r_.cancel_events, 0);
  }
  preparing.join();
  EXPECT_EQ(r_.cancel_events, 1);
  prepared.discard();
}

TEST_F(InsertionTest, APreparedWorkerLeftUnusedIsEndedWithoutItsText) {
  write_worker("mirelle.exe", normal_run(kReadLine));
  PreparedWorker prepared;
  prepared.prepare(neighbours_, lock_, 0, [] { return true; });  // no window in front: nothing to start for
  prepared.prepare(neighbours_, lock_, 42, [] { return false; });  // the dictation ended meanwhile
  {
    // An insertion holds its turn (its worker may still be restoring the
    // clipboard): the preparation waits, and the dictation ends meanwhile.
    auto turn = lock_.try_lock_for(0ns);
    ASSERT_TRUE(turn.held());
    std::atomic<bool> dictating{true};
    std::thread preparing([&] { prepared.prepare(neighbours_, lock_, 42, [&] { return dictating.load(); }); });
    ASSERT_TRUE(test_support::wait_until([&] { return lock_.waiting() > 0; }, 10s));
    dictating = false;
    preparing.join();
  }
  EXPECT_EQ(r_.cancel_events, 0);
  prepared.prepare(neighbours_, lock_, 42, [] { return true; });
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(dir_ / "args"); }, 30s));
  prepared.discard();
  EXPECT_FALSE(prepared.take(42).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "text"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cancelled"));
}

TEST_F(InsertionTest, ChecksBeforeAnyWorker) {
  r_.recorder = 99;
  EXPECT_EQ(insert("hello", "g1", 0), PasteDelivery::not_dispatched("target_missing"));
  EXPECT_EQ(insert("hello", "g1", 99), PasteDelivery::not_dispatched("recorder_target"));
  EXPECT_EQ(insert(std::string("a\0b", 3)), PasteDelivery::not_dispatched("invalid_text"));
  EXPECT_EQ(insert(""), PasteDelivery::not_dispatched("invalid_text"));
  r_.session_trace = "t2";
  EXPECT_EQ(insert(), PasteDelivery::not_dispatched("superseded"));
  EXPECT_EQ(r_.cancel_events, 0);
  // The lock was released on every path.
  EXPECT_TRUE(lock_.try_lock_for(0ns).held());
}

TEST_F(InsertionTest, QueueTimeoutWhileAnotherInsertionHoldsTheLock) {
  auto held = lock_.try_lock_for(0ns);
  ASSERT_TRUE(held.held());
  limits_.queue_wait = 100ms;
  EXPECT_EQ(insert(), PasteDelivery::not_dispatched("queue_timeout"));
  // A target of 0 is refused at once, lock or not.
  EXPECT_EQ(insert("hello", "g1", 0), PasteDelivery::not_dispatched("target_missing"));
  EXPECT_EQ(r_.cancel_events, 0);
}

TEST_F(InsertionTest, AStrayLineThatIsNotJsonEndsTheWaitAsUncertain) {
  write_worker("mirelle.exe", std::string(kReady) + kReadFrame + "\nout Fatal: something odd\\n\nexit 0");
  EXPECT_EQ(insert(), (PasteDelivery{K::dispatch_uncertain, ""}));
}

TEST(InsertionLockOrder, WaitersAreServedInArrivalOrder) {
  InsertionLock lock;
  auto first = lock.try_lock_for(0ns);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = lock.try_lock_for(30s);
      std::lock_guard record(order_mutex);
      order.push_back(i);
    });
    // Each waiter is queued before the next starts, so arrival order is the
    // order of i.
    if (!test_support::wait_until([&] { return lock.waiting() == static_cast<std::size_t>(i) + 1; })) {
      ADD_FAILURE() << "waiter " << i << " did not queue";
      break;
    }
  }
  // One that gives up leaves the queue without blocking the others.
  EXPECT_FALSE(lock.try_lock_for(10ms).held());
  EXPECT_EQ(lock.waiting(), 5u);
  first.release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora::mirelle
