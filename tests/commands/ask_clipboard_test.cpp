// The ask result commands and the clipboard write with its read-back.

#include "dictation_fixture.h"

namespace velmora::commands::testing {
namespace {

using AskAndClipboard = DictationTest;

TEST_F(AskAndClipboard, AskResult_IsEmptyAtStartAndAfterClose) {
  EXPECT_EQ(control->get_ask_result(), std::nullopt);
  // The answer is put straight into the session, so the two broadcasts expected at the end come
  // from the two clears. The second clear announces null again although there is nothing left to
  // empty.
  control->with_session([](DictationSession& s) { s.ask_result = records::AskAnswer{"q", "a", "2026-01-01T00:00:00Z"}; });
  EXPECT_EQ(control->get_ask_result(), (records::AskAnswer{"q", "a", "2026-01-01T00:00:00Z"}));
  ASSERT_TRUE(shell.show("ask-result").has_value());
  EXPECT_TRUE(control->clear_ask_result().has_value());
  EXPECT_TRUE(control->clear_ask_result().has_value()) << "a hidden window hides again";
  EXPECT_EQ(control->get_ask_result(), std::nullopt);
  EXPECT_FALSE(shell.window("ask-result")->visible);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"ask:result null", "ask:result null"}));
}

TEST_F(AskAndClipboard, CloseWithoutTheWindow_StillEmptiesAndTells_ThenRejects) {
  control->with_session([](DictationSession& s) { s.ask_result = records::AskAnswer{"q", "a", "t"}; });
  // With the window closed, hiding it must fail. That failure is reported to the caller but does
  // not keep the result from being emptied and announced.
  ASSERT_TRUE(shell.close("ask-result").has_value());
  auto closed = control->clear_ask_result();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, kAskResultMissing);
  EXPECT_EQ(control->get_ask_result(), std::nullopt);
  EXPECT_EQ(events_to("main"), (std::vector<std::string>{"ask:result null"}));
}

TEST_F(AskAndClipboard, WriteClipboard_CountsWritesAndReads) {
  struct Case {
    const char* name;
    std::optional<std::string> replaced_by;
    const char* failing_read;
    bool confirmed;
    int writes;
    int reads;
  };
  // A first write that is confirmed costs one write and two reads. When the text is replaced each
  // time, there are two writes with a mismatching read for each, and the answer is false. When the
  // first read fails, a second write follows, and its read is the one that counts.
  const Case cases[] = {
      {"read-back matches", std::nullopt, nullptr, true, 1, 2},
      {"another program replaces it each time", "theirs", nullptr, false, 2, 2},
      {"first read fails", std::nullopt, "read_clipboard_text", true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate shell for each case starts the read and write counts at zero.
    shell::HeadlessShell own;
    ManualTimers own_timers;
    DictationControl clipboard_only(own, own_timers, DictationNeighbours{});
    own.replace_clipboard_after_writes(c.replaced_by);
    if (c.failing_read) own.fail_next(c.failing_read, "clipboard busy");
    // The text mixes both kinds of line ending with non-ASCII characters, so a confirmed write
    // means all of it came back unchanged.
    const std::string text = "第一行\r\n第二行 — ok\n";
    auto written = clipboard_only.write_clipboard_text(text);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written.value(), c.confirmed);
    EXPECT_EQ(own.clipboard_writes(), c.writes);
    EXPECT_EQ(own.clipboard_reads(), c.reads) << "a failed read is not counted by the shell";
  }
}

// A write that fails is an error, while a write whose read-back does not match is a successful
// answer of false.
TEST_F(AskAndClipboard, WriteError_IsTheAnswer) {
  shell.fail_next("write_clipboard_text", "no clipboard owner");
  auto written = control->write_clipboard_text("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "no clipboard owner");
}

}  // namespace
}  // namespace velmora::commands::testing
