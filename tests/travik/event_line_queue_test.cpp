/*
 * Checks that lines from several threads reach one writer function whole, in order and one at a
 * time. Before start_writer and after stop_writer a line is written on the calling thread; in
 * between it is queued for the writer thread, and the stop writes out what is left. The tests put
 * a recording function behind the queue and compare what arrived.
 */
#include "travik/event_line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace travik {
namespace {

using namespace std::chrono_literals;

// Records lines and notices a write that starts while another is running.
struct RecordingWriter {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};

  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // queue; the tests declare it first.
  EventLineQueue::LineWriter make() {
    return [this](std::string_view line) {
      // The counter is raised before the lock is taken, so a second write that enters meanwhile
      // sees a value other than 0. Raised under the lock, it could not show an overlap.
      if (writing.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(line);
      }
      writing.fetch_sub(1);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

TEST(EventLineQueue, WritesDirectlyWithoutWriter_AndInQueueOrderWithIt) {
  RecordingWriter out;
  EventLineQueue queue(out.make());
  queue.emit_line("before");
  EXPECT_EQ(out.snapshot(), std::vector<std::string>{"before"}) << "no writer yet: written on the calling thread";
  queue.start_writer();
  for (int i = 0; i < 100; ++i) queue.emit_line("line " + std::to_string(i));
  queue.stop_writer();
  const std::vector<std::string> lines = out.snapshot();
  ASSERT_EQ(lines.size(), 101u) << "the stop writes out everything queued before it";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i + 1], "line " + std::to_string(i));
  queue.emit_line("after");
  EXPECT_EQ(out.snapshot().back(), "after") << "after the join, lines are written directly again";
}

TEST(EventLineQueue, ConcurrentEmitters_ProduceWholeLinesInEachThreadsOrder) {
  RecordingWriter out;
  EventLineQueue queue(out.make());
  queue.start_writer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < 500; ++i) queue.emit_line(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  // Joined before the stop so that the 4 x 500 lines have been handed over when it drains.
  for (std::thread& thread : threads) thread.join();
  queue.stop_writer();
  const std::vector<std::string> lines = out.snapshot();
  ASSERT_EQ(lines.size(), 2000u);
  // Threads may interleave freely, but the numbers of one thread must come in order. The first
  // character is enough to tell the thread because the ids are 0 to 3.
  int next[4] = {};
  for (const std::string& line : lines) {
    const int t = line[0] - '0';
    EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  EXPECT_FALSE(out.overlapped);
}

// The stop must not turn producers into direct writers beside the draining
// writer: a line emitted meanwhile is written by the writer or dropped, and
// emitting never waits for a writer stuck on a full pipe.
TEST(EventLineQueue, LineEmittedWhileTheStopDrains_IsNeverWrittenBesideTheWriter) {
  RecordingWriter out;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  bool writer_blocked = false;
  EventLineQueue::LineWriter record = out.make();
  EventLineQueue queue([&](std::string_view line) {
    // Held before record is called, so a line written directly by another thread would land ahead
    // of this one and break the order checked below.
    if (line == "first") {
      std::unique_lock<std::mutex> lock(gate_mutex);
      writer_blocked = true;
      gate_changed.notify_all();
      gate_changed.wait(lock, [&] { return gate_open; });
    }
    record(line);
  });
  queue.start_writer();
  queue.emit_line("first");
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, 5s, [&] { return writer_blocked; }));
  }
  auto emit = [&queue](const char* line) {
    return std::async(std::launch::async, [&queue, line] { queue.emit_line(line); });
  };
  // A line that waited for the pipe would wait until the gate opens, after
  // these bounds; they only end a test that would hang.
  ASSERT_EQ(emit("second").wait_for(10s), std::future_status::ready) << "queueing never waits for the pipe";

  // The stop waits for the writer, which is still held, so it needs a thread of its own.
  std::thread stopper([&queue] { queue.stop_writer(); });
  // The pause gives the stop time to begin but does not prove that it has, so both two and three
  // lines are accepted below.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(emit("during stop").wait_for(10s), std::future_status::ready)
      << "a line racing the stop must not wait for the writer";
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  stopper.join();

  const std::vector<std::string> lines = out.snapshot();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "second");
  EXPECT_LE(lines.size(), 3u);
  if (lines.size() == 3) {
    EXPECT_EQ(lines[2], "during stop") << "if written, then by the writer, in order";
  }
  EXPECT_FALSE(out.overlapped);
}

TEST(EventLineQueue, ExchangeWriter_CapturesDirectOutput) {
  RecordingWriter out;
  EventLineQueue queue(out.make());
  std::vector<std::string> captured;
  EventLineQueue::LineWriter previous =
      queue.exchange_writer([&captured](std::string_view line) { captured.emplace_back(line); });
  queue.emit_line("captured");
  // The capturing function refers to a local vector, so the earlier one is put back before that
  // goes away.
  queue.exchange_writer(std::move(previous));
  queue.emit_line("restored");
  EXPECT_EQ(captured, std::vector<std::string>{"captured"});
  EXPECT_EQ(out.snapshot(), std::vector<std::string>{"restored"});
}

}  // namespace
}  // namespace travik
