#include "travik/line_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace travik {
namespace {

TEST(Base64Decode, NeverFails_SkipsNoise_StopsAtPadding) {
  EXPECT_EQ(base64_decode("eyJkIjpbXX0="), R"({"d":[]})");
  EXPECT_EQ(base64_decode("eyJkIjpbXX0"), R"({"d":[]})") << "padding is optional";
  EXPECT_EQ(base64_decode("ey Jk\tIj\r\npb XX0="), R"({"d":[]})") << "white space is skipped";
  EXPECT_EQ(base64_decode("ey*Jk!IjpbXX0="), R"({"d":[]})") << "characters outside the alphabet are skipped";
  EXPECT_EQ(base64_decode("QQ==QUJD"), "A") << "everything after the first = is ignored";
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("Q"), "") << "left-over bits are dropped";
  EXPECT_EQ(base64_decode("//79"), "\xff\xfe\xfd");
}

TEST(TrimWhitespace, TrimsBlanksAndLineEndsOnly) {
  EXPECT_EQ(trim_whitespace("  capture_on\r"), "capture_on");
  EXPECT_EQ(trim_whitespace("\t\r\n "), "");
  EXPECT_EQ(trim_whitespace("\vx\f"), "\vx\f");
}

struct CommandCase {
  const char* name;
  std::string line;
  HelperCommand expected;
};

class ParseCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommand, RecognisesTheLine) {
  EXPECT_EQ(parse_helper_command(GetParam().line), GetParam().expected);
}

using K = CommandKind;

INSTANTIATE_TEST_SUITE_P(
    Protocol, ParseCommand,
    ::testing::Values(
        CommandCase{"capture_on", "capture_on", {K::capture_on, "", "", 0}},
        CommandCase{"capture_on_with_more", "capture_on now", {}},
        CommandCase{"recorder_on", "recorder_active\t1", {K::recorder_active, "", "", 0}},
        CommandCase{"recorder_off", "recorder_active\t0", {K::recorder_inactive, "", "", 0}},
        CommandCase{"recorder_bad_value", "recorder_active\t2", {}},
        CommandCase{"onboarding_on", "onboarding_active\t1", {K::onboarding_active, "", "", 0}},
        CommandCase{"start", "dictation_start\ttrace-1", {K::dictation_start, "trace-1", "", 0}},
        CommandCase{"stop", "dictation_stop\ttrace 1", {K::dictation_stop, "trace 1", "", 0}},
        CommandCase{"cancel", "dictation_cancel\tx", {K::dictation_cancel, "x", "", 0}},
        CommandCase{"probe", "probe_input_target\tAb-9\t18446744073709551615",
                    {K::probe_input_target, "Ab-9", "", 18446744073709551615ull}},
        CommandCase{"probe_overflow", "probe_input_target\tAb-9\t18446744073709551616", {}},
        CommandCase{"probe_sign", "probe_input_target\tid\t+5", {}},
        CommandCase{"probe_space", "probe_input_target\tid\t5 ", {}},
        CommandCase{"probe_dot_id", "probe_input_target\ti.d\t5", {}},
        CommandCase{"probe_underscore_id", "probe_input_target\ti_d\t5", {}},
        CommandCase{"probe_long_id", "probe_input_target\t" + std::string(129, 'a') + "\t5", {}},
        CommandCase{"probe_id_128", "probe_input_target\t" + std::string(128, 'a') + "\t5",
                    {K::probe_input_target, std::string(128, 'a'), "", 5}},
        CommandCase{"probe_no_target", "probe_input_target\tid", {}},
        CommandCase{"probe_empty_target", "probe_input_target\tid\t", {}},
        CommandCase{"paste", "paste\t007\tQQ==", {K::paste, "007", "QQ==", 0}},
        CommandCase{"paste_no_payload", "paste\t12", {K::paste_malformed, "", "", 0}},
        CommandCase{"paste_letter", "paste\t1a\tQQ==", {K::paste_malformed, "", "", 0}},
        CommandCase{"paste_empty_id", "paste\t\tQQ==", {K::paste_malformed, "", "", 0}},
        CommandCase{"track", "track_correction\teyJ9", {K::track_correction, "eyJ9", "", 0}},
        CommandCase{"previous_clipboard", "correction_previous_clipboard\tg\t0041",
                    {K::correction_previous_clipboard, "g", "0041", 0}},
        CommandCase{"previous_clipboard_no_hex", "correction_previous_clipboard\tg", {}},
        CommandCase{"paste_starting", "correction_paste_starting\t1\tg", {K::correction_paste_starting, "", "", 0}},
        CommandCase{"paste_dispatched", "correction_paste_dispatched\tg", {K::correction_paste_dispatched, "g", "", 0}},
        CommandCase{"cancel_correction", "cancel_correction\tg\th", {K::cancel_correction, "g\th", "", 0}},
        CommandCase{"shortcuts", "shortcuts\te30=", {K::shortcuts, "e30=", "", 0}},
        CommandCase{"recovery", "accept_paste_recovery\tgen-1", {K::accept_paste_recovery, "gen-1", "", 0}},
        // Ids that are echoed into event lines refuse every control byte.
        CommandCase{"recovery_tab", "accept_paste_recovery\tgen\tx", {}},
        CommandCase{"recovery_cr", "accept_paste_recovery\tgen\rhotkey:dictate", {}},
        CommandCase{"recovery_escape", std::string("accept_paste_recovery\tgen\x1b"), {}},
        CommandCase{"start_tab", "dictation_start\ta\tb", {}},
        CommandCase{"stop_unit_separator", std::string("dictation_stop\ta\x1f"), {}},
        CommandCase{"cancel_nul", std::string("dictation_cancel\ta\0", 19), {}},
        CommandCase{"start_non_ascii", "dictation_start\tid-\xc3\xa9", {K::dictation_start, "id-\xc3\xa9", "", 0}},
        // ... and every byte sequence that is not UTF-8.
        CommandCase{"recovery_stray_byte", "accept_paste_recovery\ta\xff" "b", {}},
        CommandCase{"start_lone_continuation", "dictation_start\ta\x80", {}},
        CommandCase{"stop_cut_sequence", "dictation_stop\tid-\xc3", {}},
        CommandCase{"cancel_overlong_slash", "dictation_cancel\t\xc0\xaf", {}},
        CommandCase{"start_surrogate", "dictation_start\t\xed\xa0\x80", {}},
        CommandCase{"start_past_unicode", "dictation_start\t\xf4\x90\x80\x80", {}},
        CommandCase{"start_four_bytes", "dictation_start\t\xf0\x9f\x98\x80", {K::dictation_start, "\xf0\x9f\x98\x80", "", 0}},
        CommandCase{"unknown", "ping", {}},
        CommandCase{"prefix_only", "shortcuts", {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace travik
