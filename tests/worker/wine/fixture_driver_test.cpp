// The caller of the worker's fixture mode: waits for "ready", writes the
// framed payload, reads the event lines, signals the cancel event inside the
// pause of the cancel scenarios (and runs them once without it), and takes
// the exit code as the verdict. Then the bad inputs, which must end as normal
// runs or with their exit codes, never as a fixture run on the user's desktop.

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "event_lines.h"
#include "helper_shape.h"

namespace mirelle::testing {
namespace {

constexpr char kPayload[] = "new ASCII payload";
constexpr std::int64_t kPauseMs = 2800;
// Wine and a loaded machine add to a pause, never take from it.
constexpr std::int64_t kPauseSlackMs = 1500;

// Where a scenario pauses: between the line of this event (and phase, for
// progress) and the next line.
enum class PauseAfter { none, snapshot, published, read };

struct Scenario {
  const char* name;
  bool signal_cancel;
  std::vector<std::string> events;  // after "ready"
  std::string status;
  std::string restored;
  std::string restore_reason;
  PauseAfter pause = PauseAfter::none;
  std::int64_t pause_ms = kPauseMs;
  bool terminal = false;  // Ctrl+Shift+V: 6 keys expected
  // What the step after the pause may add: the restore of 120 MiB takes
  // seconds under Wine.
  std::int64_t slack_ms = kPauseSlackMs;
};

const std::vector<std::string> kReadRun = {"progress", "progress", "clipboard_context", "dispatch", "read",
                                           "complete"};
const std::vector<std::string> kNoReadRun = {"progress", "progress", "clipboard_context", "dispatch", "complete"};
const std::vector<std::string> kCancelledRun = {"progress", "progress", "complete"};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"default", false, kReadRun, "read", "true", "clipboard_read"},
      {"late-read", false, kReadRun, "read", "true", "clipboard_read"},
      {"slow-prepare-late-read", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::snapshot, 2100},
      {"delay-before-publish", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::snapshot},
      {"delay-after-publish", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::published},
      {"delay-after-read", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::read},
      {"user-copy", false, kReadRun, "read", "false", "clipboard_changed"},
      {"restore-failure", false, kReadRun, "read", "false", "restore_failed"},
      {"no-read", false, kNoReadRun, "unverified", "false", "not_read_new_text_retained"},
      {"target-changed", false, {"complete"}, "target_changed", "false", "not_requested"},
      {"file-drop", false, kReadRun, "read", "true", "clipboard_read"},
      {"file-drop-cancel", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::published},
      {"file-drop-cancel", true, kCancelledRun, "cancelled_before_dispatch", "true", "cancelled_before_dispatch",
       PauseAfter::published},
      {"large-snapshot", false, kReadRun, "read", "true", "clipboard_read"},
      {"large-snapshot-cancel", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::published,
       kPauseMs, false, 8000},
      {"large-snapshot-cancel", true, kCancelledRun, "cancelled_before_dispatch", "true",
       "cancelled_before_dispatch", PauseAfter::published, kPauseMs, false, 8000},
      {"ctrl-shift-v-basic", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::none, kPauseMs, true},
      {"ctrl-shift-v-no-read", false, kNoReadRun, "unverified", "false", "not_read_new_text_retained",
       PauseAfter::none, kPauseMs, true},
      // 4 of 6 keys: no dispatch notice, but the read still confirms it.
      {"ctrl-shift-v-partial", false, {"progress", "progress", "read", "complete"}, "partial_dispatch", "true",
       "clipboard_read", PauseAfter::none, kPauseMs, true},
      {"ctrl-shift-v-delay-after-read", false, kReadRun, "read", "true", "clipboard_read", PauseAfter::read,
       kPauseMs, true},
  };
  return all;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class NamedEvent {
 public:
  explicit NamedEvent(const std::wstring& name) : name_(name), handle_(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~NamedEvent() {
    if (handle_) CloseHandle(handle_);
  }
  const std::wstring& name() const { return name_; }
  void set() { SetEvent(handle_); }

 private:
  std::wstring name_;
  HANDLE handle_;
};

// Index of the line after which the scenario pauses.
std::size_t pause_line(const Scenario& scenario, const std::vector<OutputLine>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string event = json_field(lines[i].text, "event");
    const std::string phase = json_field(lines[i].text, "phase");
    if (scenario.pause == PauseAfter::snapshot && event == "progress" && phase == "snapshot") return i;
    if (scenario.pause == PauseAfter::published && event == "progress" && phase == "published") return i;
    if (scenario.pause == PauseAfter::read && event == "read") return i;
  }
  return lines.size();
}

class FixtureScenario : public ::testing::TestWithParam<std::tuple<Shape, std::size_t>> {};

TEST_P(FixtureScenario, EndsAsACorrectWorkerRunWithAPassingVerdict) {
  const auto [shape, index] = GetParam();
  const Scenario& scenario = scenarios()[index];
  NamedEvent cancel(L"VelmoraFixtureCancel" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(index));
  ChildProcess run(shape_program(shape),
                   shape_arguments(shape, {L"--fixture", widen(scenario.name), L"--cancel-event", cancel.name()}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 35000)) << run.error_output();
  run.write(framed(kPayload));
  if (scenario.signal_cancel) {
    // 120 MiB seeded and copied before publication: seconds on a loaded machine.
    ASSERT_TRUE(run.wait_line([](const std::string& line) { return json_field(line, "phase") == "published"; },
                              90000));
    cancel.set();
  }
  const std::optional<DWORD> code = run.wait_exit(150000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0u) << run.error_output();
  EXPECT_EQ(run.error_output(), "");

  std::vector<OutputLine> lines = run.timed_lines();
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());  // ready
  EXPECT_EQ(event_names(lines), scenario.events);
  const OutputLine* complete = find_event(lines, "complete");
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(json_field(complete->text, "status"), scenario.status);
  EXPECT_EQ(json_field(complete->text, "restored"), scenario.restored);
  EXPECT_EQ(json_field(complete->text, "restoreReason"), scenario.restore_reason);
  EXPECT_EQ(json_field(complete->text, "inputEvidence"), "<missing>") << "a fixture run has no evidence monitor";
  if (scenario.events.size() > 1) {
    EXPECT_EQ(json_field(complete->text, "expectedKeyEvents"), scenario.terminal ? "6" : "4");
    EXPECT_EQ(json_field(complete->text, "pasteShortcut"), scenario.terminal ? "ctrl_shift_v" : "ctrl_v");
  }
  const std::string name = scenario.name;
  if (scenario.signal_cancel) {
    EXPECT_EQ(json_field(complete->text, "cancelled"), "true");
  }
  if (name == "target-changed") {
    EXPECT_EQ(json_field(complete->text, "phase"), "target");
  }
  if (name == "ctrl-shift-v-partial") {
    EXPECT_EQ(json_field(complete->text, "sent"), "4");
  }

  const std::size_t at = pause_line(scenario, lines);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i + 1].text.substr(0, 60));
    const std::int64_t gap = lines[i + 1].at_ms - lines[i].at_ms;
    if (i == at) {
      EXPECT_GE(gap, scenario.pause_ms - 50);
      EXPECT_LE(gap, scenario.pause_ms + scenario.slack_ms);
    } else if (scenario.pause != PauseAfter::none && scenario.slack_ms == kPauseSlackMs) {
      // (Copying 120 MiB can itself take longer than a pause under Wine.)
      EXPECT_LT(gap, scenario.pause_ms) << "paused at the wrong step";
    }
  }
  if (name == "late-read") {
    const OutputLine* dispatch = find_event(lines, "dispatch");
    const OutputLine* read = find_event(lines, "read");
    ASSERT_TRUE(dispatch && read);
    EXPECT_GE(read->at_ms - dispatch->at_ms, 800);
  }
}

std::string scenario_test_name(const ::testing::TestParamInfo<std::tuple<Shape, std::size_t>>& info) {
  const Scenario& scenario = scenarios()[std::get<1>(info.param)];
  std::string name = std::string(shape_name(std::get<0>(info.param))) + "_" + scenario.name;
  if (scenario.signal_cancel) name += "_signalled";
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// Every scenario as mirelle.exe; as travik.exe --mirelle the scenarios whose
// set-up depends on the program (its own path as the dropped file, the
// isolation, the cancel event, the chord claim), not all twenty again.
INSTANTIATE_TEST_SUITE_P(Mirelle, FixtureScenario,
                         ::testing::Combine(::testing::Values(Shape::mirelle),
                                            ::testing::Range<std::size_t>(0, scenarios().size())),
                         scenario_test_name);
INSTANTIATE_TEST_SUITE_P(Travik, FixtureScenario,
                         ::testing::Combine(::testing::Values(Shape::travik),
                                            ::testing::Values<std::size_t>(0, 9, 10, 12, 18)),
                         scenario_test_name);

// Held by the test while a bad input runs: a run that tried to enter the
// private desktop would wait for it, so a quick exit shows it never did.
class HeldTestLock {
 public:
  HeldTestLock() : handle_(CreateMutexW(nullptr, TRUE, L"Local\\VelmoraClipboardPrivateTests")) {}
  ~HeldTestLock() {
    if (handle_) {
      ReleaseMutex(handle_);
      CloseHandle(handle_);
    }
  }

 private:
  HANDLE handle_;
};

struct BadInput {
  const char* name;
  std::vector<std::wstring> arguments;
  std::string input;  // written, then the input is closed
  DWORD exit_code;
  bool ready;
  std::string error;  // exact standard error
};

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> all = {
      // A normal run: the foreground window, then an empty length line.
      {"fixture_without_scenario", {L"--fixture"}, "", 1, true, "mirelle failed\n"},
      // A normal run: "x" is no window handle.
      {"self_test_with_an_argument", {L"--self-test", L"x"}, "", 1, true, "mirelle failed\n"},
      {"fixture_reader_not_a_number", {L"--fixture-reader", L"abc"}, "", 1, false, "mirelle failed\n"},
      {"fixture_reader_out_of_range", {L"--fixture-reader", L"4294967296"}, "", 1, false, "mirelle failed\n"},
  };
  return all;
}

class FixtureBadInput : public ::testing::TestWithParam<std::tuple<Shape, std::size_t>> {};

TEST_P(FixtureBadInput, EndsWithoutEnteringThePrivateDesktop) {
  const auto [shape, index] = GetParam();
  const BadInput& bad = bad_inputs()[index];
  HeldTestLock lock;
  ChildProcess run(shape_program(shape), shape_arguments(shape, bad.arguments));
  ASSERT_TRUE(run.started());
  run.write(bad.input);
  run.close_input();
  const std::optional<DWORD> code = run.wait_exit(15000);
  ASSERT_TRUE(code.has_value()) << "still running: waiting for the test lock?";
  EXPECT_EQ(*code, bad.exit_code);
  EXPECT_EQ(run.error_output(), bad.error);
  const std::vector<OutputLine> lines = run.timed_lines();
  if (bad.ready) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "{\"protocol\":5,\"event\":\"ready\"}");
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(BothShapes, FixtureBadInput,
                         ::testing::Combine(::testing::Values(Shape::mirelle, Shape::travik),
                                            ::testing::Range<std::size_t>(0, bad_inputs().size())),
                         [](const auto& info) {
                           return std::string(shape_name(std::get<0>(info.param))) + "_" +
                                  bad_inputs()[std::get<1>(info.param)].name;
                         });

struct BadFrame {
  const char* name;
  std::string input;
  bool cancel_event_missing;
};

class FixtureBadFrame : public ::testing::TestWithParam<BadFrame> {};

TEST_P(FixtureBadFrame, ExitsTwoAfterReady) {
  const BadFrame& bad = GetParam();
  std::vector<std::wstring> arguments = {L"--fixture", L"default"};
  if (bad.cancel_event_missing) {
    arguments.push_back(L"--cancel-event");
    arguments.push_back(L"VelmoraNoSuchFixtureEvent");
  }
  ChildProcess run(shape_program(Shape::mirelle), detached_child(arguments));
  ASSERT_TRUE(run.started());
  run.write(bad.input);
  run.close_input();
  const std::optional<DWORD> code = run.wait_exit(35000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 2u);
  EXPECT_EQ(run.error_output(), "");
  const std::vector<OutputLine> lines = run.timed_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "{\"protocol\":5,\"event\":\"ready\"}");
}

INSTANTIATE_TEST_SUITE_P(Frames, FixtureBadFrame,
                         ::testing::Values(BadFrame{"NotUtf8", "3\n\xC3\x28\x41", false},
                                           BadFrame{"FewerBytesThanAnnounced", "10\nabc", false},
                                           BadFrame{"CancelEventMissing", framed(kPayload), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixtureReader, RefusesAnInteractiveStationAndLeavesItsClipboardAlone) {
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(OpenClipboard(window));
  EmptyClipboard();
  HGLOBAL text = GlobalAlloc(GMEM_MOVEABLE, sizeof L"new ASCII payload");
  std::memcpy(GlobalLock(text), L"new ASCII payload", sizeof L"new ASCII payload");
  GlobalUnlock(text);
  ASSERT_NE(SetClipboardData(CF_UNICODETEXT, text), nullptr);
  CloseClipboard();
  const DWORD sequence = GetClipboardSequenceNumber();

  for (Shape shape : {Shape::mirelle, Shape::travik}) {
    SCOPED_TRACE(shape_name(shape));
    ChildProcess run(shape_program(shape), shape_arguments(shape, {L"--fixture-reader", L"13"}));
    ASSERT_TRUE(run.started());
    run.close_input();
    const std::optional<DWORD> code = run.wait_exit(15000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1u);
    EXPECT_EQ(run.error_output().rfind("mirelle failed: reader fixture requires private station error=", 0), 0u)
        << run.error_output();
  }
  // The reader read nothing here: our window still owns the same content.
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence);
  EXPECT_EQ(GetClipboardOwner(), window);
  DestroyWindow(window);
}

TEST(FixtureIsolation, ASecondRunWaitsForTheFirstToExit) {
  ChildProcess first(shape_program(Shape::mirelle), shape_arguments(Shape::mirelle, {L"--fixture", L"default"}));
  ChildProcess second(shape_program(Shape::travik), shape_arguments(Shape::travik, {L"--fixture", L"default"}));
  ASSERT_TRUE(first.started() && second.started());
  // Whichever got the test lock says ready; the other must stay silent
  // while the holder waits for its payload.
  ChildProcess* holder = nullptr;
  const std::int64_t until = steady_ms() + 35000;
  while (!holder && steady_ms() < until) {
    if (first.wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 20)) {
      holder = &first;
    } else if (second.wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 20)) {
      holder = &second;
    }
  }
  ASSERT_NE(holder, nullptr);
  ChildProcess* waiter = holder == &first ? &second : &first;
  EXPECT_FALSE(waiter->wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 500));

  // Until the holder has ended, the waiter has written no ready: a ready
  // already received at a moment the holder is still seen running was
  // written while it ran. (When the two lines were received says nothing of
  // their order: each pipe has a reader thread of its own, and a busy machine
  // may run the waiter's first.)
  holder->write(framed(kPayload));
  const std::int64_t holder_until = steady_ms() + 30000;
  while (holder->running() && steady_ms() < holder_until) {
    const bool ready = waiter->wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 10).has_value();
    ASSERT_FALSE(ready && holder->running()) << "the second run said ready while the first still ran";
  }
  ASSERT_EQ(holder->wait_exit(30000), std::optional<DWORD>(0));
  const std::optional<OutputLine> holder_complete =
      holder->wait_line([](const std::string& line) { return json_field(line, "event") == "complete"; }, 1000);
  const std::optional<OutputLine> waiter_ready = waiter->wait_line_starting("{\"protocol\":5,\"event\":\"ready\"}", 35000);
  ASSERT_TRUE(holder_complete && waiter_ready);
  waiter->write(framed(kPayload));
  EXPECT_EQ(waiter->wait_exit(30000), std::optional<DWORD>(0)) << waiter->error_output();
}

}  // namespace
}  // namespace mirelle::testing
