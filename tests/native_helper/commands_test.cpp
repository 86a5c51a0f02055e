/*
 * Checks the text lines the command senders write to the helper and the calls they refuse without
 * writing. A line is a command name followed by tab-separated fields, and some carry base64 JSON,
 * which payload_of() unpacks. The connected tests set the application's state in recorder_, obtain
 * a helper from connect(), call senders and compare sent_lines() in order. The last two tests need
 * no connection: one serialises bindings, the other follows the waiters for preparation results.
 */
#include "helper_fixture.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "native_helper/commands.h"

namespace velmora::native_helper::testing {
namespace {

// Success becomes "(ok)", so a call that should have been refused shows up as a readable mismatch.
std::string error_of(const Result<void>& result) { return result.has_value() ? "(ok)" : result.error().message; }

// Ordered JSON keeps the fields as they were written, so comparing the dump checks their order
// too. Text that does not decode is read as null after the failed expectation, and a line shorter
// than the prefix makes substr throw.
nlohmann::ordered_json payload_of(const std::string& line, std::string_view prefix) {
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  auto decoded = base64::decode(line.substr(prefix.size()));
  EXPECT_TRUE(decoded.has_value());
  return nlohmann::ordered_json::parse(decoded.value_or("null"));
}

// Without the ready line the configuration senders report success yet write nothing, while a
// correction to track is an error the caller sees.
TEST_F(ConnectedHelperTest, BeforeTheReadyLineConfigurationSendersSendNothing) {
  auto& helper = connect(false);
  EXPECT_TRUE(sync_helper_bindings(helper).has_value());
  EXPECT_TRUE(send_capture_mode(helper, true).has_value());
  EXPECT_TRUE(send_onboarding_active(helper, true).has_value());
  EXPECT_TRUE(sync_recorder_active(helper).has_value());
  EXPECT_TRUE(send_dictation_lifecycle(helper, "start", "t1").has_value());
  EXPECT_EQ(error_of(send_track_correction(helper, {"g1", "POLISH", "a", "b"})), "原生 helper 尚未就绪。");
  // These go whatever the ready state.
  EXPECT_TRUE(send_probe_input_target(helper, "g1", 42).has_value());
  EXPECT_TRUE(send_correction_paste_starting(helper, false, "g1").has_value());
  // Only the last two calls left a line, which shows that the successes above were silent.
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"probe_input_target\tg1\t42", "correction_paste_starting\t0\tg1"}));
}

// The signed-out sync writes three lines and the signed-in one only the bindings, four in all.
// Normalising renames keys and orders modifiers: "shift+ctrl+a" becomes "Control+Shift+A".
TEST_F(ConnectedHelperTest, SignedOutWithoutOnboardingSendsTheSignedOutPrefixThenTheNormalisedBindings) {
  recorder_.dictate = {"RightOption", "shift+ctrl+a"};
  recorder_.translate = {};
  auto& helper = connect();
  ASSERT_TRUE(sync_helper_bindings(helper).has_value());
  recorder_.signed_in = true;
  ASSERT_TRUE(sync_helper_bindings(helper).has_value());
  const auto lines = sent_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "recorder_active\t0");
  EXPECT_EQ(lines[1], "capture_off");
  EXPECT_EQ(payload_of(lines[2], "shortcuts\t").dump(),
            R"({"dictate":["RightAlt","Control+Shift+A"],"translate":[],"ask":[]})");
  // Signing in drops the two lines in front but leaves the bindings themselves unchanged.
  EXPECT_EQ(lines[3], lines[2]);
}

TEST_F(ConnectedHelperTest, CommandLinesByteForByte) {
  recorder_.recorder_visible = true;
  auto& helper = connect();
  EXPECT_TRUE(send_capture_mode(helper, true).has_value());
  EXPECT_TRUE(send_capture_mode(helper, false).has_value());
  EXPECT_TRUE(send_onboarding_active(helper, true).has_value());
  EXPECT_TRUE(sync_recorder_active(helper).has_value());
  EXPECT_TRUE(send_dictation_lifecycle(helper, "start", "trace-1").has_value());
  EXPECT_TRUE(send_dictation_lifecycle(helper, "stop", "trace-1").has_value());
  EXPECT_TRUE(send_dictation_lifecycle(helper, "cancel", "trace-1").has_value());
  // The largest unsigned 64-bit value: handled as signed it would come out as -1.
  EXPECT_TRUE(send_probe_input_target(helper, "gen-1", 18446744073709551615ull).has_value());
  EXPECT_TRUE(send_correction_paste_starting(helper, true, "gen-1").has_value());
  EXPECT_TRUE(send_correction_paste_dispatched(helper, "gen-1").has_value());
  EXPECT_TRUE(send_cancel_correction(helper, "gen-1").has_value());
  EXPECT_TRUE(send_correction_previous_clipboard(helper, "gen-1", "0041").has_value());
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{
                              "capture_on", "capture_off", "onboarding_active\t1", "recorder_active\t1",
                              "dictation_start\ttrace-1", "dictation_stop\ttrace-1", "dictation_cancel\ttrace-1",
                              "probe_input_target\tgen-1\t18446744073709551615", "correction_paste_starting\t1\tgen-1",
                              "correction_paste_dispatched\tgen-1", "cancel_correction\tgen-1",
                              "correction_previous_clipboard\tgen-1\t0041"}));
}

constexpr std::string_view kInvalidProbeId = "invalid probe request id (1 to 128 characters of A-Z, a-z, 0-9 and -)";

// A tab separates fields and a newline ends a line, so an id holding either could pass for further
// fields or, as in "g\nshortcuts\tW10=", for a second command.
TEST_F(ConnectedHelperTest, IdsThatWouldSplitALineAreNeverSent) {
  auto& helper = connect();
  for (const char* trace : {"a\tb", "a\rb", "a\nb"}) {
    EXPECT_EQ(error_of(send_dictation_lifecycle(helper, "start", trace)), "invalid dictation lifecycle message");
  }
  // The trace is fine here; it is the unknown action that is refused.
  EXPECT_EQ(error_of(send_dictation_lifecycle(helper, "pause", "t")), "invalid dictation lifecycle message");
  // The explicit length of 3 keeps the NUL inside the string, where a plain literal would end at
  // "g". Probe ids have a check and a message of their own; the other senders share one for
  // generation ids.
  for (const std::string& id : std::vector<std::string>{"g\nshortcuts\tW10=", "g\tx", std::string("g\0x", 3), "g\x1f"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(send_probe_input_target(helper, id, 1)), kInvalidProbeId);
    EXPECT_EQ(error_of(send_correction_paste_starting(helper, true, id)), "invalid generation id");
    EXPECT_EQ(error_of(send_correction_paste_dispatched(helper, id)), "invalid generation id");
    EXPECT_EQ(error_of(send_cancel_correction(helper, id)), "invalid generation id");
    EXPECT_EQ(error_of(send_correction_previous_clipboard(helper, id, "")), "invalid generation id");
    EXPECT_EQ(error_of(send_track_correction(helper, {id, "POLISH", "a", "b"})), "invalid generation id");
  }
  // No refused call may leave even part of a line behind.
  EXPECT_TRUE(sent_lines().empty());
}

// travik answers a probe only for an id of 1 to 128 letters, digits and
// "-"; one it would ignore is refused here instead of left unanswered.
TEST_F(ConnectedHelperTest, ProbeIdsTravikWouldIgnoreAreRefused) {
  auto& helper = connect();
  // Covers the empty id, characters outside the set, a letter of two UTF-8 bytes and a length one
  // past the limit.
  for (const std::string& id : std::vector<std::string>{"", "gen_1", "gen.1", "gen 1", "g\xc3\xa9n",
                                                        std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(send_probe_input_target(helper, id, 7)), kInvalidProbeId);
  }
  // Exactly 128 characters is still accepted.
  const std::string longest(128, 'a');
  EXPECT_TRUE(send_probe_input_target(helper, longest, 7).has_value());
  EXPECT_TRUE(send_probe_input_target(helper, "A-z-9", 7).has_value());
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"probe_input_target\t" + longest + "\t7",
                                                    "probe_input_target\tA-z-9\t7"}));
}

// Original text that is too long does not stop tracking: the line goes out as DELIVERY with an
// empty original. Inserted text that is too long or empty is refused, since there would be nothing
// to observe.
TEST_F(ConnectedHelperTest, TrackCorrectionLimitsAndOperationType) {
  auto& helper = connect();
  const std::string too_long_for_polish(20'001, 'o');
  ASSERT_TRUE(send_track_correction(helper, {"g1", "POLISH", too_long_for_polish, "inserted"}).has_value());
  ASSERT_TRUE(send_track_correction(helper, {"g2", "POLISH", "original", "inserted \"text\"\n"}).has_value());
  ASSERT_TRUE(send_track_correction(helper, {"g3", "DELIVERY", "original", "x"}).has_value());
  // 100,000 characters above U+FFFF are 200,000 UTF-16 units: the limit.
  std::string astral;
  // Each character takes four bytes in UTF-8 but two UTF-16 units, so a limit counted in bytes
  // would already refuse this text.
  for (int i = 0; i < 100'000; ++i) astral += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(send_track_correction(helper, {"g4", "POLISH", "", astral}).has_value());
  const std::string refused = "文本超过后台观察范围；自动输入仍按正常路径执行。";
  // One more unit makes 200,001, just past the limit.
  EXPECT_EQ(error_of(send_track_correction(helper, {"g5", "POLISH", "", astral + "x"})), refused);
  EXPECT_EQ(error_of(send_track_correction(helper, {"g6", "POLISH", "", ""})), refused);
  const auto lines = sent_lines();
  // g1 to g4 were written; the refused g5 and g6 left no line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(payload_of(lines[0], "track_correction\t").dump(),
            R"({"generationId":"g1","operationType":"DELIVERY","serverOriginalText":"","insertedText":"inserted"})");
  EXPECT_EQ(payload_of(lines[1], "track_correction\t").dump(),
            R"({"generationId":"g2","operationType":"POLISH","serverOriginalText":"original","insertedText":"inserted \"text\"\n"})");
  // A DELIVERY request loses its original text even when the caller gives one.
  EXPECT_EQ(payload_of(lines[2], "track_correction\t")["serverOriginalText"], "");
  // g4 asked for POLISH with an empty original, which also turns it into DELIVERY.
  EXPECT_EQ(payload_of(lines[3], "track_correction\t")["operationType"], "DELIVERY");
}

// The byte 0xff cannot occur in UTF-8. The failure has to come back in the result, not as an
// exception.
TEST(ShortcutBindingsJson, TextThatIsNotUtf8IsASerialiserError) {
  auto written = serialize_shortcut_bindings({{"\xff"}, {}});
  EXPECT_FALSE(written.has_value());
}

// An id has one waiter at a time, and registering it again closes the earlier one. A waiter ends
// in one of three ways: filled with a status, closed without being prepared, or failed with a
// message as its value.
TEST_F(HelperTest, PreparationWaitersAreFilledOnceAndFailedAtTheEnd) {
  auto& helper = make_helper();
  auto first = helper.register_preparation_waiter("g1");
  auto replaced = helper.register_preparation_waiter("g2");
  auto second = helper.register_preparation_waiter("g2");
  EXPECT_TRUE(replaced->closed());
  EXPECT_FALSE(first->prepared());
  helper.fill_preparation_waiter("g1", "prepared");
  EXPECT_TRUE(first->prepared());
  // Filling removed the entry: a later status changes nothing.
  helper.fill_preparation_waiter("g1", "skipped-late");
  EXPECT_EQ(first->value(), std::optional<std::string>("prepared"));
  // An empty id belongs to no waiter here and must disturb none.
  helper.fill_preparation_waiter("", "prepared");
  helper.remove_pending_helper_request("g2");
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(second->prepared());
  // g1 is filled and g2 removed by now, so g3 is the only one left for the failure below.
  auto third = helper.register_preparation_waiter("g3");
  helper.fail_preparation_waiters("原生 helper 已退出。");
  // The message arrives as the value while prepared() stays false, so a caller must not take a
  // value alone for success.
  EXPECT_EQ(third->value(), std::optional<std::string>("原生 helper 已退出。"));
  EXPECT_FALSE(third->prepared());
}

}  // namespace
}  // namespace velmora::native_helper::testing
