// ClipboardTransaction in this process against Wine's clipboard: delayed
// rendering, the snapshot's refusals, and the guards against writing into a
// clipboard that someone else changed.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/helpers/child_process.h"
#include "clipboard_state.h"
#include "worker/clipboard_transaction.h"
#include "worker/win32_support.h"

namespace mirelle::testing {
namespace {

using namespace velmora::wine_testing;

// Reads one format on another thread (as another program would), while this
// thread pumps so that the owner window can answer WM_RENDERFORMAT.
std::string read_on_other_thread(UINT format) {
  // Written by the reader thread and polled here, hence atomic. The plain string beside it is read
  // only after the join, so it needs no lock.
  std::atomic<bool> done{false};
  std::string bytes;
  std::thread reader([&] {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // Up to 200 tries, 5 ms apart, give about a second for another window to let go. If none
    // succeeds, GetClipboardData finds no open clipboard and the result stays empty.
    for (int i = 0; i < 200 && !OpenClipboard(window); ++i) Sleep(5);
    if (HANDLE data = GetClipboardData(format)) {
      if (const char* p = static_cast<const char*>(GlobalLock(data))) {
        // Takes the whole block, terminator included, so callers compare with the closing zero:
        // "plain words" is 12 bytes, not 11.
        bytes.assign(p, GlobalSize(data));
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    DestroyWindow(window);
    done = true;
  });
  const std::int64_t until = steady_now_ms() + 5000;
  while (!done && steady_now_ms() < until) pump_messages(5);
  reader.join();
  return bytes;
}

// The CF_TEXT request is answered once through the owner window. Materialising afterwards adds the
// remaining text without counting as a second read.
TEST(ClipboardTransaction, ReaderOfCfTextGetsTheAnsiConversion_UnicodeFollowsAtMaterialisation) {
  seed_text(L"before");
  auto transaction = init_clipboard_transaction(L"plain words", 0, {});
  ASSERT_TRUE(transaction->publish_clipboard_text());
  EXPECT_EQ(read_on_other_thread(CF_TEXT), std::string("plain words", 12));
  const Outcome& o = transaction->outcome();
  EXPECT_TRUE(o.read);
  EXPECT_EQ(o.first_read_format, 1u);
  EXPECT_EQ(o.render_count, 1u);
  EXPECT_TRUE(o.target_read) << "target 0: every identified reader is the target";
  // The reader is a thread of this process, so the pid to expect is our own.
  EXPECT_EQ(o.reader_pid, GetCurrentProcessId());

  transaction->render_all_formats();
  EXPECT_EQ(transaction->outcome().render_count, 1u) << "materialising is not reading";
  // With the transaction gone nobody is left to render on demand, so the text found next must be
  // data the clipboard already holds.
  transaction.reset();
  EXPECT_EQ(read_clipboard_contents().text(), L"plain words");
}

// An empty clipboard is a valid snapshot of zero formats: both publication and restore succeed.
// The next test is the contrast, where formats exist but none can be kept and publication is
// refused.
TEST(ClipboardTransaction, PublicationOverAnEmptyClipboard) {
  seed_empty();
  auto transaction = init_clipboard_transaction(L"x", 0, {});
  ASSERT_TRUE(transaction->publish_clipboard_text());
  EXPECT_EQ(transaction->outcome().snapshot_formats, 0u);
  EXPECT_EQ(transaction->outcome().snapshot_bytes, 0u);
  ASSERT_TRUE(transaction->restore_clipboard());
  EXPECT_TRUE(read_clipboard_contents().formats.empty()) << "the restore writes back nothing";
}

TEST(ClipboardTransaction, ClipboardWithNothingKeepableIsNotTouched) {
  seed_metafile_only();
  const std::vector<UINT> before = read_clipboard_contents().formats;
  // Without any seeded format this would turn into the empty-clipboard case above, where
  // publication succeeds.
  ASSERT_FALSE(before.empty());
  auto transaction = init_clipboard_transaction(L"x", 0, {});
  EXPECT_FALSE(transaction->publish_clipboard_text());
  const Outcome& o = transaction->outcome();
  EXPECT_EQ(o.status, Status::clipboard_snapshot_unavailable);
  EXPECT_EQ(o.snapshot_reason, SnapshotReason::unsupported_handle_format);
  EXPECT_EQ(o.snapshot_formats, 0u);
  EXPECT_EQ(read_clipboard_contents().formats, before);
}

TEST(ClipboardTransaction, CancelDuringTheSnapshot) {
  seed_user_clipboard();
  // The callback answers false twice and true from the third question on, so the cancel arrives
  // once the work has begun and stays in force however often it is asked again.
  int asked = 0;
  auto transaction = init_clipboard_transaction(L"x", 0, [&] { return ++asked >= 3; });
  EXPECT_FALSE(transaction->publish_clipboard_text());
  const Outcome& o = transaction->outcome();
  EXPECT_EQ(o.status, Status::cancelled_before_publish);
  EXPECT_EQ(o.snapshot_reason, SnapshotReason::cancelled);
  EXPECT_TRUE(o.cancelled);
  EXPECT_EQ(o.snapshot_formats, 0u);
  // 0x200 is in the private range, which a restore could not bring back. Finding it shows that the
  // clipboard was left alone, not emptied and refilled.
  EXPECT_TRUE(read_clipboard_contents().has(0x200)) << "the clipboard was not emptied";
}

TEST(ClipboardTransaction, TextThatCannotBePreparedHasNoWindow) {
  // An embedded zero (the explicit length 3 keeps the literal from ending at it), a lead byte 0xC3
  // followed by 0x28, which is no continuation byte, and no text at all. Each is refused at
  // creation, so there is no owner window and publishing just reports the status.
  for (const std::string& bytes : {std::string("a\0b", 3), std::string("\xC3\x28"), std::string()}) {
    auto transaction = init_clipboard_transaction_utf8(bytes, 0, {});
    EXPECT_EQ(transaction->owner_window(), nullptr);
    EXPECT_FALSE(transaction->publish_clipboard_text());
    EXPECT_EQ(transaction->outcome().status, Status::invalid_text_or_window);
  }
  auto empty = init_clipboard_transaction(L"", 0, {});
  EXPECT_FALSE(empty->publish_clipboard_text());
  EXPECT_EQ(empty->outcome().status, Status::invalid_text_or_window);
}

TEST(ClipboardTransaction, BusyClipboardGivesUpAfterFortyAttempts) {
  seed_text(L"before");
  // Two flags order the threads: publishing starts once the holder has set holding, and the holder
  // keeps the clipboard until release is set.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    OpenClipboard(window);
    holding = true;
    while (!release) Sleep(5);
    CloseClipboard();
    DestroyWindow(window);
  });
  while (!holding) Sleep(1);
  auto transaction = init_clipboard_transaction(L"x", 0, {});
  const std::int64_t start = steady_now_ms();
  EXPECT_FALSE(transaction->publish_clipboard_text());
  const std::int64_t took = steady_now_ms() - start;
  // Must come before the join, since the holder loops until it sees this flag.
  release = true;
  holder.join();
  EXPECT_EQ(transaction->outcome().status, Status::clipboard_busy);
  // The lower bound shows that the attempts are spaced out and not made back to back.
  EXPECT_GE(took, 150);
  // The holder never lets go on its own: the bound tells giving up from
  // trying for ever, not how fast a busy machine makes the forty attempts.
  EXPECT_LT(took, 10000);
  EXPECT_EQ(read_clipboard_contents().text(), L"before");
}

TEST(ClipboardTransaction, ClipboardChangedByAnotherProgramIsNeverWrittenInto) {
  seed_text(L"before");
  auto transaction = init_clipboard_transaction(L"x", 0, {});
  ASSERT_TRUE(transaction->publish_clipboard_text());
  seed_text(L"someone else");
  // 26 bytes are twelve characters and the terminator, two bytes each. The other owner's text
  // comes back, and the read must not be counted in our outcome.
  EXPECT_EQ(read_on_other_thread(CF_UNICODETEXT), std::string(reinterpret_cast<const char*>(L"someone else"), 26));
  EXPECT_FALSE(transaction->outcome().read);
  EXPECT_FALSE(transaction->restore_clipboard());
  EXPECT_EQ(transaction->outcome().restore_reason, RestoreReason::clipboard_changed);
  transaction.reset();  // nor by the final materialisation
  EXPECT_EQ(read_clipboard_contents().text(), L"someone else");
}

TEST(ClipboardTransaction, ReaderOfTheSameProgramCountsAsTheTarget) {
  const std::wstring target_exe = windows_path(TEST_TARGET_EXE);
  ChildProcess first(target_exe, detached_child({L"interloper", L"take-on", L"Local\\NeverSet"}));
  ChildProcess second(target_exe, detached_child({L"interloper", L"take-on", L"Local\\NeverSet"}));
  ChildProcess other(windows_path(MIRELLE_EXE), detached_child({L"--flow", L"0"}));
  // A first line from each child shows that it is running before its executable path is compared.
  ASSERT_TRUE(first.wait_line_starting("ready").has_value());
  ASSERT_TRUE(second.wait_line_starting("ready").has_value());
  ASSERT_TRUE(other.wait_line_starting("{").has_value());
  // The target is a real pid here. With 0, as in the tests above, every identified reader would
  // count and the comparison of executables would not be exercised.
  auto transaction = init_clipboard_transaction(L"x", first.pid(), {});
  EXPECT_TRUE(transaction->reader_is_target(first.pid()));
  EXPECT_TRUE(transaction->reader_is_target(second.pid())) << "another process of the same executable";
  EXPECT_FALSE(transaction->reader_is_target(other.pid()));
  EXPECT_FALSE(transaction->reader_is_target(0x7FFFFFF0)) << "a reader whose path cannot be read";
}

}  // namespace
}  // namespace mirelle::testing
