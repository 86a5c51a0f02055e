/*
 * Asks two questions about the focused field, whether it can take text and whether typing there
 * may be reported, of a scripted element tree in place of real UI Automation. The first tests call
 * the examination directly. The next run it under a time budget, where a shared busy flag admits
 * one call and stays set while that call hangs. The last drive the typing cycle, which takes a
 * window from a slot, examines it, writes a status line and posts a message for an eligible field.
 * A hanging provider is played by a gate inside the focus read.
 */
#include "travik/input_target_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"
#include "tests/travik/travik_fixture.h"
#include "tests/travik/scripted_scope.h"
#include "tests/worker/scripted_automation.h"
#include "travik/budgeted_probe.h"
#include "travik/probe_queue.h"
#include "travik/typing_probe.h"

namespace travik {
namespace {

using testing::ScriptedScope;
using mirelle::LegacyAccessibleState;
using mirelle::testing::ScriptedAutomation;
using mirelle::testing::ScriptedElement;
using mirelle::testing::ScriptedTextPattern;
using mirelle::testing::ScriptedValuePattern;

// The line the queue writes carries this handle in decimal, 4660, so the two change together.
constexpr std::uint64_t kTarget = 0x1234;

// Sets the type only. The cases lean on a default that reads as enabled, since an unreadable
// enabled state would send the walk on to the parent.
ScriptedElement element_of(std::int32_t type) {
  ScriptedElement element;
  element.control_type = type;
  return element;
}
// Works on its own copy, so shared constants such as kEdit stay as they are. An empty read_only is
// a third answer, neither writable nor read-only.
ScriptedElement with_value(ScriptedElement element, std::optional<bool> read_only) {
  element.value = ScriptedValuePattern{u"", read_only};
  return element;
}
ScriptedElement with_text(ScriptedElement element, std::optional<bool> read_only) {
  ScriptedTextPattern text;
  text.document = u"";
  text.read_only = read_only;
  element.text = text;
  return element;
}
ScriptedElement disabled(ScriptedElement element) {
  element.enabled = false;
  return element;
}

const ScriptedElement kEdit = element_of(mirelle::kControlTypeEdit);
const ScriptedElement kPane = element_of(50033);
const ScriptedElement kStatic = element_of(mirelle::kControlTypeText);
const ScriptedElement kWindow = element_of(mirelle::kControlTypeWindow);

// The opener holds a share of the automation, because the scope gets a bare pointer and a call
// that overran its budget may still use it on another thread.
AutomationOpener opener_of(const std::shared_ptr<ScriptedAutomation>& automation) {
  return [automation] { return std::make_unique<ScriptedScope>(automation.get()); };
}

// Two handles count as windows, kTarget and 0x99, so a test can put a window other than the target
// in front. foreground is read at each call, so a change during an examination is seen. The
// functions keep a pointer to this object, which must outlive them.
struct Desktop {
  std::atomic<std::uint64_t> foreground{kTarget};
  ProbeWindows windows() {
    return ProbeWindows{[](std::uint64_t window) { return window == kTarget || window == 0x99; },
                        [this] { return foreground.load(); }};
  }
};

// --- the examination -------------------------------------------------------

struct CapabilityCase {
  const char* name;
  // Index 0 has the focus and index 1 is its parent; an empty chain means that nothing has the
  // focus.
  std::vector<ScriptedElement> chain;
  std::uint64_t target = kTarget;
  std::uint64_t foreground = kTarget;
  std::string verdict;
  std::string reason;
};

TEST(CapabilityProbe, DecidesFromTheFocusedElementAndItsAncestors) {
  // A pane decides nothing by its type, as the case where nothing decides shows, so the legacy
  // role and state must give the verdict.
  ScriptedElement legacy_text = kPane;
  legacy_text.legacy = LegacyAccessibleState{mirelle::kLegacyRoleText, 0};
  ScriptedElement legacy_read_only = kPane;
  legacy_read_only.legacy = LegacyAccessibleState{mirelle::kLegacyRoleText, mirelle::kLegacyStateReadOnly};
  // The value pattern alone would answer editable. With the enabled state unreadable the element
  // may not decide, and the disabled parent turns the verdict to not-editable.
  ScriptedElement unknown_enabled = with_value(kEdit, false);
  unknown_enabled.enabled = std::nullopt;
  ScriptedElement untyped = with_value(kEdit, false);
  untyped.control_type = std::nullopt;

  // A disabled element or a plain button answers not-editable, while a lack of evidence answers
  // unknown. For a field with both patterns a writable document is enough for editable, even
  // beside a read-only value. The walk reads indexes 0 to 7: a writable edit at index 7 is found,
  // one at index 8 is not.
  const std::vector<CapabilityCase> cases = {
      {"writable value pattern", {with_value(kEdit, false)}, kTarget, kTarget, "editable", "uia-capability"},
      {"read-only value, no text pattern", {with_value(kEdit, true)}, kTarget, kTarget, "not-editable",
       "uia-capability"},
      {"read-only value and document", {with_text(with_value(kEdit, true), true)}, kTarget, kTarget,
       "not-editable", "uia-capability"},
      {"writable document beats read-only value", {with_text(with_value(kEdit, true), false)}, kTarget, kTarget,
       "editable", "uia-capability"},
      {"disabled whatever its patterns say", {disabled(with_text(with_value(kEdit, false), false))}, kTarget,
       kTarget, "not-editable", "uia-capability"},
      {"button without patterns", {element_of(mirelle::kControlTypeButton)}, kTarget, kTarget, "not-editable",
       "uia-capability"},
      {"button with a value pattern says nothing", {with_value(element_of(mirelle::kControlTypeButton), {}), kPane},
       kTarget, kTarget, "unknown", "capability-unavailable"},
      {"legacy text role, writable", {legacy_text}, kTarget, kTarget, "editable", "uia-capability"},
      {"legacy text role, read-only", {legacy_read_only}, kTarget, kTarget, "not-editable", "uia-capability"},
      {"static text is skipped, parent decides", {with_value(kStatic, true), with_value(kEdit, false)}, kTarget,
       kTarget, "editable", "uia-capability"},
      {"unknown enabled state goes up", {unknown_enabled, disabled(kPane)}, kTarget, kTarget, "not-editable",
       "uia-capability"},
      {"failed control type goes up", {untyped, with_value(kPane, true)}, kTarget, kTarget, "not-editable",
       "uia-capability"},
      {"nothing decides", {kStatic, kPane, kPane}, kTarget, kTarget, "unknown", "capability-unavailable"},
      // The ninth element would decide, but the walk stops at eight.
      {"eight elements at most",
       {kPane, kPane, kPane, kPane, kPane, kPane, kPane, kPane, with_value(kEdit, false)}, kTarget, kTarget,
       "unknown", "capability-unavailable"},
      {"eighth element still counts", {kPane, kPane, kPane, kPane, kPane, kPane, kPane, with_value(kEdit, false)},
       kTarget, kTarget, "editable", "uia-capability"},
      {"target 0", {with_value(kEdit, false)}, 0, kTarget, "unknown", "target-changed"},
      {"not a window", {with_value(kEdit, false)}, 0x77, 0x77, "unknown", "target-changed"},
      {"not in front", {with_value(kEdit, false)}, kTarget, 0x99, "unknown", "target-changed"},
      {"no focused element", {}, kTarget, kTarget, "unknown", "focus-unavailable"},
  };
  for (const CapabilityCase& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAutomation automation;
    automation.chain = test.chain;
    Desktop desktop;
    desktop.foreground = test.foreground;
    const InputTargetResult result = probe_input_target_capability(&automation, desktop.windows(), test.target);
    EXPECT_EQ(verdict_word(result.verdict), test.verdict);
    EXPECT_EQ(result.reason, test.reason);
  }
}

// The tree itself would answer editable, so target-changed means that answer was discarded because
// it might belong to another field.
TEST(CapabilityProbe, AnswersTargetChanged_WhenTheFocusMovedDuringTheWalk) {
  ScriptedAutomation automation;
  automation.chain = {with_value(kEdit, false)};
  automation.focus_moves_after = 1;
  Desktop desktop;
  InputTargetResult result = probe_input_target_capability(&automation, desktop.windows(), kTarget);
  EXPECT_EQ(result.verdict, InputTargetVerdict::unknown);
  EXPECT_EQ(result.reason, "target-changed");

  automation.focus_moves_after = std::numeric_limits<std::size_t>::max();
  // The focus does not move now, but a comparison that fails cannot prove that it stayed, and
  // counts as a move.
  automation.compare_fails = true;
  result = probe_input_target_capability(&automation, desktop.windows(), kTarget);
  EXPECT_EQ(result.reason, "target-changed");

  // The window leaves the front while the walk runs.
  automation.compare_fails = false;
  // Focus and comparison are in order again; the foreground alone changes, from inside a focus
  // read, so a check made before the walk is not enough.
  automation.before_focused_element = [&] {
    if (automation.focused_element_calls > 0) desktop.foreground = 0x99;
  };
  result = probe_input_target_capability(&automation, desktop.windows(), kTarget);
  EXPECT_EQ(result.reason, "target-changed");
}

TEST(CapabilityProbe, AnswersProviderUnavailable_WithoutUiAutomation) {
  Desktop desktop;
  const InputTargetResult result = probe_input_target_capability(nullptr, desktop.windows(), kTarget);
  EXPECT_EQ(result.verdict, InputTargetVerdict::unknown);
  EXPECT_EQ(result.reason, "provider-unavailable");
}

// --- the budgeted runner ---------------------------------------------------

// Holds every focused-element call until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Counts arrivals and never goes down, so a test that sees 1 knows that a call has reached the
  // gate.
  int waiting = 0;
  // Reports the arrival before it blocks, under the mutex the test reads waiting with. Once set,
  // open stays set, so calls made after the release go straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Under a budget of an hour, an answer that came at all came without waiting
// for it, however busy the machine.
TEST(BudgetedProbe, BusyAnswersAtOnce_WhileAnEarlierCallStillHangs) {
  constexpr auto kHour = std::chrono::hours(1);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  Gate gate;
  BudgetedOutcome<bool> hung;
  std::thread first([&] {
    hung = run_budgeted_probe<bool>(busy, kHour, [&gate] {
      gate.pass();
      return true;
    });
  });
  // The second call may start only once the first is inside its probe. Started earlier, it could
  // win the flag itself and answer true instead of busy.
  ASSERT_TRUE(velmora::test_support::wait_until([&] {
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.waiting == 1;
  }));
  auto second = std::async(std::launch::async,
                           [&busy, kHour] { return run_budgeted_probe<bool>(busy, kHour, [] { return true; }); });
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Release and join come before the assertion on answered. That assertion leaves the test on
  // failure, and a std::thread destroyed while joinable ends the program.
  gate.release();
  first.join();
  ASSERT_TRUE(answered) << "busy waited for the budget";
  const BudgetedOutcome<bool> turned_away = second.get();
  EXPECT_FALSE(turned_away.value.has_value());
  EXPECT_EQ(turned_away.reason, "busy");
  ASSERT_TRUE(hung.value.has_value());
  EXPECT_TRUE(*hung.value);
}

TEST(BudgetedProbe, ReportsTheFailuresOfItsThread) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  // An exception in the probe reaches the caller as an outcome without a value. The flag must be
  // clear by the time the outcome arrives, or the next call would be answered busy.
  BudgetedOutcome<bool> outcome = run_budgeted_probe<bool>(busy, kProbeBudget, []() -> bool {
    throw std::runtime_error("provider fault");
  });
  EXPECT_FALSE(outcome.value.has_value());
  EXPECT_EQ(outcome.reason, "unavailable");
  EXPECT_FALSE(busy->load());

  // The last argument replaces the way the thread is started; std::thread throws the same
  // std::system_error when the system has no thread to give.
  outcome = run_budgeted_probe<bool>(
      busy, kProbeBudget, [] { return true; },
      [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  EXPECT_EQ(outcome.reason, "worker_start_failed");
  EXPECT_FALSE(busy->load()) << "a failed start must not leave the runner busy for good";

  // The answer false is still an answer: value holds false, where a failure leaves value empty.
  outcome = run_budgeted_probe<bool>(busy, kProbeBudget, [] { return false; });
  ASSERT_TRUE(outcome.value.has_value());
  EXPECT_FALSE(*outcome.value);
}

TEST(BudgetedProbe, HungProviderTimesOut_ThenIsBusyUntilItReturns) {
  auto gate = std::make_shared<Gate>();
  auto automation = std::make_shared<ScriptedAutomation>();
  automation->chain = {with_value(kEdit, false)};
  // The hook holds a share of the gate, since the blocked call lives on after examine has returned
  // its timeout.
  automation->before_focused_element = [gate] { gate->pass(); };
  auto desktop = std::make_shared<Desktop>();
  std::shared_ptr<InputTargetProbe> probe = make_input_target_probe(opener_of(automation), desktop->windows());

  const std::uint64_t started = testing::steady_ms();
  ProbeOutcome outcome = probe->examine(kTarget);
  const std::uint64_t waited = testing::steady_ms() - started;
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.reason, "timeout");
  // Only a lower bound is checked: a busy machine may answer late, but an earlier answer would
  // mean the budget was cut short.
  EXPECT_GE(waited, 1150u);

  outcome = probe->examine(kTarget);
  EXPECT_EQ(outcome.reason, "busy");

  gate->release();
  // Once the hung call returned, the next examination runs normally.
  ASSERT_TRUE(velmora::test_support::wait_until([&] {
    // The released thread needs a moment to clear the flag, so early tries may still say busy. The
    // last try's outcome is kept for the checks after the wait.
    outcome = probe->examine(kTarget);
    return outcome.reason != "busy";
  }));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.reason;
  EXPECT_EQ(outcome.result->verdict, InputTargetVerdict::editable);
}

TEST(BudgetedProbe, ProbeWorkerWritesTheCapabilityLine_ForTheScriptedProvider) {
  auto automation = std::make_shared<ScriptedAutomation>();
  automation->chain = {with_value(kEdit, true)};
  auto desktop = std::make_shared<Desktop>();
  testing::Lines lines;
  {
    ProbeQueue queue(make_input_target_probe(opener_of(automation), desktop->windows()), testing::steady_ms);
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    queue.queue("req-1", kTarget, [&](std::string_view line) {
      lines.add(line);
      std::lock_guard<std::mutex> lock(mutex);
      // Set after the line is stored, so the test finds the line when it wakes. Notifying with the
      // mutex held keeps the test from destroying answered during the call.
      done = true;
      answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  }
  const std::vector<std::string> got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  // Compares the start of the line only; whatever follows the last tab is left unchecked.
  EXPECT_EQ(got[0].rfind("input_target_capability\treq-1\tnot-editable\tuia-capability\t4660\t", 0), 0u) << got[0];
}

// --- the typing probe ------------------------------------------------------

struct EligibilityCase {
  const char* name;
  std::vector<ScriptedElement> chain;
  bool eligible;
};

TEST(TypingEligibility, NeedsAWritableFieldWithNothingBlockingUpToTheWindow) {
  ScriptedElement writable_property = kEdit;
  writable_property.value_is_read_only_property = false;
  ScriptedElement read_only_property = kEdit;
  read_only_property.value_is_read_only_property = true;
  ScriptedElement password = writable_property;
  password.password = true;
  // A password state that cannot be read is treated like a password, so doubt ends in a refusal.
  ScriptedElement password_unknown = writable_property;
  password_unknown.password = std::nullopt;
  ScriptedElement writable_document = with_text(element_of(mirelle::kControlTypeDocument), false);
  ScriptedElement writable_pane = with_text(kPane, false);  // no edit state for a pane

  // The lower of two elements with an edit state decides: a read-only edit under a writable one is
  // refused, the reverse passes. A disabled element blocks only between the focus and the window.
  // In the chain edit, pane, window the disabled pane counts; in edit, window, pane the walk has
  // ended before it.
  const std::vector<EligibilityCase> cases = {
      {"writable edit", {writable_property, kWindow}, true},
      {"writable document through its text pattern", {writable_document, kWindow}, true},
      {"the property wins over the text pattern", {with_text(read_only_property, false), kWindow}, false},
      {"password box", {password, kWindow}, false},
      {"password state unreadable", {password_unknown, kWindow}, false},
      {"writable field in a disabled group", {writable_property, disabled(kPane), kWindow}, false},
      {"disabled group above the window does not count", {writable_property, kWindow, disabled(kPane)}, true},
      {"read-only focus below a writable ancestor", {read_only_property, writable_property, kWindow}, false},
      {"read-only ancestor above a writable field", {writable_property, read_only_property, kWindow}, true},
      {"plain button, no writable ancestor", {element_of(mirelle::kControlTypeButton), kPane, kWindow}, false},
      {"pane with a writable text pattern has no edit state", {writable_pane, kWindow}, false},
      {"no focus", {}, false},
  };
  for (const EligibilityCase& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAutomation automation;
    automation.chain = test.chain;
    Desktop desktop;
    EXPECT_EQ(probe_typing_eligibility(&automation, desktop.windows(), kTarget), test.eligible);
  }

  ScriptedAutomation automation;
  automation.chain = {writable_property, kWindow};
  Desktop desktop;
  automation.focus_moves_after = 1;
  EXPECT_FALSE(probe_typing_eligibility(&automation, desktop.windows(), kTarget)) << "focus moved";
  automation.focus_moves_after = std::numeric_limits<std::size_t>::max();
  automation.has_walker = false;
  EXPECT_FALSE(probe_typing_eligibility(&automation, desktop.windows(), kTarget)) << "no walker";
  automation.has_walker = true;
  desktop.foreground = 0x99;
  EXPECT_FALSE(probe_typing_eligibility(&automation, desktop.windows(), kTarget)) << "window left the front";
  EXPECT_FALSE(probe_typing_eligibility(nullptr, desktop.windows(), kTarget)) << "no UI Automation";
}

struct TypingCycle : ::testing::Test {
  std::shared_ptr<ScriptedAutomation> automation = std::make_shared<ScriptedAutomation>();
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  testing::Lines status;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> posted;
  // The window where typing was reported, 0 for none. A cycle empties it, so each new examination
  // needs a new report.
  std::atomic<std::uint64_t> slot{0};
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  TypingProbeSystem system;

  void SetUp() override {
    ScriptedElement edit = kEdit;
    edit.value_is_read_only_property = false;
    automation->chain = {edit, kWindow};
    system.open_automation = opener_of(automation);
    system.windows = desktop->windows();
    system.write_status = [this](std::string_view line) { status.add(line); };
    system.post_typing_activity = [this](std::uint32_t thread, std::uint64_t window) {
      posted.emplace_back(thread, window);
    };
  }
  // The examination runs in place: the cycle's words and posts do not then
  // hang on a thread start that a busy machine (Wine's most of all) can keep
  // past the budget. The runner's own thread and budget are tested above.
  void cycle() {
    run_typing_probe_cycle(slot, system, busy, 77, [](std::function<void()> body) { body(); });
  }
  // A provider that hangs needs a thread of its own.
  void cycle_on_a_thread() { run_typing_probe_cycle(slot, system, busy, 77); }
};

TEST_F(TypingCycle, ProbesOnlyAReportedWindowStillInFront) {
  cycle();
  EXPECT_TRUE(status.take().empty()) << "no typing since the last cycle";

  // A window, but not the one in front. Clearing the slot without touching the provider keeps an
  // old report from being answered later.
  slot = 0x99;  // typed there, then the target came to the front
  cycle();
  EXPECT_TRUE(status.take().empty());
  EXPECT_EQ(slot.load(), 0u) << "the report is taken either way";
  EXPECT_EQ(automation->focused_element_calls.load(), 0u);
  EXPECT_TRUE(posted.empty());
}

TEST_F(TypingCycle, EditableFieldPostsTheMessage_IneligibleOneDoesNot) {
  slot = kTarget;
  cycle();
  EXPECT_EQ(status.take(), std::vector<std::string>{"typing_probe:status=editable"});
  EXPECT_EQ(posted, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{77, kTarget}}));

  // Only the password flag changes on the same element, so the refusal in the next cycle is due to
  // it.
  automation->chain[0].password = true;
  slot = kTarget;
  cycle();
  EXPECT_EQ(status.take(), std::vector<std::string>{"typing_probe:status=ineligible"});
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(TypingCycle, HungProviderReportsTimeoutOnce_ThenBusy) {
  auto gate = std::make_shared<Gate>();
  automation->before_focused_element = [gate] { gate->pass(); };
  slot = kTarget;
  cycle_on_a_thread();
  // Filled again because the first cycle took the report; with 0 here the second cycle would write
  // nothing instead of busy.
  slot = kTarget;
  cycle_on_a_thread();
  EXPECT_EQ(status.take(), (std::vector<std::string>{"typing_probe:status=timeout", "typing_probe:status=busy"}));
  EXPECT_TRUE(posted.empty());
  gate->release();
  // The hung call's thread touches this fixture until it has returned.
  EXPECT_TRUE(velmora::test_support::wait_until([&] { return !busy->load(); }));
}

}  // namespace
}  // namespace travik
