// Figures of the input helper bridge, one line each ("name value unit"):
// - helper_line_to_event_median: one travik line through the event loop to
//   its event (headless, no process);
// - insertion_own_share_median: velmora's share of an insertion with a
//   worker answering at once: from the call to the worker started, plus
//   from the worker's final line to the PasteDelivery (the worker is this
//   program in its --fake-worker mode, stamping its lines with the shared
//   monotonic clock);
// - capture_round_trip_median (with --wine, under scripts/with-wine):
//   "capture_on" to "capture_updated" back from travik.exe;
// - whole_insertion_median (with --wine-insertion, under scripts/with-wine):
//   one insertion through mirelle.exe into a target that reads at once.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "mirelle/insertion.h"
#include "native_helper/commands.h"
#include "native_helper/event_loop.h"
#include "native_helper/native_helper.h"
#include "tests/bridge_wine/real_insertion.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the mode its first argument names; with none it measures line_to_event and then
// insertion_share. The insertion figure spans two processes: insertion_share writes a script
// called mirelle.exe that starts this same program as fake_worker, and that worker leaves a now_ns
// stamp in a file. The parent subtracts the stamp from its own now_ns reading, which works because
// the steady clock on Linux is one clock for all processes. The two Wine modes drive real programs
// instead and print a median of the round trips or insertions that came through.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using velmora::bench::median;

// Plays the worker's side in fixed order: ready, then the text from standard input, then the
// dispatch, read and complete lines.
int fake_worker() {
  std::printf("{\"protocol\":5,\"event\":\"ready\"}\n");
  // Output to a pipe is buffered, so without this flush the parent could wait for "ready" while
  // this process waits for the header.
  std::fflush(stdout);
  std::string header;
  std::getline(std::cin, header);
  // The header starts with the length of the text in bytes: "5" makes the read below take exactly
  // 5 bytes, with no line end needed after them.
  std::string text(std::stoul(header), '\0');
  std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
  std::printf("{\"protocol\":5,\"event\":\"dispatch\",\"status\":\"dispatched\",\"sent\":4}\n");
  std::fflush(stdout);
  // The moment of the final line, on the clock both processes share.
  if (const char* stamp_file = std::getenv("VELMORA_BENCH_STAMP")) {
    // The temporary stream closes at the end of this statement, so the stamp is in the file before
    // the next line can reach the parent.
    std::ofstream(stamp_file) << now_ns();
  }
  std::printf("{\"protocol\":5,\"event\":\"read\",\"status\":\"read\",\"sent\":4,\"read\":true}\n");
  std::fflush(stdout);
  // Needs no flush of its own, as returning from main flushes standard output.
  std::printf("{\"protocol\":5,\"event\":\"complete\",\"status\":\"read\",\"sent\":4}\n");
  return 0;
}

// Fixed answers for a signed-in, verified user with no recording and no shortcut capture; emit_all
// is the one callback that reports back, through on_event.
native_helper::HelperNeighbours quiet_neighbours(std::function<void()> on_event) {
  native_helper::HelperNeighbours n;
  n.resource_directory = []() -> Result<std::filesystem::path> { return std::filesystem::path("/nonexistent"); };
  n.emit_all = [on_event](const std::string&, const std::string&) { on_event(); };
  n.emit_app_notice_text = [](const std::string&) {};
  n.handle_hotkey_trigger = [](const native_helper::HotkeyLine&) {};
  n.cancel_dictation_from_helper = [] {};
  n.schedule_paste_recovery = [] {};
  n.start_typing_hint_check = [] {};
  n.enqueue_correction_job = [](const native_helper::ReportedCorrection&) -> Result<void> { return {}; };
  n.onboarding_active = [] { return false; };
  n.hotkey_capture_active = [] { return false; };
  n.signed_in = [] { return true; };
  n.session_verified = [] { return true; };
  n.recorder_active = [] { return false; };
  n.shortcut_lists = [] { return std::make_pair(std::vector<std::string>{"RightAlt"}, std::vector<std::string>{}); };
  // Never calls the function it is given, so there is no tracked correction to work on.
  n.with_tracked_correction = [](const std::function<void(native_helper::TrackedCorrection&)>&) {};
  return n;
}

// The line is handed straight to the event loop function, so no pipe or process is part of this
// figure.
void line_to_event() {
  int events = 0;
  platform::DirectStarter starter;
  auto helper = std::make_shared<native_helper::NativeHelper>(quiet_neighbours([&] { ++events; }), starter);
  std::vector<double> samples;
  for (int i = 0; i < 20000; ++i) {
    const auto began = Clock::now();
    native_helper::native_helper_event_loop(*helper, "hotkey_down:dictate");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  std::printf("helper_line_to_event_median %.3f us\n", median(samples));
}

// Times the worker's start inside the run.
class TimingStarter final : public platform::ProcessStarter {
 public:
  // The time is taken after the start returns, so creating the process counts towards velmora's
  // share.
  Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ChildCommand& command) override {
    auto started = direct_.start(command);
    started_at = Clock::now();
    return started;
  }
  // Holds the latest start and is overwritten by the next, so it must be read before another
  // insertion begins.
  Clock::time_point started_at;

 private:
  platform::DirectStarter direct_;
};

void insertion_share(const std::string& self) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  const std::filesystem::path dir = pattern;
  {
    // The enclosing block closes the script before it is run: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(dir / "mirelle.exe");
    // exec puts the worker in the shell's place, so it is the direct child and owns the pipes.
    script << "#!/bin/sh\nexec '" << self << "' --fake-worker\n";
  }
  ::chmod((dir / "mirelle.exe").c_str(), 0755);
  TimingStarter starter;
  mirelle::InsertionNeighbours n;
  n.resource_directory = [dir]() -> Result<std::filesystem::path> { return dir; };
  n.starter = &starter;
  // A cancel event with a real name that ignores set(), as no run here is cancelled.
  struct NoCancel final : mirelle::CancelEvent {
    std::string name_ = mirelle::new_cancel_event_name();
    const std::string& name() const override { return name_; }
    Result<void> set() override { return {}; }
  };
  n.create_cancel_event = []() -> Result<std::unique_ptr<mirelle::CancelEvent>> {
    return std::unique_ptr<mirelle::CancelEvent>(std::make_unique<NoCancel>());
  };
  // This 1 and the "t" of current_session are the values the request below carries, so the
  // insertion finds the situation unchanged.
  n.foreground_window = [] { return std::optional<std::uint64_t>(1); };
  n.recorder_window_handle = [] { return std::optional<std::uint64_t>(); };
  n.current_session = [] { return mirelle::SessionNow{"t", true}; };
  n.emit_paste_dispatched = [](const std::string&) -> Result<void> { return {}; };
  n.send_correction_paste_dispatched = [](const std::string&) -> Result<void> { return {}; };
  n.send_previous_clipboard = [](const std::string&, const std::string&) -> Result<void> { return {}; };
  n.emit_app_notice_text = [](const std::string&) {};
  std::vector<std::thread> runs;
  // Keeps the threads so that the loop can join them; destroying a thread that was not joined
  // would end the program.
  n.spawn_blocking = [&runs](std::function<void()> work) { runs.emplace_back(std::move(work)); };
  mirelle::InsertionLock lock;
  // Reaches the worker through the environment, which the script and the program it turns into
  // inherit.
  const std::string stamp_file = (dir / "stamp").string();
  ::setenv("VELMORA_BENCH_STAMP", stamp_file.c_str(), 1);
  std::vector<double> to_start, from_final;
  for (int i = 0; i < 60; ++i) {
    const auto began = Clock::now();
    auto delivery = mirelle::insert_text_via_clipboard_worker(n, lock, {"hello", "t", std::nullopt, 1});
    // Read before the joins, so waiting for background work stays out of the figure.
    const std::int64_t returned = now_ns();
    for (auto& run : runs) run.join();
    runs.clear();
    // Skips both measurements of a failed run, which keeps to_start and from_final equally long
    // and paired by index.
    if (delivery.kind != mirelle::PasteDeliveryKind::inserted) continue;
    std::int64_t stamp = 0;
    std::ifstream(stamp_file) >> stamp;
    to_start.push_back(std::chrono::duration<double, std::milli>(starter.started_at - began).count());
    // Nanoseconds to milliseconds: a gap of 250,000 ns becomes 0.25 ms.
    from_final.push_back(static_cast<double>(returned - stamp) / 1e6);
  }
  if (to_start.empty()) return;
  std::vector<double> total;
  // Adds per run before taking the median, as medians do not add up: starts 1, 2, 9 with ends 9,
  // 1, 2 give sums 10, 3, 11 and a median of 10, not 2 + 2.
  for (std::size_t i = 0; i < to_start.size(); ++i) total.push_back(to_start[i] + from_final[i]);
  std::printf("insertion_call_to_worker_started_median %.3f ms\n", median(to_start));
  std::printf("insertion_final_line_to_delivery_median %.3f ms\n", median(from_final));
  std::printf("insertion_own_share_median %.3f ms\n", median(total));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Reads one line from the child's output, "" at the end.
std::string read_line(int fd, std::string& pending) {
  // One read may bring several lines or part of one, so pending carries the rest to the next call:
  // "a\nb" returns "a" and keeps "b".
  for (;;) {
    const auto newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // Windows programs may end lines with a carriage return and a newline; the comparisons in
      // the callers expect neither.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return {};
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

void capture_round_trip(const std::string& travik) {
  platform::WineStarter wine{platform::WineSettings{}};
  platform::ChildCommand command;
  command.program = travik;
  // Nobody here reads the error stream, and an unread pipe could fill up and block the child.
  command.error = platform::StreamSetup::null;
  auto started = wine.start(command);
  if (!started.has_value()) return;
  auto& child = *started.value();
  platform::OwnedFd input = child.take_input();
  platform::OwnedFd output = child.take_output();
  std::string pending;
  // Passes over other lines until the ready line, so the program's start-up is not timed.
  for (std::string line = read_line(output.get(), pending); line != "ready\t2"; line = read_line(output.get(), pending)) {
    if (line.empty() && pending.empty()) return;
  }
  std::vector<double> samples;
  for (int i = 0; i < 200; ++i) {
    // Alternates so that each command changes the state; both are answered by "capture_updated",
    // and both count in the median.
    const char* command_line = i % 2 == 0 ? "capture_on\n" : "capture_off\n";
    const auto began = Clock::now();
    if (!platform::write_all(input.get(), command_line).has_value()) return;
    for (std::string line = read_line(output.get(), pending); line != "capture_updated";
         line = read_line(output.get(), pending)) {
      if (line.empty() && pending.empty()) return;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  // Closing the input tells the child that no more commands come, and must happen before the wait
  // for its exit.
  input.reset();
  (void)child.wait_exit();
  std::printf("capture_round_trip_median %.3f ms\n", median(samples));
}

void whole_insertion(const native_helper::testing::RealInsertionPrograms& programs) {
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  const std::filesystem::path dir = pattern;
  std::vector<double> samples;
  for (int i = 0; i < 10; ++i) {
    auto run = native_helper::testing::run_real_insertion(programs, dir, "bench text");
    // Failed insertions are left out, so the median may rest on fewer than 10 samples.
    if (run.has_value() && run.value().delivery.kind == mirelle::PasteDeliveryKind::inserted) {
      samples.push_back(run.value().whole_ms);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!samples.empty()) std::printf("whole_insertion_median %.3f ms\n", median(samples));
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first: a worker that missed this branch would run the benchmark again and start
  // workers of its own.
  if (argc > 1 && std::string(argv[1]) == "--fake-worker") return fake_worker();
  if (argc > 4 && std::string(argv[1]) == "--wine-insertion") {
    // Three program paths follow the mode, hence the test for more than four arguments.
    whole_insertion({argv[2], argv[3], argv[4]});
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--wine") {
    capture_round_trip(argv[2]);
    return 0;
  }
  line_to_event();
  // Resolved to the real path here, because /proc/self/exe inside the script would name the shell.
  insertion_share(std::filesystem::canonical("/proc/self/exe").string());
  return 0;
}
