/*
 * Checks how a focused element is sorted into in, outside or unknown relative to a text box, and
 * how the focus monitor uses that at the start and stop of a trace. The first test calls the
 * classification directly, one scripted element per case. The others go through a fixture whose
 * monitor works on its own thread and answers through a line sink, so they wait for a count of
 * focused-element calls and then for a line. They script the focus chain, start a trace, consume
 * its answer, change the chain or the foreground window and then stop. Silence is checked after a
 * short fixed pause, since a missing line gives nothing to wait for.
 */
#include "travik/focus_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"
#include "tests/travik/travik_fixture.h"
#include "tests/travik/scripted_scope.h"
#include "tests/worker/scripted_automation.h"

namespace travik {
namespace {

using testing::ScriptedScope;
using mirelle::LegacyAccessibleState;
using mirelle::testing::ScriptedAutomation;
using mirelle::testing::ScriptedElement;
using mirelle::testing::ScriptedElementView;
using mirelle::testing::ScriptedValuePattern;

// The fixture's foreground starts with the same id, so a test simulates a switch to another window
// by storing a different number there.
constexpr std::uint64_t kWindow = 0x500;

// The baseline for the negative cases: they copy it and change one property, so a changed result
// points at that property.
ScriptedElement writable_edit() {
  ScriptedElement edit;
  edit.control_type = mirelle::kControlTypeEdit;
  edit.value = ScriptedValuePattern{u"text", false};
  return edit;
}

// It carries no value pattern, so nothing marks it as a text box and the classifier has to decide.
ScriptedElement button() {
  ScriptedElement element;
  element.control_type = mirelle::kControlTypeButton;
  return element;
}

// Known to the classifier, no browser: its fallback is "not-in-textbox" only
// when a site is empty; "Notes" is unknown.
ClassifierSystem classifier_for(std::u16string app) {
  ClassifierTable table;
  table.known_applications = {u"Editor"};
  table.browsers = {u"browser"};
  table.known_sites = {u"known.test"};
  // The lambda copies the name because the returned system outlives this function's parameter. No
  // address can be split here, so no site is ever recognised through this classifier.
  ClassifierSystem system{table, [app](std::uint64_t) { return app; },
                          [](std::u16string_view) -> std::optional<CrackedUrl> { return std::nullopt; }};
  return system;
}

TEST(FocusClassification, TextBoxesByTheirProperties_OthersByTheClassifier) {
  ScriptedElement read_only = writable_edit();
  read_only.value->read_only = true;
  ScriptedElement legacy_read_only = writable_edit();
  legacy_read_only.legacy = LegacyAccessibleState{42, mirelle::kLegacyStateReadOnly};
  ScriptedElement offscreen = writable_edit();
  offscreen.offscreen = true;
  ScriptedElement focusable_unknown = writable_edit();
  // An empty optional stands for a property that could not be read, which is a different case from
  // a readable false. Either way the element must not pass as a text box.
  focusable_unknown.keyboard_focusable = std::nullopt;
  ScriptedElement read_only_unknown = writable_edit();
  read_only_unknown.value->read_only = std::nullopt;
  // It has neither a value pattern nor a legacy state. The control type alone is enough for a
  // combo box, while an edit whose read-only state is unreadable is turned down.
  ScriptedElement combo;
  combo.control_type = mirelle::kControlTypeComboBox;

  struct Case {
    const char* name;
    std::optional<ScriptedElement> focused;
    std::u16string app;
    FocusState state;
  };
  const std::vector<Case> cases = {
      {"writable edit", writable_edit(), u"Notes", FocusState::in_textbox},
      {"combo box without patterns", combo, u"Notes", FocusState::in_textbox},
      {"read-only edit in an unknown application", read_only, u"Notes", FocusState::unknown},
      {"read-only edit in a known application", read_only, u"Editor", FocusState::unknown},
      {"legacy read-only bit", legacy_read_only, u"Notes", FocusState::unknown},
      {"off-screen edit", offscreen, u"Notes", FocusState::unknown},
      {"focusable unknown", focusable_unknown, u"Notes", FocusState::unknown},
      {"read-only unreadable", read_only_unknown, u"Editor", FocusState::unknown},
      {"button in an unknown application", button(), u"Notes", FocusState::unknown},
      {"no focus", std::nullopt, u"Notes", FocusState::unknown},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAutomation automation;
    // With no focused element in the case, the chain stays empty, which is how the script
    // expresses that nothing has the focus.
    if (test.focused) automation.chain = {*test.focused};
    std::unique_ptr<mirelle::AutomationElement> focused;
    EXPECT_EQ(classify_focused_element(&automation, kWindow, classifier_for(test.app), focused), test.state);
  }
  // Without an automation object the answer is unknown as well, so a caller needs no separate
  // branch for a failed start of automation.
  std::unique_ptr<mirelle::AutomationElement> focused;
  EXPECT_EQ(classify_focused_element(nullptr, kWindow, classifier_for(u"Notes"), focused), FocusState::unknown);
}

// A classifier that calls a button in "Browser" on a known site "not in a
// text box", so a stop there can restore.
ClassifierSystem restoring_classifier() {
  // The browser is listed both as a known application and as a browser, and the fixture's address
  // bar shows the known site. Together these turn a button into "not-in-textbox" instead of
  // "unknown".
  ClassifierTable table;
  table.known_applications = {u"browser"};
  table.browsers = {u"browser"};
  table.known_sites = {u"known.test"};
  return ClassifierSystem{table, [](std::uint64_t) { return std::u16string(u"browser"); },
                          [](std::u16string_view url) -> std::optional<CrackedUrl> {
                            const std::u16string_view rest = url.substr(8);
                            const std::size_t slash = rest.find(u'/');
                            // Without a slash, find returns npos, and substr(0, npos) takes the
                            // whole rest as the host while the path stays empty.
                            return CrackedUrl{true, std::u16string(rest.substr(0, slash)),
                                              std::u16string(slash == rest.npos ? u"" : rest.substr(slash))};
                          }};
}

struct FocusMonitoring : ::testing::Test {
  std::shared_ptr<ScriptedAutomation> automation = std::make_shared<ScriptedAutomation>();
  // Atomic because the monitor thread reads it through foreground_window while a test may store a
  // new value.
  std::atomic<std::uint64_t> foreground{kWindow};
  testing::Lines lines;
  testing::Released released;
  std::shared_ptr<FocusMonitor> monitor;
  // Holds the monitor thread inside its next focused-element call.
  std::mutex mutex;
  // Signals in both directions: the monitor thread announces that held has grown, and the test
  // announces that hold was cleared. Both sides wait on a predicate, so a wakeup meant for the
  // other does no harm.
  std::condition_variable changed;
  bool hold = false;
  // Counts focused-element calls over the whole test and is never set back, so the numbers given
  // to answers_after() run on from one trace to the next.
  int held = 0;

  void SetUp() override {
    ScriptedElement window;
    ScriptedElement address = writable_edit();
    address.value->value = u"https://known.test/";
    address.name = u"Address bar";
    window.edit_descendants = std::vector<ScriptedElement>{address};
    automation->window_element = window;
    automation->chain = {writable_edit()};
    // Runs on the monitor thread. The call is counted before it may block, so wait_held() can see
    // a thread that is still stuck here. The wait gives up the mutex, which lets release() take
    // it; with hold false it returns at once.
    automation->before_focused_element = [this] {
      std::unique_lock<std::mutex> lock(mutex);
      ++held;
      changed.notify_all();
      changed.wait(lock, [this] { return !hold; });
    };
    FocusMonitorSystem system;
    // The lambda keeps its own shared_ptr, so the scripted automation lives as long as the system
    // that may still open a scope on it.
    system.open_automation = [automation = automation] { return std::make_unique<ScriptedScope>(automation.get()); };
    // The token travels inside the lambda. TearDown waits on released to learn that the monitor
    // has let go of its callbacks.
    system.foreground_window = [this, token = released.token()] { return foreground.load(); };
    system.now_ms = testing::steady_ms;
    system.classifier = restoring_classifier();
    monitor = make_focus_monitor(system);
    // The counter is static and would otherwise carry the calls of an earlier test into this one.
    ScriptedElementView::set_focus_calls = 0;
  }
  // The monitor thread is detached and calls into this fixture: it must have
  // ended before the fixture goes.
  void TearDown() override {
    // A thread still held in the focused-element call could never finish, so it is let go before
    // the monitor is dropped and waited for.
    release();
    monitor.reset();
    EXPECT_TRUE(released.wait(std::chrono::seconds(30)));
  }
  LineSink sink() {
    return [this](std::string_view line) { lines.add(line); };
  }
  // Does not interrupt a call already past the hook; it catches the next focused-element call.
  void block() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = true;
  }
  // Compares with at least, not equal, because the thread may have gone on to a further call
  // before this one wakes up.
  bool wait_held(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // The answer written once the monitor has handled `calls` classifications.
  std::vector<std::string> answers_after(int calls) {
    EXPECT_TRUE(wait_held(calls));
    // The call count rises before the classification is finished, so reaching it does not mean the
    // line has been written. The second wait covers that gap.
    EXPECT_TRUE(velmora::test_support::wait_until([&] { return !lines.peek().empty(); }));
    // Taking the lines also empties the store, so the next round waits for a new answer and not
    // for this one.
    std::vector<std::string> got = lines.take();
    for (std::string& line : got) line = line.substr(0, line.rfind('\t'));  // drop the milliseconds
    return got;
  }
};

TEST_F(FocusMonitoring, RestoresTheTextBox_WhenTheFocusMovedToAButton) {
  monitor->start("t1", sink());
  EXPECT_EQ(answers_after(1), std::vector<std::string>{"input_focus_status\tt1\tstart\tin-textbox\tunchanged"});
  // Swapped after the start has been answered: the start saw the edit, and the stop will see the
  // button.
  automation->chain = {button()};
  monitor->stop("t1");
  EXPECT_EQ(answers_after(2), std::vector<std::string>{"input_focus_status\tt1\tstop\tnot-in-textbox\trestored"});
  EXPECT_EQ(ScriptedElementView::set_focus_calls.load(), 1);

  monitor->stop("t1");  // a second stop is no answer
  monitor->stop("other");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(lines.take().empty());
}

TEST_F(FocusMonitoring, StopInTheTextBoxOrInAnotherWindow_DoesNotRestore) {
  monitor->start("t1", sink());
  answers_after(1);
  monitor->stop("t1");
  EXPECT_EQ(answers_after(2), std::vector<std::string>{"input_focus_status\tt1\tstop\tin-textbox\tunchanged"});

  monitor->start("t2", sink());
  // Besides waiting for the start, this removes its line, so the empty check below concerns the
  // stop alone.
  answers_after(3);
  // The foreground no longer matches the window of the start. Even with a button focused, the stop
  // must neither write a line nor take the focus back.
  foreground = 0x777;
  automation->chain = {button()};
  monitor->stop("t2");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(lines.take().empty()) << "another window in front: no line";
  EXPECT_EQ(ScriptedElementView::set_focus_calls.load(), 0);
}

TEST_F(FocusMonitoring, CancelResetAndANewerStart_SilenceTheSession) {
  // Cancel right after start: the start request is dropped unanswered.
  block();
  // With block() in force beforehand, the thread is certain to be inside the classification when
  // the cancel arrives, whatever the scheduling.
  monitor->start("t0", sink());
  ASSERT_TRUE(wait_held(1));  // t0 is being classified
  monitor->cancel("t0");
  release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(lines.take().empty()) << "an answer in progress is dropped";

  // A reset (an insertion) clears the trace id: the stop writes nothing.
  monitor->start("t1", sink());
  // The count is 2 because the cancelled t0 already used one focused-element call.
  answers_after(2);
  monitor->reset();
  automation->chain = {button()};
  monitor->stop("t1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(lines.take().empty());
  EXPECT_EQ(ScriptedElementView::set_focus_calls.load(), 0);

  // A cancel for another trace changes nothing.
  automation->chain = {writable_edit()};
  monitor->start("t2", sink());
  answers_after(3);
  // The stop below still reports "restored", which shows that t2 and its remembered text box
  // outlived a cancel with a different trace id.
  monitor->cancel("t9");
  automation->chain = {button()};
  monitor->stop("t2");
  EXPECT_EQ(answers_after(4), std::vector<std::string>{"input_focus_status\tt2\tstop\tnot-in-textbox\trestored"});
}

TEST_F(FocusMonitoring, ReadOnlyEditAtStartIsNotRemembered) {
  ScriptedElement read_only = writable_edit();
  read_only.value->read_only = true;
  automation->chain = {read_only};
  monitor->start("t1", sink());
  // The browser classifier knows the site: read-only there is "not-in-textbox".
  EXPECT_EQ(answers_after(1), std::vector<std::string>{"input_focus_status\tt1\tstart\tnot-in-textbox\tunchanged"});
  automation->chain = {button()};
  monitor->stop("t1");
  // The reading is the same as in the restoring test, a button on the known site, yet the result
  // is "unchanged": the start found no writable text box, so there is nothing to go back to.
  EXPECT_EQ(answers_after(2), std::vector<std::string>{"input_focus_status\tt1\tstop\tnot-in-textbox\tunchanged"});
  EXPECT_EQ(ScriptedElementView::set_focus_calls.load(), 0);
}

}  // namespace
}  // namespace travik
