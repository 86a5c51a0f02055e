// The input evidence: when a reading of the target field proves that the
// text arrived, and the monitor's sampling over scripted readings.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "worker/input_evidence.h"

namespace mirelle {
namespace {

constexpr std::uint64_t kWindow = 0x10042;

EditableInputSnapshot field(std::u16string text, std::int32_t caret, std::int32_t selection) {
  EditableInputSnapshot s;
  s.window_handle = kWindow;
  s.platform = "windows";
  s.process_name = "notepad.exe";
  s.element_key = "77:42:1";
  s.has_text = true;
  s.source = TextSource::text_pattern;
  s.write_state = WriteState::writable;
  s.confirmed = true;
  s.coordinates_known = caret >= 0;
  s.full_units = static_cast<std::int32_t>(text.size());
  s.text = std::move(text);
  s.caret = caret;
  s.selection = selection;
  return s;
}

TEST(PreservedText, SpliceAtTheCaretOrOverTheSelection) {
  struct Case {
    const char* name;
    EditableInputSnapshot before;
    std::u16string after;
    bool proves;
  };
  EditableInputSnapshot empty_unknown = field(u"", -1, -1);
  EditableInputSnapshot placeholder = field(u"\uFFFC", 0, 0);
  placeholder.empty_field = true;
  EditableInputSnapshot line_feed = field(u"\n", 0, 0);
  line_feed.empty_field = true;
  EditableInputSnapshot placeholder_not_empty = field(u"\uFFFC", 0, 0);
  const std::vector<Case> cases = {
      {"caret between a and b", field(u"ab", 1, 0), u"aXb", true},
      {"selection b replaced", field(u"ab", 1, 1), u"aX", true},
      {"selection kept is no proof", field(u"ab", 1, 1), u"aXb", false},
      {"at the start", field(u"ab", 0, 0), u"Xab", true},
      {"at the end", field(u"ab", 2, 0), u"abX", true},
      {"whole text selected", field(u"ab", 0, 2), u"X", true},
      {"empty field, unknown caret", empty_unknown, u"X", true},
      {"placeholder of an empty field", placeholder, u"X", true},
      {"line feed of an empty field", line_feed, u"X", true},
      {"placeholder that is real text", placeholder_not_empty, u"X", false},
      {"placeholder splice still proves", placeholder_not_empty, u"X\uFFFC", true},
      {"unchanged field", field(u"ab", 1, 0), u"ab", false},
      {"text elsewhere", field(u"ab", 1, 0), u"abX", false},
      {"caret outside the text", field(u"ab", 3, 0), u"abX", false},
      {"selection beyond the text", field(u"ab", 1, 5), u"aX", false},
      {"unknown caret over text", field(u"ab", -1, -1), u"Xab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableInputSnapshot sample = field(c.after, -1, -1);
    EXPECT_EQ(is_preserved_text_receipt(c.before, sample, kWindow, u"X"), c.proves);
  }
}

TEST(PreservedText, SampleMustBeTheSameUsableElement) {
  const EditableInputSnapshot before = field(u"ab", 1, 0);
  auto variant = [](auto change) {
    EditableInputSnapshot s = field(u"aXb", 1, 0);
    change(s);
    return s;
  };
  const std::vector<std::pair<const char*, EditableInputSnapshot>> samples = {
      {"other element", variant([](auto& s) { s.element_key = "77:42:2"; })},
      {"other process", variant([](auto& s) { s.process_name = "other.exe"; })},
      {"other source", variant([](auto& s) { s.source = TextSource::value_pattern; })},
      {"other window", variant([](auto& s) { s.window_handle = 1; })},
      {"read-only", variant([](auto& s) { s.write_state = WriteState::read_only; })},
      {"not confirmed", variant([](auto& s) { s.confirmed = false; })},
      {"cut text", variant([](auto& s) { s.text_offset = 4; })},
      {"partial text", variant([](auto& s) { s.full_units = 9; })},
  };
  EXPECT_TRUE(is_preserved_text_receipt(before, field(u"aXb", 1, 0), kWindow, u"X"));
  for (const auto& [name, sample] : samples) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_preserved_text_receipt(before, sample, kWindow, u"X"));
  }
  EXPECT_FALSE(is_preserved_text_receipt(before, field(u"aXb", 1, 0), 0, u"X")) << "no target window";
  EXPECT_FALSE(is_preserved_text_receipt(before, field(u"ab", 1, 0), kWindow, u"")) << "no text";
  EXPECT_FALSE(is_usable_evidence_snapshot(field(std::u16string(15001, u'x'), 0, 0), kWindow));
  EXPECT_TRUE(is_usable_evidence_snapshot(field(std::u16string(15000, u'x'), 0, 0), kWindow));
}

TEST(FullValueTransition, WholeFieldBecomesTheText) {
  const EditableInputSnapshot before = field(u"123456789", 3, 0);
  EXPECT_TRUE(is_full_value_transition(before, field(u"hello", 5, 0), kWindow, u"hello"));
  EXPECT_FALSE(is_full_value_transition(before, field(u"hello", 2, 0), kWindow, u"hello")) << "caret";
  EXPECT_FALSE(is_full_value_transition(before, field(u"hello", 5, 1), kWindow, u"hello")) << "selection";
  EXPECT_FALSE(is_full_value_transition(field(u"say hello", 3, 0), field(u"hello", 5, 0), kWindow, u"hello"))
      << "the text was there before";
  EXPECT_FALSE(is_full_value_transition(field(u"123456789", 3, 2), field(u"hello", 5, 0), kWindow, u"hello"));
  EXPECT_FALSE(is_full_value_transition(before, field(u"hello!", 5, 0), kWindow, u"hello"));
}

// Serves scripted readings; the first one is the baseline.
struct ScriptedReader {
  std::mutex lock;
  std::deque<EditableInputSnapshot> readings;
  int calls = 0;
  std::vector<bool> baseline_flags;

  SnapshotReader reader() {
    return [this](EditableInputSnapshot& s, bool baseline) {
      std::lock_guard<std::mutex> guard(lock);
      ++calls;
      baseline_flags.push_back(baseline);
      if (readings.empty()) return false;
      s = readings.front();
      if (readings.size() > 1) readings.pop_front();  // the last reading repeats
      return true;
    };
  }
};

// Time of the sampling thread's own: each pause moves it on by as much, so
// the readings that fit in the sampling time do not hang on how soon a busy
// machine wakes the thread.
struct VirtualPace {
  std::mutex lock;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;

  SamplingPace pace() {
    return {[this] {
              std::lock_guard<std::mutex> guard(lock);
              return now;
            },
            [this](std::chrono::milliseconds pause) {
              std::lock_guard<std::mutex> guard(lock);
              pauses.push_back(pause);
              now += pause;
            }};
  }
};

bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(EvidenceMonitor, ProvesPreservedTextAtOnce) {
  ScriptedReader reader;
  reader.readings = {field(u"ab", 1, 0), field(u"aXb", 2, 0)};
  InputEvidenceMonitor monitor(kWindow, u"X", reader.reader());
  ASSERT_TRUE(monitor.prepared());
  EXPECT_FALSE(monitor.inserted());
  monitor.start_sampling();
  ASSERT_TRUE(wait_for([&] { return monitor.inserted(); }));
  monitor.stop();
  const InputEvidenceView view = monitor.view();
  EXPECT_EQ(view.evidence_kind, 1);
  EXPECT_EQ(view.after_samples, 1u);
  EXPECT_EQ(view.after_units, 3u);
  EXPECT_EQ(view.before_units, 2u);
  EXPECT_EQ(reader.baseline_flags, (std::vector<bool>{true, false}));
}

TEST(EvidenceMonitor, FullValueNeedsTwoSamplesInARow) {
  ScriptedReader reader;
  reader.readings = {field(u"123456789", 3, 0), field(u"hello", 5, 0), field(u"hello", 5, 0)};
  VirtualPace time;
  InputEvidenceMonitor monitor(kWindow, u"hello", reader.reader(), time.pace());
  monitor.start_sampling();
  ASSERT_TRUE(wait_for([&] { return monitor.inserted(); }));
  monitor.stop();
  EXPECT_EQ(monitor.view().evidence_kind, 2);
  EXPECT_EQ(monitor.view().after_samples, 2u);
}

TEST(EvidenceMonitor, FocusOnAnotherElementEndsSamplingWithoutEvidence) {
  ScriptedReader reader;
  EditableInputSnapshot elsewhere = field(u"aXb", 2, 0);
  elsewhere.element_key = "77:42:9";
  reader.readings = {field(u"ab", 1, 0), elsewhere, field(u"aXb", 2, 0)};
  InputEvidenceMonitor monitor(kWindow, u"X", reader.reader());
  monitor.start_sampling();
  ASSERT_TRUE(wait_for([&] { return monitor.view().after_samples == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  monitor.stop();
  EXPECT_FALSE(monitor.inserted());
  EXPECT_EQ(monitor.view().after_samples, 1u);
}

TEST(EvidenceMonitor, SamplingEndsAtItsDeadline) {
  ScriptedReader reader;
  reader.readings = {field(u"ab", 1, 0)};  // the field never changes
  VirtualPace time;
  InputEvidenceMonitor monitor(kWindow, u"X", reader.reader(), time.pace());
  monitor.start_sampling();
  ASSERT_TRUE(wait_for([&] { return monitor.sampling_ended(); })) << "sampling went on past its deadline";
  // A reading every 25 ms from the start: 800 ms hold 32 of them after the
  // baseline, and none after the deadline.
  const int readings = static_cast<int>(kEvidenceSamplingMs / kEvidenceSampleGapMs);
  {
    std::lock_guard<std::mutex> guard(reader.lock);
    EXPECT_EQ(reader.calls - 1, readings);
  }
  {
    std::lock_guard<std::mutex> guard(time.lock);
    EXPECT_EQ(time.pauses, std::vector<std::chrono::milliseconds>(readings, std::chrono::milliseconds(kEvidenceSampleGapMs)));
    EXPECT_EQ(time.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(kEvidenceSamplingMs));
  }
  EXPECT_FALSE(monitor.inserted());
  EXPECT_EQ(monitor.view().after_samples, static_cast<std::uint32_t>(readings));
}

TEST(EvidenceMonitor, BaselineThatCannotBeUsedPreparesNothing) {
  struct Case {
    const char* name;
    std::u16string text;
    std::function<void(ScriptedReader&)> script;
    bool reads_baseline;
  };
  const std::vector<Case> cases = {
      {"text of 15001 units", std::u16string(15001, u'x'), [](ScriptedReader& r) { r.readings = {field(u"ab", 1, 0)}; }, false},
      {"empty text", u"", [](ScriptedReader& r) { r.readings = {field(u"ab", 1, 0)}; }, false},
      {"reader fails", u"X", [](ScriptedReader&) {}, true},
      {"read-only field", u"X",
       [](ScriptedReader& r) {
         EditableInputSnapshot s = field(u"ab", 1, 0);
         s.write_state = WriteState::read_only;
         r.readings = {s};
       },
       true},
      {"caret unknown over text", u"X", [](ScriptedReader& r) { r.readings = {field(u"ab", -1, -1)}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader;
    c.script(reader);
    InputEvidenceMonitor monitor(kWindow, c.text, reader.reader());
    monitor.start_sampling();
    monitor.stop();
    EXPECT_FALSE(monitor.prepared());
    EXPECT_EQ(reader.calls, c.reads_baseline ? 1 : 0);
    EXPECT_EQ(monitor.view().evidence_kind, 0);
  }
  ScriptedReader throwing;
  InputEvidenceMonitor monitor(kWindow, u"X", [](EditableInputSnapshot&, bool) -> bool { throw 1; });
  EXPECT_FALSE(monitor.prepared());
}

}  // namespace
}  // namespace mirelle
