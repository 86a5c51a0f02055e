// mirelle.exe end to end under Wine: a target window that reads the text on
// the paste chord (or does not), other programs that take or read the
// clipboard mid-transaction, the cancel event at each step, and malformed
// input. Each scenario checks the event lines, the outcome, and what the
// clipboard holds afterwards.

#include <gtest/gtest.h>

#include <memory>

#include "tests/helpers/child_process.h"
#include "clipboard_state.h"
#include "event_lines.h"

namespace mirelle::testing {
namespace {

using namespace velmora::wine_testing;

// The same text as the UTF-8 constant below: U+00E9 is C3 A9 and U+4E2D is E4 B8 AD. The worker is
// fed the UTF-8 form, and what the target and the clipboard hold is compared with this one, so the
// two must change together.
const std::wstring kDictatedW = L"dictated text \u00e9\u4e2d";
const std::string kDictatedUtf8 = "dictated text \xC3\xA9\xE4\xB8\xAD";
// ASCII alone, so the expected CF_TEXT bytes do not depend on the ANSI code page in use.
const std::string kAsciiDictated = "dictated ascii";

// Hex of the block a reader of CF_UNICODETEXT should get, terminator included: the 16 units of
// kDictatedW and the closing zero make 17 units, or 34 bytes.
std::string unicode_block_hex(const std::wstring& text) {
  return bytes_hex(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// What is left of a worker run once the process has ended. The lookups return a placeholder text
// when an event line is absent, so a comparison fails with a readable message and no null line is
// dereferenced.
struct RunResult {
  std::vector<OutputLine> lines;
  // Optional, so that a run without an exit code cannot compare equal to 0.
  std::optional<DWORD> exit_code;
  std::string error;
  std::int64_t started_at_ms = 0;

  std::vector<std::string> events() const { return event_names(lines); }
  std::string complete(const std::string& key) const {
    const OutputLine* line = find_event(lines, "complete");
    return line ? json_field(line->text, key) : "<no complete line>";
  }
  std::string of(const std::string& event, const std::string& key) const {
    const OutputLine* line = find_event(lines, event);
    return line ? json_field(line->text, key) : "<no " + event + " line>";
  }
};

// The tests share one pattern: seed the clipboard, start a target window and perhaps an
// interloper, run the worker to its end, then compare its event lines, the target's own output and
// the clipboard. Each test gets a fresh fixture, but the clipboard is shared by the whole session,
// so every test that looks at it seeds it first.
class WorkerRun : public ::testing::Test {
 protected:
  // The running target program and its window handle. The handle stays text because it goes
  // straight onto the worker's command line.
  struct Target {
    std::unique_ptr<ChildProcess> process;
    std::wstring hwnd;
    // Lines the target printed so far, without their prefix: "read 13 6400" gives "13 6400", the
    // format number and then the bytes in hex. It does not wait, so a test that expects a late
    // read waits for the line first.
    std::vector<std::string> reads() const {
      std::vector<std::string> out;
      for (const OutputLine& line : process->timed_lines()) {
        if (line.text.rfind("read ", 0) == 0) out.push_back(line.text.substr(5));
      }
      return out;
    }
    // Same for key messages: "key down 17 564d5054" gives "down 17 564d5054". An empty result is
    // how tests show that no paste chord arrived.
    std::vector<std::string> keys() const {
      std::vector<std::string> out;
      for (const OutputLine& line : process->timed_lines()) {
        if (line.text.rfind("key ", 0) == 0) out.push_back(line.text.substr(4));
      }
      return out;
    }
  };

  // Returns once the target has printed its window handle, as the worker needs that handle as an
  // argument. The optional event name is passed on for the target to signal after its read.
  Target start_target(const std::wstring& mode, const std::wstring& after_read_event = L"") {
    Target target;
    std::vector<std::wstring> args = {L"target", mode};
    if (!after_read_event.empty()) args.push_back(after_read_event);
    target.process = std::make_unique<ChildProcess>(windows_path(TEST_TARGET_EXE), detached_child(args));
    std::optional<OutputLine> line = target.process->wait_line_starting("hwnd ");
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. On
    // failure hwnd stays empty and the caller carries on.
    EXPECT_TRUE(line.has_value()) << "the target window did not come up";
    // Skips the five characters of "hwnd " and widens the rest one by one, which is enough for
    // digits.
    if (line) target.hwnd = std::wstring(line->text.begin() + 5, line->text.end());
    return target;
  }

  std::unique_ptr<ChildProcess> start_interloper(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> all = {L"interloper"};
    all.insert(all.end(), args.begin(), args.end());
    // Another program than the target: a reader of the target's own
    // executable would count as the target.
    auto process = std::make_unique<ChildProcess>(windows_path(TEST_CLIPBOARD_USER_EXE), detached_child(all));
    // Waiting for "ready" here means the interloper is already up when the worker is started, so
    // it has a chance to act within the short settle.
    EXPECT_TRUE(process->wait_line_starting("ready").has_value());
    return process;
  }

  // A fresh named cancel event, unsignalled.
  std::wstring new_cancel_event() {
    // Static, so the number goes on rising across tests although each has its own fixture. With
    // the process id in the name, neither an earlier test nor another test process shares the
    // event.
    static int counter = 0;
    const std::wstring name = L"Local\\VelmoraWorkerTestCancel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter);
    // Manual reset, initially unsignalled: once set it stays set, so a cancel given before the
    // worker first looks is not lost. The event has to exist before the worker starts, since a
    // name that cannot be opened ends the worker with exit code 2.
    cancel_event_ = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    return name;
  }
  void signal_cancel() { SetEvent(cancel_event_); }

  // Runs a worker program from start to exit. The hook lets a test act while the worker is busy,
  // for example to signal the cancel at a given event line.
  RunResult run_worker(const std::vector<std::wstring>& args, const std::string& input,
                       const std::function<void(ChildProcess&)>& during = {},
                       const std::wstring& program = windows_path(MIRELLE_EXE)) {
    ChildProcess worker(program, detached_child(args));
    EXPECT_TRUE(worker.started());
    worker.write(input);
    // The input is complete and closed before the hook runs, so the hook cannot add to it. Closing
    // also lets the worker see the end of a frame that is too short.
    worker.close_input();
    if (during) during(worker);
    RunResult result;
    // Waits up to 20 s. The lines and the error text are collected after this, so they cover the
    // run up to its end.
    result.exit_code = worker.wait_exit(20000);
    result.lines = worker.timed_lines();
    result.error = worker.error_output();
    result.started_at_ms = worker.started_at_ms();
    return result;
  }

  // The usual run: a new cancel event, named on the command line and left unsignalled unless the
  // hook or the test sets it.
  RunResult run_flow(const Target& target, const std::string& text,
                     const std::function<void(ChildProcess&)>& during = {}) {
    const std::wstring event = new_cancel_event();
    return run_worker({L"--flow", target.hwnd, L"--cancel-event", event}, framed(text), during);
  }

  // Runs after a failed ASSERT too, so the event handle does not depend on the test reaching its
  // last line.
  void TearDown() override {
    if (cancel_event_) CloseHandle(cancel_event_);
  }

  // private_emptied: the worker emptied the clipboard, which drops the
  // private-range format it could not keep.
  void expect_user_clipboard_back(const SeededClipboard& seeded, bool private_emptied = true) {
    const ClipboardContents after = read_clipboard_contents();
    EXPECT_EQ(after.text(), seeded.text);
    // Guards the at() calls below, which throw on a missing key. An ASSERT in this helper leaves
    // only the helper; the calling test goes on.
    ASSERT_TRUE(after.memory.count(seeded.html_format));
    EXPECT_EQ(std::string(after.memory.at(seeded.html_format).begin(), after.memory.at(seeded.html_format).end()),
              seeded.html);
    ASSERT_TRUE(after.memory.count(seeded.custom_format));
    EXPECT_EQ(after.memory.at(seeded.custom_format), seeded.custom);
    EXPECT_EQ(after.bitmap_pixels, seeded.bitmap_pixels) << "the bitmap pixel for pixel";
    // Works in both directions: after a publication the private format must be gone, and after a
    // run that ended before it the format must still be there, which shows that the clipboard was
    // not emptied.
    EXPECT_EQ(after.has(seeded.private_format), !private_emptied) << "private-range data cannot be kept";
  }

  // Null until new_cancel_event(). A test that closes the handle itself must set this back to
  // null, or TearDown would close it a second time.
  HANDLE cancel_event_ = nullptr;
};

// The full successful run, checked field by field; the later tests look mainly at what differs
// from it.
TEST_F(WorkerRun, TargetReadsAtOnce_RestoresEveryKeptFormat) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"at-once");
  const RunResult run = run_flow(target, kDictatedUtf8);

  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "progress", "progress", "clipboard_context",
                                                    "dispatch", "read", "complete"}));
  // Index 0 is "ready", so 1 and 2 are the two progress lines: first the snapshot, then the
  // publication.
  EXPECT_EQ(json_field(run.lines[1].text, "phase"), "snapshot");
  EXPECT_EQ(json_field(run.lines[2].text, "phase"), "published");
  // The context event carries the user's previous text, not the dictated one.
  EXPECT_EQ(run.of("clipboard_context", "textUtf16Hex"), utf16_hex(seeded.text));
  EXPECT_EQ(run.of("dispatch", "status"), "dispatched");
  EXPECT_EQ(run.of("read", "status"), "read");
  EXPECT_EQ(run.complete("status"), "read");
  EXPECT_EQ(run.complete("restored"), "true");
  EXPECT_EQ(run.complete("restoreReason"), "clipboard_read");
  EXPECT_EQ(run.complete("targetRead"), "true");
  EXPECT_EQ(run.complete("foreignRead"), "false");
  EXPECT_EQ(run.complete("readerPid"), std::to_string(target.process->pid()));
  EXPECT_EQ(run.complete("targetPid"), std::to_string(target.process->pid()));
  // 13 is CF_UNICODETEXT, the same number the target prints in its "read" line.
  EXPECT_EQ(run.complete("firstReadFormat"), "13");
  EXPECT_EQ(run.complete("renderCount"), "1");
  // Four key events: Ctrl down, V down, V up, Ctrl up. The target's own key lines below confirm
  // them.
  EXPECT_EQ(run.complete("sent"), "4");
  // 512 is 0x200. Leaving out this one format does not stop the run: it is reported as skipped
  // while the others are kept and restored.
  EXPECT_EQ(run.complete("snapshotFormat"), "512") << "the private-range format is the first one left out";
  EXPECT_EQ(run.complete("snapshotReason"), "unsupported_handle_format");
  EXPECT_EQ(run.complete("snapshotSkipped"), "1");
  EXPECT_GE(std::stoi(run.complete("snapshotFormats")), 5);
  EXPECT_EQ(run.complete("phase"), "restoring");
  EXPECT_EQ(run.complete("inputEvidence"), "none") << "a plain window offers no input field";

  EXPECT_EQ(target.reads(), std::vector<std::string>{"13 " + unicode_block_hex(kDictatedW)});
  // Key 17 is Ctrl and 86 is V. The order matters: Ctrl goes down first and up last, so V is not
  // typed as a plain letter.
  EXPECT_EQ(target.keys(), (std::vector<std::string>{"down 17 564d5054", "down 86 564d5054", "up 86 564d5054",
                                                     "up 17 564d5054"}));
  expect_user_clipboard_back(seeded);
}

// The target takes its time after the chord. The worker must still be waiting then, and must hold
// back the restore for a while after the read.
TEST_F(WorkerRun, TargetReadsLate_WithinTheReadWait) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"late");
  const RunResult run = run_flow(target, kDictatedUtf8);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "read");
  EXPECT_EQ(run.complete("restoreReason"), "clipboard_read");
  const std::int64_t read_after_dispatch =
      std::stoll(run.of("read", "elapsedMs")) - std::stoll(run.of("dispatch", "elapsedMs"));
  // Shows that the read really came late; a quick read would pass the other checks without testing
  // the wait.
  EXPECT_GE(read_after_dispatch, 250);
  // The grace runs 500 ms from the delivery before the restore; the "read"
  // event is written a moment after that delivery (a few ms on a loaded
  // machine), so it can stand a little less than 500 ms before the end.
  EXPECT_GE(std::stoll(run.complete("elapsedMs")) - std::stoll(run.of("read", "elapsedMs")), 480);
  EXPECT_EQ(target.reads().size(), 1u);
  expect_user_clipboard_back(seeded);
}

// Both reads must give the dictated text, so the second has to fall before the restore. This is
// what the grace after the first read is for.
TEST_F(WorkerRun, TargetReadsTwice_OnlyTheFirstReachesTheWorker) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"twice");
  const RunResult run = run_flow(target, kDictatedUtf8);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "read");
  EXPECT_EQ(run.complete("renderCount"), "1") << "the system answers the second read itself";
  EXPECT_EQ(target.reads(), (std::vector<std::string>{"13 " + unicode_block_hex(kDictatedW),
                                                      "13 " + unicode_block_hex(kDictatedW)}));
  expect_user_clipboard_back(seeded);
}

TEST_F(WorkerRun, TargetReadsAnsiOnly_GetsTheConversion) {
  seed_text(L"before");
  Target target = start_target(L"ansi");
  const RunResult run = run_flow(target, kAsciiDictated);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "read");
  // 1 is CF_TEXT. The target asks for no other text format, so first and last are the same.
  EXPECT_EQ(run.complete("firstReadFormat"), "1");
  EXPECT_EQ(run.complete("lastReadFormat"), "1");
  std::string ansi = kAsciiDictated;
  // The target reports the whole block, so the expected bytes need the terminator as well.
  ansi.push_back('\0');
  EXPECT_EQ(target.reads(), std::vector<std::string>{"1 " + bytes_hex(ansi.data(), ansi.size())});
  EXPECT_EQ(read_clipboard_contents().text(), L"before");
}

// With no read there is no sign that the paste worked, so the worker keeps the dictated text on
// the clipboard and gives up the user's old content.
TEST_F(WorkerRun, NobodyReads_DictatedTextStaysOnTheClipboard) {
  seed_user_clipboard();
  Target target = start_target(L"never");
  const RunResult run = run_flow(target, kDictatedUtf8);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.events(),
            (std::vector<std::string>{"ready", "progress", "progress", "clipboard_context", "dispatch", "complete"}));
  EXPECT_EQ(run.complete("status"), "unverified");
  EXPECT_EQ(run.complete("restoreReason"), "not_read_new_text_retained");
  EXPECT_EQ(run.complete("restored"), "false");
  // The worker must wait at least a second after the chord before it takes the text as unread.
  EXPECT_GE(std::stoll(run.complete("elapsedMs")) - std::stoll(run.of("dispatch", "elapsedMs")), 1000);
  // Materialised before the worker ended: readable in both text formats now.
  const ClipboardContents after = read_clipboard_contents();
  EXPECT_EQ(after.text(), kDictatedW);
  ASSERT_TRUE(after.memory.count(CF_TEXT));
  // Compares the ASCII start alone, since what becomes of the last two characters depends on the
  // ANSI code page.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.memory.at(CF_TEXT).data())).rfind("dictated text ", 0),
            0u);
}

// The target reads after run_flow has returned and the worker has exited. The text can then come
// only from the clipboard itself, not from an owner window that renders on demand.
TEST_F(WorkerRun, TargetReadsAfterTheWorkerGaveUp_StillGetsTheText) {
  seed_text(L"before");
  Target target = start_target(L"too-late");
  const RunResult run = run_flow(target, kDictatedUtf8);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "unverified");
  EXPECT_EQ(run.complete("read"), "false");
  // Needed before reads(), which reports just what has arrived so far.
  ASSERT_TRUE(target.process->wait_line_starting("read", 5000).has_value());
  EXPECT_EQ(target.reads(), std::vector<std::string>{"13 " + unicode_block_hex(kDictatedW)});
}

// The other program has the 50 ms settle to act in; on a loaded machine it
// may be late, and the run is then the one of the next test. A few attempts
// make sure the settle case itself is seen.
constexpr int kSettleAttempts = 4;

// Each attempt seeds the clipboard again and starts a new target and interloper, so an attempt
// with the wrong timing leaves nothing behind for the next.
TEST_F(WorkerRun, AnotherProgramTakesTheClipboardBeforeTheChord) {
  bool seen = false;
  for (int attempt = 0; attempt < kSettleAttempts && !seen; ++attempt) {
    seed_user_clipboard();
    Target target = start_target(L"at-once");
    auto interloper = start_interloper({L"take", L"newer copy"});
    const RunResult run = run_flow(target, kDictatedUtf8);
    ASSERT_EQ(run.exit_code, 0u) << run.error;
    ASSERT_TRUE(interloper->wait_line_starting("took", 5000).has_value());
    // Checked before the status filter below because it must hold for each timing, not just for
    // the settle case.
    EXPECT_EQ(read_clipboard_contents().text(), L"newer copy") << "whenever it came, its copy stays";
    // The interloper missed the settle. The attempt is not a failure, but it does not count as the
    // case under test either.
    if (run.complete("status") != "changed_before_dispatch") continue;
    seen = true;
    EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "progress", "progress", "complete"}));
    EXPECT_EQ(run.complete("restoreReason"), "clipboard_changed");
    // No key was sent and there is no dispatch line: the worker found the clipboard changed and
    // stopped before the chord.
    EXPECT_EQ(run.complete("sent"), "0");
    EXPECT_TRUE(target.keys().empty()) << "no paste into a clipboard that is not ours";
  }
  EXPECT_TRUE(seen) << "the other program never came within the settle";
}

TEST_F(WorkerRun, AnotherProgramTakesTheClipboardAfterTheRead_ItsCopyIsUntouched) {
  const SeededClipboard seeded = seed_user_clipboard();
  const std::wstring after_read = L"Local\\VelmoraWorkerTestAfterRead-" + std::to_wstring(GetCurrentProcessId());
  // Created before both children start, so that each can open it by name. The target signals it
  // after its read and the interloper waits for it, which places the new copy between the read and
  // the restore.
  HANDLE read_done = CreateEventW(nullptr, TRUE, FALSE, after_read.c_str());
  Target target = start_target(L"at-once", after_read);
  auto interloper = start_interloper({L"take-on", after_read, L"newer copy"});
  const RunResult run = run_flow(target, kDictatedUtf8);
  CloseHandle(read_done);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_TRUE(interloper->wait_line_starting("took", 10000).has_value());
  EXPECT_EQ(run.complete("status"), "read");
  // The read itself counts as a success. What is given up is the restore, which would overwrite
  // the newer copy.
  EXPECT_EQ(run.complete("restored"), "false");
  EXPECT_EQ(run.complete("restoreReason"), "clipboard_changed");
  EXPECT_EQ(read_clipboard_contents().text(), L"newer copy");
}

// The reader is a different executable, so its read is no evidence that the target pasted. The
// text is kept as if nobody had read it, with a restore reason of its own.
TEST_F(WorkerRun, OnlyAClipboardHistoryToolReads_TextIsKept) {
  seed_text(L"before");
  Target target = start_target(L"never");
  auto history_tool = start_interloper({L"read"});
  const RunResult run = run_flow(target, kDictatedUtf8);
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "unverified");
  EXPECT_EQ(run.complete("foreignRead"), "true");
  EXPECT_EQ(run.complete("targetRead"), "false");
  EXPECT_EQ(run.complete("readerPid"), std::to_string(history_tool->pid()));
  EXPECT_EQ(run.complete("restoreReason"), "foreign_read_new_text_retained");
  EXPECT_EQ(read_clipboard_contents().text(), kDictatedW);
}

// A clipboard history reads every new clipboard the moment it appears, in
// the settle before the chord; that read renders the text for good, so the
// target's own paste later never reaches the worker. Restoring on the early
// read would hand a target that pastes late the user's old clipboard.
TEST_F(WorkerRun, HistoryToolReadsBeforeTheChord_SlowTargetStillPastesTheNewText) {
  // The two ways a watcher may read; action is the mode handed to the interloper.
  struct Watcher {
    const char* name;
    std::wstring action;
  };
  for (const Watcher& watcher : {Watcher{"with a window", L"read"}, Watcher{"without a window", L"read-no-window"}}) {
    // The delays lie on both sides of the 500 ms grace. If the early read led to a restore, a
    // target pasting after 150 ms would still get the new text and hide the mistake, while one
    // pasting after 700 ms would get "before". The longest delay also allows for a paste after the
    // worker has ended.
    for (int delay_ms : {150, 700, 2200}) {
      SCOPED_TRACE(std::string(watcher.name) + ", target pastes after " + std::to_string(delay_ms) + " ms");
      bool seen = false;
      for (int attempt = 0; attempt < kSettleAttempts && !seen; ++attempt) {
        seed_text(L"before");
        Target target = start_target(L"after-" + std::to_wstring(delay_ms));
        auto history_tool = start_interloper({watcher.action});
        const RunResult run = run_flow(target, kDictatedUtf8);
        ASSERT_EQ(run.exit_code, 0u) << run.error;
        // Both lines carry the time they arrived, which is how the order of the watcher's read and
        // the chord is settled below.
        const std::optional<OutputLine> watched = history_tool->wait_line_starting("read ", 5000);
        const std::optional<OutputLine> chord = target.process->wait_line_starting("key down", 1000);
        ASSERT_TRUE(watched.has_value());
        ASSERT_TRUE(chord.has_value());
        // A loaded machine can let the watcher miss the settle; its read then
        // comes with the chord and is not the case under test.
        if (watched->at_ms >= chord->at_ms) continue;
        seen = true;
        // The dispatch event already records a read at the moment the chord goes out.
        EXPECT_EQ(run.of("dispatch", "read"), "true") << "the history read came before the chord";
        EXPECT_EQ(run.complete("status"), "unverified");
        EXPECT_EQ(run.complete("restored"), "false");
        EXPECT_EQ(run.complete("restoreReason"), "foreign_read_new_text_retained");
        // Waits on, because the target may paste well after the worker has finished.
        const std::optional<OutputLine> pasted = target.process->wait_line_starting("read", 5000);
        ASSERT_TRUE(pasted.has_value()) << "the target never pasted";
        EXPECT_EQ(pasted->text, "read 13 " + unicode_block_hex(kDictatedW)) << "the target pasted stale text";
        EXPECT_EQ(read_clipboard_contents().text(), kDictatedW);
      }
      EXPECT_TRUE(seen) << "the history tool never read within the settle";
    }
  }
}

TEST_F(WorkerRun, CancelBeforePublication_LeavesTheClipboardAlone) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"at-once");
  const std::wstring event = new_cancel_event();
  // Set before the worker is started, so the cancel is already there at the first check.
  signal_cancel();
  const RunResult run = run_worker({L"--flow", target.hwnd, L"--cancel-event", event}, framed(kDictatedUtf8));
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  // A single progress line: the run ends in the snapshot phase and there is no second one for the
  // publication.
  EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "progress", "complete"}));
  EXPECT_EQ(run.complete("status"), "cancelled_before_publish");
  EXPECT_EQ(run.complete("cancelled"), "true");
  EXPECT_TRUE(target.keys().empty());
  // false: the private format must still be there, since the clipboard was not emptied.
  expect_user_clipboard_back(seeded, false);
}

// Here the text is already published when the cancel arrives, so the worker has to put the user's
// clipboard back and must not send the chord.
TEST_F(WorkerRun, CancelDuringTheSettle_RestoresWithoutSendingKeys) {
  bool seen = false;
  for (int attempt = 0; attempt < kSettleAttempts && !seen; ++attempt) {
    const SeededClipboard seeded = seed_user_clipboard();
    Target target = start_target(L"at-once");
    // The event must exist before the canceller starts, as that opens it by name.
    const std::wstring event = new_cancel_event();
    auto canceller = start_interloper({L"cancel", event});
    const RunResult run = run_worker({L"--flow", target.hwnd, L"--cancel-event", event}, framed(kDictatedUtf8));
    ASSERT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_EQ(run.complete("cancelled"), "true");
    // Checked before the status filter: whether the cancel lands in the settle or later, the
    // user's formats come back. The private one is lost either way, because publication had
    // emptied the clipboard.
    expect_user_clipboard_back(seeded);
    CloseHandle(cancel_event_);
    // Keeps TearDown from closing the same handle again; the next attempt makes its own event.
    cancel_event_ = nullptr;
    if (run.complete("status") != "cancelled_before_dispatch") continue;
    seen = true;
    EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "progress", "progress", "complete"}));
    EXPECT_EQ(run.complete("restored"), "true");
    EXPECT_EQ(run.complete("restoreReason"), "cancelled_before_dispatch");
    EXPECT_TRUE(target.keys().empty());
  }
  EXPECT_TRUE(seen) << "the cancel never came within the settle";
}

// Once the keys are sent the paste cannot be taken back, so a cancel from then on does not alter
// the course of the run: it is still read and restored, with the cancel noted beside it.
TEST_F(WorkerRun, CancelAfterTheChordOrTheRead_IsOnlyRecorded) {
  for (const char* moment : {"dispatch", "read"}) {
    SCOPED_TRACE(moment);
    const SeededClipboard seeded = seed_user_clipboard();
    // The late target leaves time to signal between the dispatch line and the read.
    Target target = start_target(L"late");
    const RunResult run = run_flow(target, kDictatedUtf8, [&](ChildProcess& worker) {
      // A failed ASSERT here leaves only the lambda. The worker is still waited for and the checks
      // below still run.
      ASSERT_TRUE(worker.wait_line([&](const std::string& l) { return json_field(l, "event") == moment; }, 10000));
      signal_cancel();
    });
    ASSERT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_EQ(run.complete("status"), "read");
    EXPECT_EQ(run.complete("cancelled"), "true");
    EXPECT_EQ(run.complete("restored"), "true");
    expect_user_clipboard_back(seeded);
    CloseHandle(cancel_event_);
    cancel_event_ = nullptr;
  }
}

TEST_F(WorkerRun, TargetWindowChecksAtStart) {
  seed_text(L"before");
  // A window of this process: it exists but is not in the foreground.
  HWND background = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    std::wstring hwnd;
    std::string status;
    // The expected text of the targetChanged field: true for a window that exists but is not in
    // front, false when there is no window at all.
    std::string target_changed;
  };
  const std::vector<Case> cases = {
      {"handle 0", L"0", "target_missing", "false"},
      {"no such window", L"123456789", "target_missing", "false"},
      {"not in the foreground", std::to_wstring(reinterpret_cast<std::uintptr_t>(background)), "target_changed",
       "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs without a cancel event, which is optional. The text is valid, so the window alone
    // decides the result.
    const RunResult run = run_worker({L"--flow", c.hwnd}, framed("hello"));
    // A refused target is a normal outcome: the exit code is 0 and the reason stands in the
    // complete line.
    ASSERT_EQ(run.exit_code, 0u) << run.error;
    EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "complete"}));
    EXPECT_EQ(run.complete("status"), c.status);
    EXPECT_EQ(run.complete("targetChanged"), c.target_changed);
    EXPECT_EQ(run.complete("phase"), "target");
    // The run stops at the target check, before there is any input evidence to report.
    EXPECT_EQ(run.complete("inputEvidence"), "<missing>");
  }
  DestroyWindow(background);
  EXPECT_EQ(read_clipboard_contents().text(), L"before");
}

// The input is a decimal length, a line feed and that many bytes. Exit code 2 goes with a frame or
// a cancel event that cannot be used, 1 with an error text on the error stream, and 0 with a
// complete line. "ready" is written in each case, even when the arguments are bad.
TEST_F(WorkerRun, MalformedInputEndsWithItsExitCode) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    std::string input;
    DWORD exit_code;
    std::string error;
    std::vector<std::string> events;
  };
  const std::vector<std::string> ready_only = {"ready"};
  const std::vector<std::string> ready_complete = {"ready", "complete"};
  // Ten digits pass and eleven do not, although both spell 5: the count of digits is limited, not
  // just the value. The same missing event gives exit code 2 when named properly but 0 when an
  // extra argument follows, so the switch is then ignored. The rows that reach "complete" use
  // window handle 0, which ends them at the target check, so none of them publishes.
  const std::vector<Case> cases = {
      {"fewer bytes than announced", {L"--flow", L"0"}, "6\nhello", 2, "", ready_only},
      {"eleven digits", {L"--flow", L"0"}, "00000000005\nhello", 2, "", ready_only},
      {"length 0", {L"--flow", L"0"}, "0\n", 2, "", ready_only},
      {"length above the limit", {L"--flow", L"0"}, "2147483648\n", 2, "", ready_only},
      {"largest length, short input", {L"--flow", L"0"}, "2147483647\nabc", 2, "", ready_only},
      {"digit without line feed", {L"--flow", L"0"}, "5", 2, "", ready_only},
      {"cancel event missing", {L"--flow", L"0", L"--cancel-event", L"Local\\NoSuchEvent"}, "5\nhello", 2, "",
       ready_only},
      {"empty input", {L"--flow", L"0"}, "", 1, "mirelle failed\n", ready_only},
      {"lone line feed", {L"--flow", L"0"}, "\n", 1, "mirelle failed\n", ready_only},
      {"bad window handle", {L"--flow", L"abc"}, "5\nhello", 1, "mirelle failed\n", ready_only},
      {"cancel switch without name", {L"--flow", L"0", L"--cancel-event"}, "5\nhello", 0, "", ready_complete},
      {"extra argument", {L"--flow", L"0", L"--cancel-event", L"Local\\NoSuchEvent", L"extra"}, "5\nhello", 0, "",
       ready_complete},
      {"ten digits with leading zeros", {L"--flow", L"0"}, "0000000005\nhello", 0, "", ready_complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_worker(c.args, c.input);
    // EXPECT throughout, so one failing row does not hide the ones after it.
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.events(), c.events);
  }
}

TEST_F(WorkerRun, ReaderOfTheEventsGoneAway_TransactionStillRestores) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"at-once");
  // Started directly and not through run_worker(), which has no way to ask for a closed output.
  ChildProcess worker(windows_path(MIRELLE_EXE), detached_child({L"--flow", target.hwnd}, /*output_closed=*/true));
  worker.write(framed(kDictatedUtf8));
  worker.close_input();
  // Failing to write event lines must not fail the run. With no lines to examine, the target's
  // output and the clipboard are the evidence.
  EXPECT_EQ(worker.wait_exit(20000), 0u) << worker.error_output();
  EXPECT_EQ(target.reads(), std::vector<std::string>{"13 " + unicode_block_hex(kDictatedW)});
  expect_user_clipboard_back(seeded);
}

// 0xC3 announces a two-byte character, but 0x28 is no continuation byte. The frame itself is well
// formed, so this is reported as a status with exit code 0, unlike the malformed frames above.
TEST_F(WorkerRun, InvalidUtf8IsReportedNotPublished) {
  seed_text(L"before");
  Target target = start_target(L"at-once");
  const RunResult run = run_flow(target, "\xC3\x28\x41");
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.complete("status"), "invalid_text_or_window");
  // No chord is sent: without published text it would paste the user's old clipboard into the
  // target.
  EXPECT_TRUE(target.keys().empty());
  EXPECT_EQ(read_clipboard_contents().text(), L"before");
}

#ifdef TRAVIK_EXE
// Built only when TRAVIK_EXE is defined. The switch comes first and the worker's own arguments
// follow unchanged; events, target output and restored clipboard must match those of the
// stand-alone program.
TEST_F(WorkerRun, TravikRunsTheSameWorkerBehindItsSwitch) {
  const SeededClipboard seeded = seed_user_clipboard();
  Target target = start_target(L"at-once");
  const std::wstring event = new_cancel_event();
  const RunResult run = run_worker({L"--mirelle", L"--flow", target.hwnd, L"--cancel-event", event},
                                   framed(kDictatedUtf8), {}, windows_path(TRAVIK_EXE));
  ASSERT_EQ(run.exit_code, 0u) << run.error;
  EXPECT_EQ(run.events(), (std::vector<std::string>{"ready", "progress", "progress", "clipboard_context",
                                                    "dispatch", "read", "complete"}));
  EXPECT_EQ(run.complete("status"), "read");
  EXPECT_EQ(target.reads(), std::vector<std::string>{"13 " + unicode_block_hex(kDictatedW)});
  expect_user_clipboard_back(seeded);
}
#endif

}  // namespace
}  // namespace mirelle::testing
