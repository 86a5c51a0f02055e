/*
 * Checks the course of a paste: save the clipboard, put the text on it, send the paste chord,
 * watch the target field for the text and write the old clipboard back. The first tests take the
 * reader alone, which copies a window of the field's text around the caret and can insist on the
 * element of an earlier read. The middle ones run the command against a desktop kept in memory,
 * where time, clipboard and target follow a script. The last ones use the real Windows clipboard,
 * whose ownership rules and sequence numbers are the system's own.
 */
#include "travik/paste_command.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/travik/desktop_clipboard.h"
#include "tests/travik/scripted_scope.h"
#include "tests/worker/scripted_automation.h"
#include "travik/paste_snapshot.h"

namespace travik {
namespace {

using testing::ScriptedScope;
using mirelle::EditableInputSnapshot;
using mirelle::testing::ScriptedAutomation;
using mirelle::testing::ScriptedElement;
using mirelle::testing::ScriptedValuePattern;
using mirelle::testing::text_box;

// Process 4242 is Notes.App.exe and any other id is other.exe. The clock stands still at 777, so
// captured_at can be compared exactly.
mirelle::ReaderPlatform scripted_platform() {
  mirelle::ReaderPlatform platform;
  platform.process_image_path = [](std::uint32_t pid) {
    return pid == 4242 ? std::u16string(u"C:\\Apps\\Notes.App.exe") : std::u16string(u"C:\\Other\\other.exe");
  };
  platform.tick_count_ms = [] { return std::uint64_t{777}; };
  return platform;
}

// --- the reader ------------------------------------------------------------

TEST(PasteSnapshot, PlacesTheWindowAroundTheCaret_InAHundredThousandCharacterDocument) {
  std::u16string document(100000, u'a');
  // A mark every 97 units makes a window that is off by a few units differ from the expected text;
  // plain a's would match anywhere.
  for (std::size_t i = 0; i < document.size(); i += 97) document[i] = u'x';
  struct Case {
    std::size_t caret;
    std::int32_t offset;
  };
  // With a limit of 1000 the window starts 500 units before the caret: 50000 gives 49500. For
  // 99900 that would be 99400 and run past the end, so it moves back to 99000; for 200 it would be
  // negative and becomes 0.
  for (const Case test : {Case{50000, 49500}, Case{99900, 99000}, Case{200, 0}}) {
    SCOPED_TRACE(test.caret);
    ScriptedAutomation automation;
    automation.chain = {text_box(document, test.caret)};
    EditableInputSnapshot snapshot;
    ASSERT_TRUE(read_paste_target_snapshot(&automation, scripted_platform(), snapshot, nullptr, -1, 1000));
    EXPECT_EQ(snapshot.text_offset, test.offset);
    EXPECT_EQ(snapshot.full_units, 100000);
    EXPECT_EQ(snapshot.text, document.substr(test.offset, 1000));
    EXPECT_EQ(snapshot.document_caret, static_cast<std::int32_t>(test.caret));
    EXPECT_EQ(snapshot.caret, static_cast<std::int32_t>(test.caret) - test.offset);
    EXPECT_EQ(snapshot.selection, 0);
    EXPECT_EQ(snapshot.read_limit, 1000u);
    EXPECT_EQ(snapshot.process_name, "Notes.App.exe");
    EXPECT_EQ(snapshot.app_name, "Notes");
    EXPECT_EQ(snapshot.element_key, "4242:42:7");
    EXPECT_EQ(snapshot.captured_at, 777u);
  }

  // A later read keeps the first window through its hint.
  ScriptedAutomation automation;
  automation.chain = {text_box(document, 10)};
  EditableInputSnapshot snapshot;
  // The fifth argument is the offset of the earlier window, and -1 means none. When given, it
  // beats the caret, so reads that are compared with each other cover the same stretch.
  ASSERT_TRUE(read_paste_target_snapshot(&automation, scripted_platform(), snapshot, nullptr, 49500, 1000));
  EXPECT_EQ(snapshot.text_offset, 49500);
  EXPECT_EQ(snapshot.caret, -1) << "the caret lies outside the window";
}

TEST(PasteSnapshot, ValueWindowNeverSplitsASurrogatePair) {
  // "ab" then U+1F600 at units 2 and 3, then "cd".
  const std::u16string value = u"ab\U0001F600cd";
  struct Case {
    std::int32_t hint;
    std::uint64_t limit;
    std::u16string text;
    std::int32_t offset;
  };
  const Case cases[] = {
      {0, 3, u"ab", 0},                   // the limit falls between the halves
      {0, 4, u"ab\U0001F600", 0},         // or just after the pair
      {3, 10, u"\U0001F600cd", 2},        // a start on the low half steps back
      {99, 10, u"", 6},                   // past the end
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    ScriptedElement element;
    element.value = ScriptedValuePattern{value, false};
    mirelle::testing::ScriptedElementView view(&element, 0);
    // Counts are in UTF-16 units, of which this value has 6. A start past the end is not a
    // failure: 99 gives an empty window placed at 6.
    std::optional<PatternWindow> window = read_value_pattern_window(view, test.hint, test.limit);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->text, test.text);
    EXPECT_EQ(window->text_offset, test.offset);
    EXPECT_EQ(window->full_length, 6);
    EXPECT_TRUE(window->writable);
  }
}

TEST(PasteSnapshot, ChoosesTheElementAndTheSource) {
  ScriptedElement inner;  // no patterns at all
  ScriptedElement document = text_box(u"hello world", 5);
  ScriptedElement read_only = text_box(u"locked", 0);
  read_only.text->read_only = true;
  // Both sources answer here and differ, so the expected text tells which one was read: the value
  // wins when it is shorter, and also when the document reads empty.
  ScriptedElement shorter_value = text_box(u"the whole document text", 3);
  shorter_value.value = ScriptedValuePattern{u"short", false};
  ScriptedElement empty_text_with_value = text_box(u"", 0);
  empty_text_with_value.value = ScriptedValuePattern{u"value text", false};
  ScriptedElement not_focusable = text_box(u"x", 0);
  not_focusable.keyboard_focusable = false;
  ScriptedElement unknown_pid = text_box(u"x", 0);
  unknown_pid.process_id = std::nullopt;

  struct Case {
    const char* name;
    std::vector<ScriptedElement> chain;
    bool read;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"inner element without patterns hands over to the document", {inner, document}, true, u"hello world"},
      {"read-only document", {read_only}, false, u""},
      {"read-only focus, writable ancestor", {read_only, document}, true, u"hello world"},
      {"value shorter than the document is used", {shorter_value}, true, u"short"},
      {"value used when the text pattern reads empty", {empty_text_with_value}, true, u"value text"},
      {"not keyboard-focusable itself nor below a focusable focus", {not_focusable}, false, u""},
      {"process id unreadable", {unknown_pid}, false, u""},
      {"no focus", {}, false, u""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAutomation automation;
    automation.chain = test.chain;
    EditableInputSnapshot snapshot;
    // A marker to prove that a failed read leaves the caller's snapshot alone.
    snapshot.text = u"untouched";
    EXPECT_EQ(read_paste_target_snapshot(&automation, scripted_platform(), snapshot, nullptr, -1, 1000), test.read);
    EXPECT_EQ(snapshot.text, test.read ? test.text : u"untouched");
  }
  EditableInputSnapshot snapshot;
  EXPECT_FALSE(read_paste_target_snapshot(nullptr, scripted_platform(), snapshot, nullptr, -1, 1000));
}

TEST(PasteSnapshot, WithAReference_OnlyTheSameElementIsRead) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"first", 0)};
  EditableInputSnapshot first;
  ASSERT_TRUE(read_paste_target_snapshot(&automation, scripted_platform(), first, nullptr, -1, 1000));

  // Process id and runtime id both belong to an element's identity. Each is changed alone, the
  // other being put back first, and the last read succeeds again with the original pair.
  automation.chain[0].process_id = 9;  // focus now in another application
  EditableInputSnapshot later;
  EXPECT_FALSE(read_paste_target_snapshot(&automation, scripted_platform(), later, &first, 0, 1000));
  automation.chain[0].process_id = 4242;
  automation.chain[0].runtime_id = std::vector<std::optional<std::int32_t>>{42, 8};  // another field
  EXPECT_FALSE(read_paste_target_snapshot(&automation, scripted_platform(), later, &first, 0, 1000));
  automation.chain[0].runtime_id = std::vector<std::optional<std::int32_t>>{42, 7};
  EXPECT_TRUE(read_paste_target_snapshot(&automation, scripted_platform(), later, &first, 0, 1000));
}

// --- the command's course --------------------------------------------------

// A desktop in memory: the clipboard as one text, and a target field that
// takes the clipboard text at the chord when it is listening.
struct FakeDesktop {
  std::u16string clipboard = u"user's copy";
  // Plays the system's clipboard counter: publishing and restoring raise it, and a scripted copy
  // by someone else must raise it by hand to be noticed.
  std::uint32_t sequence = 1;
  bool target_listens = true;
  bool save_fails = false;
  bool restore_fails = false;
  PublishResult publish_result = PublishResult::published;
  mirelle::PasteChordReport chord{2, 2};
  int sleeps = 0;
  int reads_after_chord = 0;
  bool chord_sent = false;
  std::function<void(int sleep)> on_sleep;
  std::vector<std::string> restores;
  ScriptedAutomation automation;

  FakeDesktop() { automation.chain = {text_box(u"Dear ", 5)}; }

  // The functions point back to this object and read its switches when called, so the desktop must
  // outlive the system they are placed in.
  PasteSystem system() {
    PasteSystem s;
    s.save_clipboard = [this](SavedClipboard& saved) {
      if (save_fails) return false;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(clipboard.data());
      // Saved as raw bytes, two for each unit and no terminator; the restore divides by 2 again.
      // For "user's copy", 11 units, that is 22 bytes.
      saved.push_back({13, std::vector<std::uint8_t>(bytes, bytes + clipboard.size() * 2)});
      return true;
    };
    s.publish_text = [this](std::u16string_view text) {
      // This failure leaves the clipboard changed: the old text is gone already, so the command
      // has to write it back although nothing was pasted.
      if (publish_result == PublishResult::failed_after_empty) clipboard.clear();
      if (publish_result != PublishResult::published) return publish_result;
      clipboard = text;
      ++sequence;
      return PublishResult::published;
    };
    s.clipboard_sequence = [this] { return sequence; };
    s.restore_clipboard = [this](const SavedClipboard& saved) {
      if (restore_fails) return false;
      clipboard.assign(reinterpret_cast<const char16_t*>(saved[0].bytes.data()), saved[0].bytes.size() / 2);
      ++sequence;
      restores.push_back("restored");
      return true;
    };
    s.open_automation = [this] { return std::make_unique<ScriptedScope>(&automation); };
    s.reader_platform = scripted_platform();
    s.send_chord = [this] {
      chord_sent = true;
      // The target takes what the clipboard holds at this very moment, so a chord sent before the
      // text was published would paste the user's copy.
      if (target_listens) {
        std::u16string& document = *automation.chain[0].text->document;
        document += clipboard;
      }
      return chord;
    };
    s.sleep_ms = [this](std::uint32_t milliseconds) {
      EXPECT_EQ(milliseconds, 25u);
      ++sleeps;
      if (on_sleep) on_sleep(sleeps);
    };
    return s;
  }
};

TEST(PasteCommand, PastesAndWritesTheUsersClipboardBack) {
  FakeDesktop desktop;
  EXPECT_EQ(run_paste_command(desktop.system(), "Sir"), "pasted");
  EXPECT_EQ(*desktop.automation.chain[0].text->document, u"Dear Sir");
  EXPECT_EQ(desktop.clipboard, u"user's copy");
  EXPECT_EQ(desktop.sleeps, 0) << "confirmed at the first check";
}

TEST(PasteCommand, EndsAsTheClipboardAndTheTargetLetIt) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> arrange;
    std::string text;
    std::string status;
    std::u16string clipboard_after;
    int sleeps;
  };
  // A watch that finds nothing makes 21 checks with 20 sleeps between them, half a second in all.
  // Failures up to and including the chord end with 0 sleeps, since the watch never begins.
  // Confirmation needs a change in the field: text that was there before the chord is no proof,
  // and neither is empty text, which any field contains.
  const std::vector<Case> cases = {
      {"target ignores the chord", [](FakeDesktop& d) { d.target_listens = false; }, "Sir", "paste_not_consumed",
       u"user's copy", 20},
      {"field already held the text and did not change",
       [](FakeDesktop& d) {
         d.target_listens = false;
         *d.automation.chain[0].text->document = u"Dear Sir";
       },
       "Sir", "paste_not_consumed", u"user's copy", 20},
      {"empty text cannot be confirmed", [](FakeDesktop&) {}, "", "paste_not_consumed", u"user's copy", 20},
      {"no UI Automation", [](FakeDesktop& d) { d.automation.chain.clear(); }, "Sir", "paste_not_consumed",
       u"user's copy", 20},
      {"focus moved to another application",
       [](FakeDesktop& d) {
         d.target_listens = false;
         d.on_sleep = [&d](int) { d.automation.chain[0].process_id = 9; };
       },
       "Sir", "paste_not_consumed", u"user's copy", 20},
      {"another copy 200 ms after the chord",
       [](FakeDesktop& d) {
         d.target_listens = false;
         d.on_sleep = [&d](int sleep) {
           // Eight sleeps of 25 ms make the 200 ms. The very next check must see the new sequence
           // and stop, leaving the newer copy in place instead of writing the old one over it.
           if (sleep == 8) {
             d.clipboard = u"newer copy";
             ++d.sequence;
           }
         };
       },
       "Sir", "clipboard_changed", u"newer copy", 8},
      {"write-back fails after a confirmed paste", [](FakeDesktop& d) { d.restore_fails = true; }, "Sir",
       "paste_restore_failed", u"Sir", 0},
      {"invalid UTF-8", [](FakeDesktop&) {}, "a\xC3(", "insert_failed", u"user's copy", 0},
      {"clipboard cannot be saved", [](FakeDesktop& d) { d.save_fails = true; }, "Sir", "insert_failed",
       u"user's copy", 0},
      {"text cannot be published", [](FakeDesktop& d) { d.publish_result = PublishResult::failed_untouched; },
       "Sir", "insert_failed", u"user's copy", 0},
      {"emptied, then the text could not be set",
       [](FakeDesktop& d) { d.publish_result = PublishResult::failed_after_empty; }, "Sir", "insert_failed",
       u"user's copy", 0},
      {"a key-up only accepted by a retry", [](FakeDesktop& d) { d.chord = mirelle::PasteChordReport{2, 1}; },
       "Sir", "insert_failed", u"user's copy", 0},
      {"a paste key left down",
       [](FakeDesktop& d) {
         d.chord = mirelle::PasteChordReport{2, 2};
         d.chord.unreleased_paste_keys = 1;
       },
       "Sir", "insert_failed", u"user's copy", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeDesktop desktop;
    test.arrange(desktop);
    EXPECT_EQ(run_paste_command(desktop.system(), test.text), test.status);
    EXPECT_EQ(desktop.clipboard, test.clipboard_after);
    EXPECT_EQ(desktop.sleeps, test.sleeps) << "21 checks, 25 ms apart";
  }
}

TEST(PasteCommand, ReadLimitFollowsTheTextLength) {
  // The limit is the text length plus 512, held between 1000 and 65536: 100 would give 612 and is
  // raised to 1000, 600 gives 1112, and 70000 would give 70512 and is capped.
  EXPECT_EQ(paste_read_limit(0), 1000u);
  EXPECT_EQ(paste_read_limit(100), 1000u);
  EXPECT_EQ(paste_read_limit(600), 1112u);
  EXPECT_EQ(paste_read_limit(70000), 65536u);
}

TEST(PasteCommand, SkipsHandleAndPrivateFormats) {
  // Windows keeps 0x200 to 0x2FF for private formats. Both ends are tested here, and their
  // neighbours 0x1FF and 0x300 are among the formats that must be saved.
  for (std::uint32_t format : {2u, 3u, 9u, 14u, 128u, 130u, 131u, 142u, 0x200u, 0x2FFu}) {
    EXPECT_FALSE(clipboard_format_saved(format)) << format;
  }
  for (std::uint32_t format : {1u, 13u, 15u, 0x1FFu, 0x300u, 0xC100u}) EXPECT_TRUE(clipboard_format_saved(format)) << format;
}

// --- on this desktop's clipboard -------------------------------------------

bool put_on_clipboard(UINT format, const void* bytes, std::size_t size) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) {
    CloseClipboard();
    return false;
  }
  std::memcpy(GlobalLock(memory), bytes, size);
  GlobalUnlock(memory);
  const bool set = SetClipboardData(format, memory) != nullptr;
  // Once SetClipboardData succeeds the memory belongs to the system and must not be freed; after a
  // failure it is still ours.
  if (!set) GlobalFree(memory);
  CloseClipboard();
  return set;
}

bool put_text(const std::u16string& text) { return put_on_clipboard(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * 2); }

std::u16string clipboard_text() {
  if (!OpenClipboard(nullptr)) return u"<not open>";
  // The two marker texts keep a clipboard that could not be opened apart from one that holds no
  // text, so neither passes for an empty string.
  std::u16string text = u"<none>";
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* stored = static_cast<const char16_t*>(GlobalLock(data))) {
      // Copied while locked and before closing: the handle stays the clipboard's, and may be gone
      // once another program empties it.
      text = stored;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// No UI Automation under Wine: these pastes cannot be confirmed, which is
// what lets them show the clipboard's side.
struct RealClipboard : ::testing::Test {
  // Wine's one clipboard outlives this program: a test that leaves an item no paste can save
  // (the 65 MiB block below) would make every later paste of the run answer insert_failed.
  void TearDown() override { (void)travik::testing::empty_the_clipboard(); }

  PasteSystem system = system_paste_system();
};

TEST_F(RealClipboard, WritesTheUsersTextBack_WhenThePasteIsNotConfirmed) {
  ASSERT_TRUE(put_text(u"user's text"));
  EXPECT_EQ(run_paste_command(system, "dictated"), "paste_not_consumed");
  EXPECT_EQ(clipboard_text(), u"user's text");
}

TEST_F(RealClipboard, AnotherCopyDuringTheWatchStays) {
  ASSERT_TRUE(put_text(u"user's text"));
  // Another program copies once the chord is out; the command goes on to its
  // watch only after that copy, however slow the machine.
  std::mutex mutex;
  std::condition_variable changed;
  bool chord_sent = false;
  bool copied = false;
  // The original function is copied into the lambda before the member is replaced; calling
  // system.send_chord from inside would call this wrapper again without end.
  system.send_chord = [&, send_chord = system.send_chord] {
    const auto report = send_chord();
    std::unique_lock<std::mutex> lock(mutex);
    chord_sent = true;
    changed.notify_all();
    // Waiting lets go of the mutex, which the copier needs to report back. The limit keeps a copy
    // that never comes from hanging the run.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return copied; });
    return report;
  };
  std::thread copier([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up when no chord is sent, so the join below returns even if the command failed
    // earlier.
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return chord_sent; })) return;
    lock.unlock();
    put_text(u"newer copy");
    lock.lock();
    copied = true;
    changed.notify_all();
  });
  const std::string status = run_paste_command(system, "dictated");
  copier.join();
  EXPECT_EQ(status, "clipboard_changed");
  EXPECT_EQ(clipboard_text(), u"newer copy");
}

TEST_F(RealClipboard, RefusesBeforeTouchingAClipboardItCannotSave) {
  const std::string private_bytes = "owner's own";
  ASSERT_TRUE(put_on_clipboard(0x200, private_bytes.data(), private_bytes.size()));
  // The number rises with a change of contents, so an equal number after the command shows more
  // than equal contents would: even emptying and putting back would be noticed.
  const DWORD sequence = GetClipboardSequenceNumber();
  EXPECT_EQ(run_paste_command(system, "dictated"), "insert_failed");
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence) << "nothing may have been changed";

  const UINT big_format = RegisterClipboardFormatW(L"VelmoraTestBigBlock");
  // 65u << 20 is 68,157,440 bytes. This time the size, not the format, is the reason for the
  // refusal. A new sequence number is taken afterwards, as placing the block raised it.
  std::vector<char> big((65u << 20), 'b');
  ASSERT_TRUE(put_on_clipboard(big_format, big.data(), big.size()));
  const DWORD big_sequence = GetClipboardSequenceNumber();
  EXPECT_EQ(run_paste_command(system, "dictated"), "insert_failed");
  EXPECT_EQ(GetClipboardSequenceNumber(), big_sequence);

  EXPECT_EQ(run_paste_command(system, "a\xC3("), "insert_failed") << "invalid UTF-8";
}

TEST_F(RealClipboard, EmptyClipboardIsEmptiedAgainAfterThePaste) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  // The saved state has no formats at all, so writing it back means emptying; otherwise "dictated"
  // would stay behind.
  EXPECT_EQ(run_paste_command(system, "dictated"), "paste_not_consumed");
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(CountClipboardFormats(), 0);
  CloseClipboard();
}

}  // namespace
}  // namespace travik
