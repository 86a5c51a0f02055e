/*
 * Pins how the JSON lines of the paste worker are judged, from single predicates up to the handler
 * that sorts incoming lines. Raw text goes straight into the parsing functions, and tables state
 * the expected PasteDelivery, event or progress for well-formed, mistyped, duplicated and broken
 * input. WorkerProgress gathers state over several lines and feeds the timeout line, so its tests
 * depend on the order in which lines are tracked. The handler tests give a WorkerLineContext
 * callbacks that write into a Recorded and a LineChannel that takes the forwarded lines. Those
 * tests then compare what was relayed, announced and forwarded.
 */
#include "mirelle/worker_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mirelle {
namespace {

using K = PasteDeliveryKind;

// The count in sent is judged first. Zero gives not_dispatched with the status as reason, a
// complete chord goes on to the read and insert flags, and a partial count such as 2 gives the
// default PasteDelivery, whatever the status says.
TEST(WorkerLines, OutcomeMapping) {
  struct Case {
    const char* line;
    PasteDelivery expected;
  };
  // With a complete chord and read true, the answer is inserted unless foreignRead is true without
  // targetRead being true. So foreignRead true with targetRead false gives unverified, and turning
  // targetRead to true gives inserted. A zero count stops being a plain not_dispatched once
  // unreleasedPasteKeys is 1.
  const Case cases[] = {
      {R"({"protocol":5,"event":"complete","status":"target_changed","sent":0})", PasteDelivery::not_dispatched("target_changed")},
      {R"({"protocol":5,"event":"complete","sent":0})", PasteDelivery::not_dispatched("unknown")},
      {R"({"protocol":5,"event":"complete","status":"x","sent":0,"unreleasedPasteKeys":1})", {}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":true,"targetRead":false})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":false})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":true,"foreignRead":true,"targetRead":true})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"read","sent":4,"read":"true"})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"inserted","sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v","targetInserted":true})", {K::inserted, ""}},
      {R"({"protocol":5,"event":"read","status":"inserted","sent":4})", {K::unverified, ""}},
      {R"({"protocol":5,"event":"read","status":"partial_dispatch","sent":2})", {}},
      {R"({"protocol":5,"event":"complete","status":"unverified","sent":4})", {K::unverified, ""}},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":6})", {}},
      {R"({"protocol":5,"sent":4,"pasteShortcut":"ctrl_v"})", {}},
      {R"({"protocol":5,"sent":-4,"status":"read","read":true})", {}},
      {R"({"protocol":5,"sent":4.0,"status":"read","read":true})", {}},
      {R"({"protocol":5,"status":"read","sent":null})", {}},
      {R"({"protocol":4,"event":"complete","status":"x","sent":0})", {}},
      {R"({"protocol":5.0,"event":"complete","status":"x","sent":0})", {}},
      {R"({"protocol":5,"event":"timeout","status":"cleanup_pending","sent":null})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_clipboard_worker_outcome(c.line), c.expected);
  }
}

// A bare sent of 4 is a complete chord. The member unreleasedPasteKeys may be missing or 0, but a
// null is refused instead of being read as missing.
TEST(WorkerLines, DispatchPredicates) {
  EXPECT_TRUE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4})"));
  EXPECT_TRUE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4,"unreleasedPasteKeys":0})"));
  EXPECT_FALSE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":4,"unreleasedPasteKeys":null})"));
  // Six events belong to ctrl_shift_v, so the same count under ctrl_v is not complete, even though
  // sent equals expectedKeyEvents.
  EXPECT_FALSE(is_complete_paste_dispatch_line(R"({"protocol":5,"sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_v"})"));
  // A progress line needs both the status dispatched and a complete count: the next two lines each
  // break one of these conditions.
  EXPECT_TRUE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":4})"));
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"read","sent":4})"));
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"event":"dispatch","status":"dispatched","sent":3})"));
}

// Where a line is not what the worker writes: the kind of each value decides,
// a value of another kind counts as not that value, and a later member of one
// name replaces an earlier one.
TEST(WorkerLines, ProtocolAndEventAcrossKindsOfValue) {
  // Balanced nesting 200 levels deep, placed in a member nobody asks for. The line must still
  // parse, and the event that follows the nested value must still be found.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string line;
    bool protocol;
    std::optional<std::string> event;
  };
  // The protocol must be the integer 5, so 5.0, 5e0 and the string are refused. The long number is
  // 2^64 + 5, which would pass as 5 if it wrapped in 64 bits. Spaces around the object and a
  // leading byte order mark are accepted, while text after the object, a leading zero or a
  // trailing comma spoils the whole line.
  const std::vector<Case> cases = {
      {R"({"protocol":5,"event":"ready"})", true, "ready"},
      {R"(  {"protocol":5,"event":"ready"}  )", true, "ready"},
      {"\xEF\xBB\xBF{\"protocol\":5,\"event\":\"ready\"}", true, "ready"},
      {R"({"event":"ready","protocol":5})", true, "ready"},
      {R"({"protocol":5,"event":7})", true, std::nullopt},
      {R"({"protocol":5,"event":null})", true, std::nullopt},
      {R"({"protocol":5})", true, std::nullopt},
      {R"({"protocol":4,"protocol":5,"event":"ready"})", true, "ready"},
      {R"({"protocol":5,"protocol":4,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":5,"event":"ready","event":"complete"})", true, "complete"},
      {R"({"protocol":5,"other":)" + deep + R"(,"event":"ready"})", true, "ready"},
      {R"({"protocol":5.0,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":5e0,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":"5","event":"ready"})", false, std::nullopt},
      {R"({"protocol":-5,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":null,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":18446744073709551621,"event":"ready"})", false, std::nullopt},
      {R"({"event":"ready"})", false, std::nullopt},
      {R"([5,"ready"])", false, std::nullopt},
      {R"("ready")", false, std::nullopt},
      {R"({"protocol":5,"event":"ready"} x)", false, std::nullopt},
      {R"({"protocol":05,"event":"ready"})", false, std::nullopt},
      {R"({"protocol":5,"event":"ready",})", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so that the deeply nested row does not flood a failure
    // message; shorter lines, the empty one included, come through whole.
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(is_protocol_line(c.line), c.protocol);
    // The event is given only for a protocol line: an object holding just the event ready yields
    // no event, because its protocol member is missing.
    EXPECT_EQ(worker_event(c.line), c.event);
  }
}

// Two chords count as complete: 4 events with ctrl_v and 6 with ctrl_shift_v. A line may leave out
// both expectedKeyEvents and pasteShortcut and is then held to 4, but once one of them appears,
// both must be there and agree with sent. A null counts as present, so a null pasteShortcut fails
// even when sent is 4.
TEST(WorkerLines, DispatchTestAcrossKindsOfValue) {
  struct Case {
    const char* line;
    bool complete;
  };
  const Case cases[] = {
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":4,"pasteShortcut":"ctrl_v"})", true},
      {R"({"protocol":5,"sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v"})", true},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v"})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":4,"pasteShortcut":"ctrl_shift_v"})", false},
      {R"({"protocol":5,"sent":5,"expectedKeyEvents":5,"pasteShortcut":"ctrl_v"})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":"4","pasteShortcut":"ctrl_v"})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":4.0,"pasteShortcut":"ctrl_v"})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":4,"pasteShortcut":4})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":4})", false},
      {R"({"protocol":5,"sent":4,"expectedKeyEvents":null,"pasteShortcut":"ctrl_v"})", false},
      {R"({"protocol":5,"sent":4,"pasteShortcut":null})", false},
      {R"({"protocol":5,"sent":4,"unreleasedPasteKeys":"0"})", false},
      {R"({"protocol":5,"sent":4,"unreleasedPasteKeys":0.0})", false},
      {R"({"protocol":5,"sent":4,"unreleasedPasteKeys":1})", false},
      {R"({"protocol":5,"sent":"4"})", false},
      {R"({"protocol":5,"sent":4.0})", false},
      {R"({"protocol":5})", false},
      {R"({"protocol":5,"sent":3,"sent":4})", true},
      {R"({"protocol":"5","sent":4})", false},
      {R"([5,4])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_complete_paste_dispatch_line(c.line), c.complete);
  }
  // Both lines have a full count of 4. The first fails because its status is a number, the second
  // because one key is still unreleased.
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"status":7,"sent":4})"));
  EXPECT_FALSE(is_dispatch_progress_line(R"({"protocol":5,"status":"dispatched","sent":4,"unreleasedPasteKeys":1})"));
}

// A mistyped value can tip the answer either way. When sent is 0, an unreleasedPasteKeys of "1" or
// 1.0 does not count as a held key and the line stays not_dispatched, while the complete-dispatch
// test refuses a mistyped "0". A foreignRead of "true" is no foreign read and gives inserted; a
// targetRead of "true" is no target read and gives unverified.
TEST(WorkerLines, OutcomeAcrossKindsOfValue) {
  struct Case {
    const char* line;
    PasteDelivery expected;
  };
  const Case cases[] = {
      {R"({"protocol":5,"status":7,"sent":0})", PasteDelivery::not_dispatched("unknown")},
      {R"({"protocol":5,"status":null,"sent":0})", PasteDelivery::not_dispatched("unknown")},
      {R"({"protocol":5,"status":"x","sent":0,"unreleasedPasteKeys":"1"})", PasteDelivery::not_dispatched("x")},
      {R"({"protocol":5,"status":"x","sent":0,"unreleasedPasteKeys":1.0})", PasteDelivery::not_dispatched("x")},
      {R"({"protocol":5,"status":"x","sent":0,"unreleasedPasteKeys":0})", PasteDelivery::not_dispatched("x")},
      {R"({"protocol":5,"status":"x","sent":0.0})", {}},
      {R"({"protocol":5,"status":"x","sent":"0"})", {}},
      {R"({"protocol":5,"status":"read","sent":4,"read":true,"foreignRead":"true"})", {K::inserted, ""}},
      {R"({"protocol":5,"status":"read","sent":4,"read":true,"foreignRead":true,"targetRead":"true"})",
       {K::unverified, ""}},
      {R"({"protocol":5,"status":"read","sent":4,"read":1})", {K::unverified, ""}},
      {R"({"protocol":5,"status":"inserted","sent":4,"targetInserted":1})", {K::unverified, ""}},
      {R"({"protocol":5,"status":"inserted","sent":4,"targetInserted":null})", {K::unverified, ""}},
      {R"({"protocol":5,"status":5,"sent":4})", {K::unverified, ""}},
      {R"({"protocol":5,"status":"read","sent":4,"read":false,"read":true})", {K::inserted, ""}},
      {R"(["protocol",5,"sent",0])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_clipboard_worker_outcome(c.line), c.expected);
  }
}

// A dispatch is recorded only when the event is dispatch and the count is a complete chord, so
// sent 3, or event progress with sent 4, leaves everything unset. The flags read and
// targetInserted matter only on an event read: a complete line with read true sets complete_seen
// alone.
TEST(WorkerLines, ProgressIsTrackedFromProtocolLinesOnly) {
  struct Case {
    std::vector<std::string> lines;
    bool dispatch_seen;
    std::uint64_t expected_key_events;
    bool complete_seen;
    bool read_seen;
  };
  // In the second row a six-event dispatch is followed by a four-event one, and the expected count
  // stays 6: a later dispatch does not replace the recorded one.
  const std::vector<Case> cases = {
      {{R"({"protocol":5,"event":"dispatch","sent":4})"}, true, 4, false, false},
      {{R"({"protocol":5,"event":"dispatch","sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v"})",
        R"({"protocol":5,"event":"dispatch","sent":4})"},
       true, 6, false, false},
      {{R"({"protocol":5,"event":"dispatch","sent":3})"}, false, 0, false, false},
      {{R"({"protocol":5,"event":"progress","sent":4})"}, false, 0, false, false},
      {{R"({"protocol":"5","event":"dispatch","sent":4})"}, false, 0, false, false},
      {{R"({"protocol":5,"event":"read","read":true})"}, false, 0, false, true},
      {{R"({"protocol":5,"event":"read","targetInserted":true})"}, false, 0, false, true},
      {{R"({"protocol":5,"event":"read","read":"true","targetInserted":1})"}, false, 0, false, false},
      {{R"({"protocol":5,"event":"complete","read":true})"}, false, 0, true, false},
      {{R"({"protocol":4,"event":"complete"})", R"({"event":"complete"})", "not json"}, false, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // Tracking adds to whatever the progress already holds, so each case starts with a new one.
    WorkerProgress progress;
    for (const auto& line : c.lines) track_worker_progress(progress, line);
    EXPECT_EQ(progress.dispatch_seen, c.dispatch_seen);
    // The time and the flag must be set together: a time without a seen dispatch, or a seen
    // dispatch without a time, fails here.
    EXPECT_EQ(progress.dispatch_time.has_value(), c.dispatch_seen);
    EXPECT_EQ(progress.expected_key_events, c.expected_key_events);
    EXPECT_EQ(progress.complete_seen, c.complete_seen);
    EXPECT_EQ(progress.read_seen, c.read_seen);
  }
}

// The lines written in the worker's place are read downstream as the
// worker's own: their bytes, key order included, do not move.
TEST(WorkerLines, LinesWrittenInTheWorkersPlace) {
  // These are comparisons of whole strings, not of parsed JSON. They hold two different orders in
  // place: this line puts protocol first, whereas the timeout lines further down have their keys
  // in alphabetical order.
  EXPECT_EQ(complete_line("worker_protocol_unavailable"),
            R"({"protocol":5,"event":"complete","status":"worker_protocol_unavailable","sent":0})");
  EXPECT_EQ(complete_line("broker_unavailable"), R"({"protocol":5,"event":"complete","status":"broker_unavailable","sent":0})");
  EXPECT_EQ(wait_failed_line(), R"({"protocol":5,"event":"timeout","status":"worker_wait_failed","sent":null})");
  EXPECT_EQ(diagnostic_line(owner_exited_before_restore),
            R"({"protocol":5,"event":"diagnostic","restoreReason":"owner_exited_before_restore"})");
  EXPECT_EQ(diagnostic_line(transaction_incomplete),
            R"({"protocol":5,"event":"diagnostic","restoreReason":"transaction_incomplete"})");

  WorkerProgress progress;
  // With no dispatch tracked, the count and the shortcut are null and the status is
  // cleanup_pending, so the line does not claim that nothing was sent.
  EXPECT_EQ(timeout_line(progress, false),
            R"({"cancelSignalled":false,"event":"timeout","expectedKeyEvents":null,"pasteShortcut":null,"protocol":5,"sent":null,"status":"cleanup_pending"})");
  track_worker_progress(progress, R"({"protocol":5,"event":"dispatch","sent":4})");
  // The same progress now holds a dispatch of 4 events, which turns the nulls into 4 and ctrl_v
  // and the status into unverified. The second argument only shows up as cancelSignalled.
  EXPECT_EQ(timeout_line(progress, true),
            R"({"cancelSignalled":true,"event":"timeout","expectedKeyEvents":4,"pasteShortcut":"ctrl_v","protocol":5,"sent":4,"status":"unverified"})");
  // A second progress is needed because the first one has already recorded its four-event dispatch
  // and would keep it.
  WorkerProgress chord_of_six;
  track_worker_progress(chord_of_six,
                        R"({"protocol":5,"event":"dispatch","sent":6,"expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v"})");
  EXPECT_EQ(timeout_line(chord_of_six, false),
            R"({"cancelSignalled":false,"event":"timeout","expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v","protocol":5,"sent":6,"status":"unverified"})");

  // Each reads back as the worker's line would.
  EXPECT_EQ(parse_clipboard_worker_outcome(complete_line("broker_unavailable")),
            PasteDelivery::not_dispatched("broker_unavailable"));
  // A null sent is neither zero nor a complete chord, so the answer is the default PasteDelivery
  // and not not_dispatched.
  EXPECT_EQ(parse_clipboard_worker_outcome(wait_failed_line()), PasteDelivery{});
  EXPECT_EQ(parse_clipboard_worker_outcome(timeout_line(progress, true)), (PasteDelivery{K::unverified, ""}));
  EXPECT_EQ(parse_clipboard_worker_outcome(timeout_line(chord_of_six, true)), (PasteDelivery{K::unverified, ""}));
}

// Collects what the callbacks of a context receive: notice texts, and pairs of generation id and
// hex text.
struct Recorded {
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> relayed;
};

// The callbacks hold a reference to the Recorded, so it must outlive the context. The tests pass
// no generation id to check that a clipboard text without one is not relayed.
WorkerLineContext context_for(Recorded& r, std::optional<std::string> generation_id, std::shared_ptr<LineChannel> channel) {
  WorkerLineContext context;
  context.generation_id = std::move(generation_id);
  context.trace_id = "t1";
  context.channel = std::move(channel);
  context.emit_app_notice_text = [&r](const std::string& text) { r.notices.push_back(text); };
  context.send_previous_clipboard = [&r](const std::string& id, const std::string& hex) -> Result<void> {
    r.relayed.emplace_back(id, hex);
    return {};
  };
  return context;
}

// To be relayed, the line needs protocol 5, a generation id and a text made of groups of four
// lower-case hex digits, at most 80,000 of them. Hence 004 fails on its length, 00A1 on its
// capital letter, and the 80,004-digit text on its size. An empty text is valid and is relayed. A
// refused line is still kept from the channel, even one that is not JSON.
TEST(WorkerLines, ClipboardContextIsRelayedWhenValidAndNeverForwarded) {
  const std::string hex_80000(80'000, 'a');
  struct Case {
    std::string line;
    bool with_generation;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"00410062"})", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":""})", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"0041"})", false, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"00A1"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":"004"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":")" + hex_80000 + "\"}", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":")" + hex_80000 + "0000\"}", true, false},
      {R"({"protocol":4,"event":"clipboard_context","textUtf16Hex":"0041"})", true, false},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":41})", true, false},
      {R"(garbage "clipboard_context" 0041)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    Recorded r;
    auto channel = std::make_shared<LineChannel>();
    handle_clipboard_worker_line(context_for(r, c.with_generation ? std::optional<std::string>("g1") : std::nullopt, channel),
                                 c.line);
    EXPECT_EQ(r.relayed.size(), c.relayed ? 1u : 0u);
    // Lines queued before a close can still be received after it, as the count in
    // RestoreNoticesAndForwarding shows. Getting nothing here therefore means that nothing was
    // forwarded.
    channel->close();
    EXPECT_FALSE(channel->receive().has_value());
  }
}

// The relay itself is looser than the line handler: it takes the capitals in 00AB, which the
// handler refuses when they arrive in a line.
TEST(WorkerLines, RelayAcceptsEitherCaseButOnlyHex) {
  Recorded r;
  auto channel = std::make_shared<LineChannel>();
  auto context = context_for(r, "g1", channel);
  EXPECT_TRUE(relay_previous_clipboard(context, "g1", "00AB").has_value());
  auto refused = relay_previous_clipboard(context, "g1", "00AG");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid clipboard context");
  // One digit over the limit of 80,000. This length is also no multiple of four.
  EXPECT_FALSE(relay_previous_clipboard(context, "g1", std::string(80'001, 'a')).has_value());
}

// Unlike the clipboard relay, the notice does not depend on the protocol: the second line has
// protocol 4 and still raises one. Of the four lines only the two with a known restoreReason give
// a notice, yet all four are forwarded, the unparsable one included.
TEST(WorkerLines, RestoreNoticesAndForwarding) {
  Recorded r;
  auto channel = std::make_shared<LineChannel>();
  auto context = context_for(r, std::nullopt, channel);
  handle_clipboard_worker_line(context, R"({"protocol":5,"event":"complete","status":"x","sent":0,"restoreReason":"restore_failed"})");
  handle_clipboard_worker_line(context, R"({"protocol":4,"event":"diagnostic","restoreReason":"owner_exited_before_restore"})");
  handle_clipboard_worker_line(context, R"({"restoreReason":"other"})");
  handle_clipboard_worker_line(context, "not json");
  EXPECT_EQ(r.notices, (std::vector<std::string>{"恢复原剪贴板失败，请检查剪贴板内容。",
                                                 "粘贴进程异常结束，原剪贴板恢复状态未确认，请检查剪贴板内容。"}));
  channel->close();
  // The channel is closed before this loop, so receive hands out the queued lines and then reports
  // the end, which stops the count.
  int forwarded = 0;
  while (channel->receive().has_value()) ++forwarded;
  EXPECT_EQ(forwarded, 4);
}

// Being consumed and being relayed are separate decisions. The quoted word anywhere in the line is
// enough to consume it, so even an array holding it is kept back. Relaying then needs protocol 5
// and a valid text, but not the event: the first row has event x and is relayed.
TEST(WorkerLines, ClipboardContextAcrossKindsOfValue) {
  struct Case {
    std::string line;
    bool consumed;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {R"({"protocol":5,"event":"x","note":"clipboard_context","textUtf16Hex":"0041"})", true, true},
      {R"({"protocol":5,"event":"clipboard_context","textUtf16Hex":null})", true, false},
      {R"({"protocol":"5","event":"clipboard_context","textUtf16Hex":"0041"})", true, false},
      {R"({"event":"clipboard_context","textUtf16Hex":"0041"})", true, false},
      {R"(["clipboard_context","0041"])", true, false},
      // The word in quotes makes a context line, whatever member holds it.
      {R"({"protocol":5,"event":"clipboard_context","event":"x","textUtf16Hex":"0041"})", true, true},
      {R"({"protocol":5,"event":"x","textUtf16Hex":"0041"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Recorded r;
    auto channel = std::make_shared<LineChannel>();
    EXPECT_EQ(handle_clipboard_context(context_for(r, "g1", channel), c.line), c.consumed);
    EXPECT_EQ(r.relayed.size(), c.relayed ? 1u : 0u);
  }
}

// A reason counts only as a string member of an object that parses to its end. Hence the number,
// the null, the array and the object with text after it raise no notice. With a repeated
// restoreReason the last one decides, so x followed by owner_exited_before_restore does raise one.
TEST(WorkerLines, RestoreNoticesAcrossKindsOfValue) {
  Recorded r;
  auto channel = std::make_shared<LineChannel>();
  auto context = context_for(r, std::nullopt, channel);
  describe_clipboard_restore_failure(context, R"({"restoreReason":5})");
  describe_clipboard_restore_failure(context, R"({"restoreReason":null})");
  describe_clipboard_restore_failure(context, R"(["restoreReason","restore_failed"])");
  describe_clipboard_restore_failure(context, R"({"restoreReason":"restore_failed"} x)");
  EXPECT_TRUE(r.notices.empty());
  describe_clipboard_restore_failure(context, R"({"restoreReason":"restore_failed"})");
  describe_clipboard_restore_failure(context, R"({"restoreReason":"x","restoreReason":"owner_exited_before_restore"})");
  EXPECT_EQ(r.notices.size(), 2u);
}

}  // namespace
}  // namespace velmora::mirelle
