/*
 * Feeds single lines of helper output straight into native_helper_event_loop and checks what comes
 * out at the recording neighbours: emitted events, hotkey triggers, notices, queued corrections
 * and changes to the tracked correction. Most tests start no child, so a line is handled on the
 * test's own thread and its effects can be read as soon as the call returns. The two ready-line
 * tests start the scripted child instead, because they check what is written back to it. Login,
 * onboarding and capture flags in recorder_ stand for the application state and must be set before
 * the line that depends on them.
 */
#include "helper_fixture.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "native_helper/event_loop.h"

namespace velmora::native_helper::testing {
namespace {

// Session states that decide whether a gated line gets through. In restoring the user is signed in
// but not yet verified, and the table expects a hotkey press to be dropped there just as when
// signed out.
enum class Login { signed_out, restoring, verified, onboarding };

struct GateCase {
  const char* name;
  const char* line;
  Login login;
  bool capture;
  // Both lists are compared whole and in order, so an empty one asserts that the line produced
  // nothing of that kind.
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> trigger_modes;
};

// Sets all four flags, so a row inherits nothing from the row before. Takes no lock itself: the
// caller must hold the recorder's mutex. Onboarding leaves signed_in and verified false, which
// shows that onboarding alone opens the gate.
void apply(Recorder& r, Login login, bool capture) {
  r.signed_in = login == Login::restoring || login == Login::verified;
  r.verified = login == Login::verified;
  r.onboarding = login == Login::onboarding;
  r.capture = capture;
}

TEST_F(HelperTest, GateAndDispatchTable) {
  using E = std::pair<std::string, std::string>;
  // Neighbouring rows differ in one thing to pin down a rule. When signed out, "hotkey:dictate"
  // still yields a trigger while "hotkey:ask" yields none; the same shortcut line is reported only
  // with capture on; and "Dictate" is dropped although the user is verified, so mode names are
  // case-sensitive.
  const std::vector<GateCase> cases = {
      {"pressed while signed out", "hotkey_down:dictate", Login::signed_out, false, {}, {}},
      {"pressed while restoring", "hotkey_down:dictate", Login::restoring, false, {}, {}},
      {"pressed when verified", "hotkey_down:dictate", Login::verified, false, {E{"hotkeys:pressed", "\"dictate\""}}, {}},
      {"released in onboarding", "hotkey_up:translate", Login::onboarding, false, {E{"hotkeys:released", "\"translate\""}}, {}},
      {"capitalised mode", "hotkey_down:Dictate", Login::verified, false, {}, {}},
      {"dictate trigger passes the gate", "hotkey:dictate", Login::signed_out, false, {}, {"dictate"}},
      {"translate trigger passes the gate", "hotkey:translate", Login::restoring, false, {}, {"translate"}},
      {"ask trigger is gated", "hotkey:ask", Login::signed_out, false, {}, {}},
      {"ask trigger when verified", "hotkey:ask", Login::verified, false, {}, {"ask"}},
      {"legacy dictate passes", "dictate_hotkey", Login::signed_out, false, {}, {"dictate"}},
      {"legacy ask is gated", "ask_hotkey", Login::signed_out, false, {}, {}},
      {"captured in onboarding", "captured:translate", Login::onboarding, false, {}, {"translate"}},
      {"captured, not a mode", "captured:fly", Login::verified, false, {}, {}},
      {"shortcut outside capture", "shortcut:LeftControl+MouseX1", Login::verified, false, {}, {}},
      {"shortcut in capture", "shortcut:LeftControl+MouseX1", Login::verified, true,
       {E{"hotkeys:shortcut-captured", "\"LeftControl+MouseX1\""}}, {}},
      {"reset is not gated", "hotkey_reset:desktop-switch", Login::signed_out, false,
       {E{"hotkeys:reset", "\"desktop-switch\""}}, {}},
      {"unknown line", "capture_updated", Login::verified, false, {}, {}},
      {"insert result", "insert_result\t7\tpasted", Login::verified, false, {}, {}},
  };
  // One helper serves all rows, so only the recorder is reset between them.
  auto& helper = make_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.locked([&] {
      recorder_.events.clear();
      recorder_.triggers.clear();
      apply(recorder_, c.login, c.capture);
    });
    // Must run outside locked(): the neighbours take the same non-recursive mutex to read the
    // flags and record calls, so calling this with the lock held would deadlock.
    native_helper_event_loop(helper, c.line);
    recorder_.locked([&] {
      EXPECT_EQ(recorder_.events, c.events);
      std::vector<std::string> modes;
      for (const auto& t : recorder_.triggers) modes.emplace_back(hotkey_mode_name(t.mode));
      EXPECT_EQ(modes, c.trigger_modes);
    });
  }
}

// The tab-separated fields after the mode are application name in base64, window handle, x and y.
// A field that can't be used becomes empty without costing the trigger or the other fields.
TEST_F(HelperTest, TriggerFields) {
  struct Case {
    const char* name;
    std::string rest;
    std::optional<std::string> application;
    std::optional<std::uint64_t> window;
    bool has_point;
  };
  // "+42" reads as 42, but "-1" is no handle. Base64 without its padding loses the name while
  // window 42 in the same line survives. A point needs two finite coordinates, so "3" alone, "nan"
  // and "inf" each leave it empty.
  const std::vector<Case> cases = {
      {"mode only", "dictate", std::nullopt, std::nullopt, false},
      {"all fields", "dictate\t" + base64::encode("notepad.exe") + "\t+42\t1.5\t-2", "notepad.exe", 42, true},
      {"non-canonical base64", "dictate\tbm90ZXBhZA\t42", std::nullopt, 42, false},
      {"empty name, bad handle", "dictate\t\t-1\t1\tnan", std::nullopt, std::nullopt, false},
      {"name not utf-8, one coordinate", "dictate\t" + base64::encode("\xff") + "\t7\t3", std::nullopt, 7, false},
      {"infinite point", "dictate\t\t\tinf\t1", std::nullopt, std::nullopt, false},
  };
  recorder_.signed_in = recorder_.verified = true;
  auto& helper = make_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.triggers.clear();
    native_helper_event_loop(helper, "hotkey:" + c.rest);
    // Fatal on failure, because the next line indexes the first trigger.
    ASSERT_EQ(recorder_.triggers.size(), 1u);
    const auto& t = recorder_.triggers[0];
    EXPECT_EQ(t.application, c.application);
    EXPECT_EQ(t.window, c.window);
    EXPECT_EQ(t.point.has_value(), c.has_point);
    // Only the "all fields" row has a point, so its values are written out here; 1.5 and -2 are
    // exact in binary and can be compared with ==.
    if (c.has_point) {
      EXPECT_EQ(t.point->x, 1.5);
      EXPECT_EQ(t.point->y, -2);
    }
  }
}

TEST_F(ConnectedHelperTest, ReadyLinesResendTheWholeConfigurationEachTime) {
  recorder_.onboarding = true;
  // Starts the child with helper_ready false. The child writes nothing itself, so the flag can
  // turn true only through the ready line passed in below.
  auto& helper = connect(false);
  native_helper_event_loop(helper, "ready\t2");
  EXPECT_TRUE(helper.helper_ready.load());
  native_helper_event_loop(helper, "ready");
  EXPECT_EQ(recorder_.count_events("permissions:backend-changed"), 2);
  // Stops the helper first, which closes the child's input and lets its record be read complete;
  // nothing more can be sent afterwards.
  const auto lines = sent_lines();
  // Two ready lines times four configuration lines. The second "ready", without a number, must
  // send as much as the first.
  ASSERT_EQ(lines.size(), 8u);
  // Compares the nine letters and the tab only, leaving the encoded shortcut lists open.
  EXPECT_EQ(lines[0].substr(0, 10), "shortcuts\t");
  EXPECT_EQ(lines[1], "capture_off");
  EXPECT_EQ(lines[2], "onboarding_active\t1");
  EXPECT_EQ(lines[3], "recorder_active\t0");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            std::vector<std::string>(lines.begin(), lines.begin() + 4));
}

TEST_F(ConnectedHelperTest, SignedOutReadyLineSendsTheSignedOutPrefixFirst) {
  auto& helper = connect(false);
  native_helper_event_loop(helper, "ready\t2");
  const auto lines = sent_lines();
  // Two prefix lines, then the four configuration lines starting with the shortcuts.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "recorder_active\t0");
  EXPECT_EQ(lines[1], "capture_off");
  EXPECT_EQ(lines[2].substr(0, 10), "shortcuts\t");
}

// Each kind of notice is limited separately: four lines give two notices. The event tap line also
// emits a permission event, which is held back on repetition too.
TEST_F(HelperTest, NoticesAreShownOncePerPeriod) {
  recorder_.signed_in = recorder_.verified = true;
  auto& helper = make_helper();
  native_helper_event_loop(helper, "event_tap_unavailable");
  native_helper_event_loop(helper, "event_tap_unavailable");
  native_helper_event_loop(helper, "fn_usage_conflict");
  native_helper_event_loop(helper, "fn_usage_conflict");
  EXPECT_EQ(recorder_.count_events("permissions:required"), 1);
  EXPECT_EQ(recorder_.events.front().second, R"({"kind":"accessibility","reason":"hotkey"})");
  EXPECT_EQ(recorder_.notices, (std::vector<std::string>{"主进程快捷键监听需要辅助功能权限，请在设置页主动授权。",
                                                        "Fn 与系统功能冲突。"}));
  // A ready line (nothing to send to: no child) opens the next period.
  native_helper_event_loop(helper, "ready\t2");
  native_helper_event_loop(helper, "event_tap_unavailable");
  EXPECT_EQ(recorder_.count_events("permissions:required"), 2);
}

TEST_F(HelperTest, OtherLinesReachTheirNeighbours) {
  recorder_.signed_in = recorder_.verified = true;
  auto& helper = make_helper();
  native_helper_event_loop(helper, "typing_activity");
  native_helper_event_loop(helper, "recorder_escape");
  EXPECT_EQ(recorder_.typing_checks, 1);
  EXPECT_EQ(recorder_.cancels, 1);
  // The typing line is handled whatever the login state.
  recorder_.signed_in = false;
  native_helper_event_loop(helper, "typing_activity");
  EXPECT_EQ(recorder_.typing_checks, 2);
}

// Encodes whatever JSON it is given, so a broken payload is refused for its content and not for
// its encoding.
std::string correction_line(const nlohmann::json& payload) {
  return "correction_changed\t" + base64::encode(payload.dump());
}

TEST_F(HelperTest, CorrectionValidation) {
  const nlohmann::json valid = {{"generationId", "g1"},
                                {"operationType", "POLISH"},
                                {"originalText", "原文"},
                                {"editedText", "改文"},
                                {"editFinishedAt", 1734000000000}};
  // Copies the valid payload and changes one key, so each refused row built with it breaks a
  // single rule.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json changed = valid;
    changed[key] = std::move(value);
    return changed;
  };
  nlohmann::json missing = valid;
  missing.erase("editedText");
  std::string edited_20000;
  // Each of these characters takes three bytes in UTF-8, so the accepted text is 60,000 bytes
  // long. This proves the limit counts characters; one more "x" makes 20,001 and is refused.
  for (int i = 0; i < 20'000; ++i) edited_20000 += "字";
  struct Case {
    const char* name;
    std::string line;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"valid", correction_line(valid), true},
      {"delivery", correction_line(with("operationType", "DELIVERY")), false},
      {"blank id", correction_line(with("generationId", " \t")), false},
      {"20,000 characters", correction_line(with("editedText", edited_20000)), true},
      {"20,001 characters", correction_line(with("editedText", edited_20000 + "x")), false},
      {"missing key", correction_line(missing), false},
      {"fractional time", correction_line(with("editFinishedAt", 1.5)), false},
      {"not canonical base64", "correction_changed\t" + base64::encode(valid.dump()) + "=", false},
      {"not json", "correction_changed\t" + base64::encode("{oops"), false},
  };
  recorder_.signed_in = recorder_.verified = true;
  auto& helper = make_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.corrections.clear();
    native_helper_event_loop(helper, c.line);
    EXPECT_EQ(recorder_.corrections.size(), c.queued ? 1u : 0u);
  }
  // The loop only counted corrections, so the valid line is sent again to check the fields. The
  // time is far beyond 32 bits and must arrive unrounded.
  recorder_.corrections.clear();
  native_helper_event_loop(helper, correction_line(valid));
  ASSERT_EQ(recorder_.corrections.size(), 1u);
  EXPECT_EQ(recorder_.corrections[0].edit_finished_at, 1734000000000);
  EXPECT_EQ(recorder_.corrections[0].original_text, "原文");
  // Signed out, corrections are dropped with the other gated lines.
  recorder_.verified = false;
  native_helper_event_loop(helper, correction_line(valid));
  // Still the one correction from the line before, as the list was not cleared.
  EXPECT_EQ(recorder_.corrections.size(), 1u);
}

// A status line carries status, reason and generation id, and the id picks the waiter. The first
// line below has no id and must leave g1 waiting. For a skipped preparation the waiter's value is
// the reason.
TEST_F(HelperTest, TrackingStatusFillsWaitersAndMarksThePreviousClipboard) {
  recorder_.onboarding = true;
  auto& helper = make_helper();
  auto prepared = helper.register_preparation_waiter("g1");
  auto skipped = helper.register_preparation_waiter("g2");
  native_helper_event_loop(helper, "correction_tracking_status\tprepared");
  EXPECT_FALSE(prepared->value().has_value());
  native_helper_event_loop(helper, "correction_tracking_status\tprepared\tpost-dispatch-observer\tg1");
  native_helper_event_loop(helper, "correction_tracking_status\tskipped\tinvalid-request\tg2");
  EXPECT_TRUE(prepared->prepared());
  EXPECT_EQ(skipped->value(), std::optional<std::string>("invalid-request"));

  // Arms the record for g3, the id named by the clipboard line below, which must then mark the
  // record and schedule one recovery.
  arm_correction_tracking(recorder_.record, "t1", "g3", "text");
  recorder_.record.observed_at_target = true;
  native_helper_event_loop(helper,
                           "correction_tracking_status\tprevious-clipboard-inserted\tobserved-content-equals-clipboard\tg3");
  EXPECT_TRUE(recorder_.record.previous_clipboard_inserted);
  EXPECT_EQ(recorder_.recoveries, 1);
}

TEST_F(HelperTest, ProbeAndObservationLinesUpdateTheTrackedCorrection) {
  auto& helper = make_helper();
  arm_correction_tracking(recorder_.record, "t1", "g1", "hello");
  // Both lines below carry the same generation g1 and target 77 as recorded here.
  record_tracked_correction_target(recorder_.record, "g1", 77);
  // Not gated: the probe and observation lines are diagnostics of our own insertion.
  native_helper_event_loop(helper, "input_target_capability\tg1\tnot-editable\tuia-capability\t77\t12");
  EXPECT_TRUE(recorder_.record.target_not_editable);
  EXPECT_EQ(recorder_.recoveries, 1);
  nlohmann::json observation = {{"generationId", "g1"},    {"operation", "DELIVERY"},    {"scope", "post-only"},
                                {"diagnosticOnly", true},  {"textPresence", "present"},  {"applicationKnown", true},
                                {"elementKnown", true},    {"contentComplete", true},    {"rangeLocated", true},
                                {"availableSamples", 2},   {"targetHwnd", 77},           {"previousClipboardMatch", false}};
  // The observation travels as plain JSON, unlike corrections, which are base64. dump() without
  // indentation keeps it on one line.
  native_helper_event_loop(helper, "input_observation\t" + observation.dump());
  EXPECT_TRUE(recorder_.record.text_confirmed);
}

}  // namespace
}  // namespace velmora::native_helper::testing
