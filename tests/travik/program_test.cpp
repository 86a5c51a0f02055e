// travik.exe as velmora and the test run see it: the switches and exit codes,
// the self-tests through ctest, the line protocol's framing, malformed input,
// and crash-reporting set-up from the environment (with a fake SDK).

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/child_process.h"
#include "tests/travik/desktop_clipboard.h"

namespace travik::testing {
namespace {

using namespace velmora::wine_testing;

// Starts travik as a child process, feeds it text on standard input and compares its exit code and
// output streams with expected values. run_travik does a whole run in one call, while the probe
// test drives ChildProcess itself because it keeps the input open until the answer has arrived.
// The crash-reporting fixture passes its settings and a log path through the child's environment,
// then reads the log to see which SDK calls were made and in what order.
constexpr DWORD kExitTimeoutMs = 30000;

std::wstring travik_exe() { return windows_path(TRAVIK_EXE_PATH); }

struct ProgramRun {
  // Stays at this value when the child did not start or did not exit in time, so a check for exit
  // code 0 fails in both cases.
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;
  std::string errors;
  std::vector<std::string> lines;
};

// Runs travik with the input given, closed at once after it.
ProgramRun run_travik(const ChildOptions& options, std::string_view input = {}, const std::wstring& program = travik_exe()) {
  auto child = ChildProcess::start(program, options);
  // Returning the default run lets the caller's own expectations report the failed start, with no
  // null child to handle.
  if (child == nullptr) return {};
  child->write(input);
  // Helper mode ends when its input ends; with the input left open, the wait below would run into
  // its timeout.
  child->close_input();
  ProgramRun run;
  // The output is read after this wait, so that it covers the run up to its end.
  run.exit_code = child->wait_exit(kExitTimeoutMs).value_or(0xFFFFFFFF);
  run.output = child->raw_output();
  run.errors = child->error_output();
  run.lines = child->lines();
  return run;
}

// For runs that need no environment variables. Callers without arguments spell out an empty
// vector, since bare braces could mean either overload.
ProgramRun run_travik(std::vector<std::wstring> arguments, std::string_view input = {}) {
  return run_travik(ChildOptions{std::move(arguments), {}}, input);
}

// Helper-mode output without the ready line, which may come anywhere among
// the first answers.
std::vector<std::string> answers(const ProgramRun& run) {
  // Works on a copy, so run.lines and run.output still show the ready line to tests that look for
  // it.
  std::vector<std::string> lines = run.lines;
  lines.erase(std::remove(lines.begin(), lines.end(), "ready\t2"), lines.end());
  return lines;
}

struct SelfTestCase {
  const wchar_t* switch_text;
  std::string output;
  std::string errors;
};

class SelfTest : public ::testing::TestWithParam<SelfTestCase> {};

TEST_P(SelfTest, PassesWithItsLine_AndExitsZero) {
  const SelfTestCase& c = GetParam();
  const ProgramRun run = run_travik({c.switch_text});
  EXPECT_EQ(run.exit_code, 0u) << run.errors;
  // The whole output is compared, so a ready line after the self-test's own line would fail the
  // case.
  EXPECT_EQ(run.output, c.output);
  EXPECT_EQ(run.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Travik, SelfTest,
    ::testing::Values(SelfTestCase{L"--self-test-hotkey-routing", "hotkey_routing_self_test_passed\r\n", ""},
                      SelfTestCase{L"--self-test-mouse-hotkeys", "mouse_hotkeys_self_test_passed\r\n", ""},
                      SelfTestCase{L"--self-test-correction-tracking", "correction_tracking_self_test_passed\r\n", ""},
                      SelfTestCase{L"--self-test-correction-snapshot-isolation",
                                   "correction_snapshot_isolation_self_test_passed\r\n", ""},
                      // The exception probe's notice is part of a passing run,
                      // written raw with a single LF.
                      SelfTestCase{L"--self-test-hook-boundary", "hook_boundary_self_test_passed\r\n",
                                   "input_hook_exception:edge_policy_preserved\n"}),
    [](const ::testing::TestParamInfo<SelfTestCase>& info) {
      std::string name;
      // Test names may not contain dashes, so the leading two are skipped and the rest become
      // underscores: "--self-test-mouse-hotkeys" gives "self_test_mouse_hotkeys".
      for (const wchar_t* c = info.param.switch_text + 2; *c != L'\0'; ++c) name += *c == L'-' ? '_' : char(*c);
      return name;
    });

TEST(ProgramEntry, SelfTestSwitchWithAFurtherArgument_OrInAnotherCase_RunsHelperMode) {
  // A self-test switch counts only when it is the sole argument and matches in letter case. The
  // empty list is the plain helper-mode run that the other two must equal.
  for (const std::vector<std::wstring>& arguments :
       {std::vector<std::wstring>{L"--self-test-hotkey-routing", L"extra"},
        std::vector<std::wstring>{L"--Self-Test-Hotkey-Routing"}, std::vector<std::wstring>{}}) {
    const ProgramRun run = run_travik(arguments);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.output, "ready\t2\r\n") << "helper mode with an input already closed";
  }
}

TEST(ProgramEntry, MirelleAndSnapshotWorkerSwitches_RunTheWorkerAsMirelleDoes) {
  const std::wstring mirelle = windows_path(MIRELLE_EXE_PATH);
  // No fixed result is written down for these; travik is held to whatever the worker program
  // itself returns for the same arguments.
  const std::vector<std::vector<std::wstring>> cases = {
      {L"--flow", L"0", L"--cancel-event", L"Local\\TravikTestNoSuchEvent"},
      {L"--correction-snapshot-worker-test-success"},
  };
  for (const std::vector<std::wstring>& arguments : cases) {
    std::vector<std::wstring> as_travik = arguments;
    // The flow arguments need the extra switch in front when given to travik, as in "--mirelle
    // --flow 0 ...". The snapshot switch goes to both programs unchanged.
    if (arguments.front() == L"--flow") as_travik.insert(as_travik.begin(), L"--mirelle");
    const ProgramRun travik = run_travik(ChildOptions{as_travik, {}});
    const ProgramRun worker = run_travik(ChildOptions{arguments, {}}, {}, mirelle);
    EXPECT_EQ(travik.exit_code, worker.exit_code);
    EXPECT_EQ(travik.output, worker.output);
    // Equal output alone would not rule out a ready line, so its absence is checked separately.
    EXPECT_EQ(travik.output.find("ready\t2"), std::string::npos) << "no helper mode";
  }
}

TEST(ProgramEntry, HelperMode_NamesTheWindowMessageBackendOnlyWhenATestSceneChoseIt) {
  // The value must match exactly, letter case included: "window-messages" gives the notice,
  // "Window-Messages" does not.
  const struct {
    const wchar_t* provider;
    std::string errors;
  } cases[] = {
      {L"window-messages", "automation_provider:window-messages\r\n"},
      // Anything else leaves the product's UI Automation and a quiet standard error.
      {L"", ""},
      {L"Window-Messages", ""},
      {L"ui-automation", ""},
  };
  for (const auto& c : cases) {
    // Narrows the value character by character, which is enough because these values are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.provider, c.provider + std::wcslen(c.provider)));
    const ProgramRun run = run_travik(ChildOptions{{}, {{L"VELMORA_TEST_AUTOMATION_PROVIDER", c.provider}}});
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.output, "ready\t2\r\n");
    EXPECT_EQ(run.errors, c.errors);
  }
}

TEST(LineProtocol, AnswersCommandsSentBeforeAndUpToTheEndOfInput) {
  // CR LF, surrounding blanks, a blank line and a last line without LF: the
  // drain at shutdown still writes the answers of the final commands.
  const ProgramRun run = run_travik(std::vector<std::wstring>{}, "  capture_on\r\n\r\n\tcapture_off \r\ncapture_on");
  EXPECT_EQ(run.exit_code, 0u);
  // Three commands give two lines each, and the blank line gives none. capture_off is answered
  // with the same two lines as capture_on, so the count shows that all three ran.
  EXPECT_EQ(answers(run), (std::vector<std::string>{"hotkey_reset:capture-mode-updated", "capture_updated",
                                                    "hotkey_reset:capture-mode-updated", "capture_updated",
                                                    "hotkey_reset:capture-mode-updated", "capture_updated"}));
  // answers() has dropped the ready line, so its presence is checked on the raw output.
  EXPECT_NE(run.output.find("ready\t2\r\n"), std::string::npos);
  // A line ending in a bare LF would raise the first count and not the second.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'),
            std::count(run.output.begin(), run.output.end(), '\r'))
      << "every line leaves as CR LF";
  EXPECT_TRUE(run.errors.empty()) << run.errors;
}

TEST(LineProtocol, MalformedInput_IsIgnoredWithoutAnswer_ExceptAMalformedPaste) {
  // One character over the limit of 128, so the check sits right at the boundary.
  const std::string long_id(129, 'a');
  // The number 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit value. The
  // id ending in \x01 has the control byte last on its line, so it must be refused there and not
  // trimmed away like a blank.
  const std::vector<std::string> ignored = {
      "no_such_command",
      "capture_on now",                                  // exact text with more after it
      "recorder_active\t2",                              // exact text, wrong value
      "onboarding_active",                               // missing field
      "probe_input_target\treq-1",                       // wrong field count
      "probe_input_target\treq-1\t12x",                  // bad number
      "probe_input_target\treq-1\t18446744073709551616", // does not fit 64 bits
      "probe_input_target\treq_1\t5",                    // id outside A-Z a-z 0-9 -
      "probe_input_target\t" + long_id + "\t5",          // id over 128 characters
      "correction_previous_clipboard\tgen-1",            // no hex field
      // Ids echoed into event lines must not carry control bytes: they would
      // forge fields or lines to velmora.
      "accept_paste_recovery\tgen-1\thotkey:dictate",
      "accept_paste_recovery\tgen-1\rhotkey:dictate",
      std::string("accept_paste_recovery\tgen") + '\x01',
      "dictation_start\ttrace\tforged",
  };
  std::string input;
  for (const std::string& line : ignored) input += line + "\n";
  // A paste without a usable id is still answered, under id 0. These three account for the first
  // three insert_result lines expected below.
  input += "paste\t12\n";            // no payload field
  input += "paste\t1a\tQQ==\n";      // id not all digits
  input += "paste\t\tQQ==\n";        // empty id
  // Well formed: the id comes back as sent; without UI Automation under Wine
  // the paste runs but cannot be confirmed.
  input += "paste\t007\tQQ==\n";
  // The same id was ignored above when control bytes followed it; well formed, it gets an answer.
  // No texts were stored for it in this run, so the answer is "preserved".
  input += "accept_paste_recovery\tgen-1\n";
  // Its answer comes last and shows that none of the input before it stopped the command loop.
  input += "capture_on\n";           // still running
  // The well-formed paste saves Wine's one clipboard first, which earlier tests of the run
  // share: one that left an item too big to save would make it answer insert_failed.
  ASSERT_TRUE(empty_the_clipboard());
  const ProgramRun run = run_travik(std::vector<std::wstring>{}, input);
  EXPECT_EQ(run.exit_code, 0u);
  // The full list is compared in order, so an answer to one of the ignored lines would show up as
  // an extra entry. Id 007 keeps its zeros, which it would lose if it were written back as a
  // number.
  EXPECT_EQ(answers(run),
            (std::vector<std::string>{"insert_result\t0\tinsert_failed", "insert_result\t0\tinsert_failed",
                                      "insert_result\t0\tinsert_failed", "insert_result\t007\tpaste_not_consumed",
                                      "paste_recovery_copy\tgen-1\tpreserved", "hotkey_reset:capture-mode-updated",
                                      "capture_updated"}));
  EXPECT_TRUE(run.errors.empty()) << run.errors;
}

TEST(LineProtocol, ProbeRequest_IsAnsweredWithItsIdAndTarget) {
  auto child = ChildProcess::start(travik_exe());
  ASSERT_NE(child, nullptr);
  // The target 4294967296 is 2^32, which needs more than 32 bits; cut to 32 bits it would come
  // back as 0. The request goes out before the ready line is awaited, so the two output lines may
  // come in either order.
  ASSERT_TRUE(child->send_line("probe_input_target\treq-7\t4294967296"));
  ASSERT_TRUE(child->wait_for_line("ready\t2", 20000));
  // Two lines are the ready line and the answer. The input stays open until both are there, so the
  // answer cannot depend on the drain at shutdown.
  ASSERT_TRUE(child->wait_for_line_count(2, 5000));
  child->close_input();
  // A timeout gives an empty optional, which does not equal 0 and so fails here too.
  ASSERT_EQ(child->wait_exit(kExitTimeoutMs), 0u);
  std::vector<std::string> lines = child->lines();
  lines.erase(std::remove(lines.begin(), lines.end(), "ready\t2"), lines.end());
  ASSERT_EQ(lines.size(), 1u);
  // A clean answer from the real backend, never a crash: Wine without UI
  // Automation has no provider, and with one the target is no window.
  const bool no_provider =
      lines[0].rfind("input_target_capability\treq-7\tunknown\tprovider-unavailable\t4294967296\t", 0) == 0;
  // rfind with position 0 can match only at the start, which makes this a prefix test. Whatever
  // follows the target's tab is left unchecked.
  const bool no_window =
      lines[0].rfind("input_target_capability\treq-7\tunknown\ttarget-changed\t4294967296\t", 0) == 0;
  EXPECT_TRUE(no_provider || no_window) << lines[0];
}

// Crash-reporting set-up with the fake SDK.
class CrashReporting : public ::testing::Test {
 protected:
  // The process id in the name keeps test programs running at the same time from sharing a log.
  // The file is deleted first because an empty log is itself an expected result in some tests.
  // GetTempPathW returns a path ending in a backslash, so the name is appended directly.
  void SetUp() override {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    log_path_ = std::wstring(folder) + L"travik-fake-sentry-" + std::to_wstring(GetCurrentProcessId()) + L".log";
    DeleteFileW(log_path_.c_str());
  }
  void TearDown() override { DeleteFileW(log_path_.c_str()); }

  // A complete set of settings that travik accepts; tests change one thing in it at a time. The
  // last entry tells the fake library where to write its log.
  std::vector<std::pair<std::wstring, std::wstring>> environment(const std::wstring& library) const {
    return {{L"VELMORA_HOTKEY_CRASHPAD_LIBRARY", library},
            {L"VELMORA_HOTKEY_CRASHPAD_HANDLER", L"C:\\velmora\\crashpad_handler.exe"},
            {L"VELMORA_HOTKEY_CRASHPAD_DATABASE", L"C:\\velmora\\cache\\sentry-native-crashpad-hotkey"},
            {L"VELMORA_HOTKEY_CRASHPAD_DSN", L"https://key@127.0.0.1/7"},
            {L"VELMORA_HOTKEY_CRASHPAD_RELEASE", L"velmora@1.1.0"},
            {L"VELMORA_HOTKEY_CRASHPAD_DIST", L"official"},
            {L"VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT", L"production"},
            {L"TRAVIK_FAKE_SENTRY_LOG", log_path_}};
  }

  // Changes an entry that is already there. A name not in the list changes nothing, and the
  // settings would then stay valid, so names must match those in environment().
  static void set(std::vector<std::pair<std::wstring, std::wstring>>& environment, const std::wstring& name,
                  const std::wstring& value) {
    for (auto& [key, current] : environment) {
      if (key == name) current = value;
    }
  }

  // A file that does not exist gives an empty list, which is how the tests see that the library
  // was never loaded.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream file(log_path_.c_str());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // What the SDK sees up to and including sentry_init, for the settings above.
  static std::vector<std::string> set_up_calls() {
    // The order matters, since the tests compare whole logs: the options are all set before
    // sentry_init. Tests append what should follow, such as the tags or "freed".
    return {"loaded",
            "sentry_options_new",
            "sentry_options_set_dsn https://key@127.0.0.1/7",
            "sentry_options_set_release velmora@1.1.0",
            "sentry_options_set_dist official",
            "sentry_options_set_environment production",
            "sentry_options_set_handler_pathw C:\\velmora\\crashpad_handler.exe",
            "sentry_options_set_database_pathw C:\\velmora\\cache\\sentry-native-crashpad-hotkey",
            "sentry_options_set_auto_session_tracking 0",
            "sentry_init"};
  }

  ProgramRun run_with(const std::vector<std::pair<std::wstring, std::wstring>>& environment) const {
    return run_travik(ChildOptions{{}, environment});
  }

  const std::wstring complete_ = windows_path(FAKE_SENTRY_COMPLETE_PATH);
  const std::wstring without_set_tag_ = windows_path(FAKE_SENTRY_WITHOUT_SET_TAG_PATH);
  std::wstring log_path_;
};

TEST_F(CrashReporting, ValidSettings_StartTheSdkTagged_AndCloseItBeforeUnloading) {
  const ProgramRun run = run_with(environment(complete_));
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(run.errors.empty()) << run.errors;
  std::vector<std::string> expected = set_up_calls();
  // The tags come after sentry_init, and "freed" must come after sentry_close. The child has
  // exited by the time the log is read, so the shutdown calls are in it.
  expected.insert(expected.end(), {"sentry_set_tag surface=travik", "sentry_set_tag capture=crashpad",
                                   "sentry_close", "freed"});
  EXPECT_EQ(log(), expected);
}

TEST_F(CrashReporting, UnsetLibrary_IsNoFailure) {
  // Only the library setting is empty; the others stay valid. An empty library means crash
  // reporting is off and gives no message, unlike the empty settings in the next test.
  auto settings = environment(L"");
  const ProgramRun run = run_with(settings);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(run.errors.empty()) << run.errors;
  EXPECT_TRUE(log().empty());
}

TEST_F(CrashReporting, WrongOrMissingSetting_FailsWithoutLoadingTheLibrary) {
  // The environment name must match in letter case, so "Production" is refused although
  // "production" is accepted. The other entries empty one required setting each.
  const std::vector<std::pair<std::wstring, std::wstring>> faults = {
      {L"VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT", L"Production"},
      {L"VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT", L"staging"},
      {L"VELMORA_HOTKEY_CRASHPAD_HANDLER", L""},
      {L"VELMORA_HOTKEY_CRASHPAD_DATABASE", L""},
      {L"VELMORA_HOTKEY_CRASHPAD_DSN", L""},
      {L"VELMORA_HOTKEY_CRASHPAD_RELEASE", L""},
      {L"VELMORA_HOTKEY_CRASHPAD_DIST", L""},
  };
  for (const auto& [name, value] : faults) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    // Built anew for each fault, so that one round's wrong value does not carry over into the
    // next.
    auto settings = environment(complete_);
    set(settings, name, value);
    const ProgramRun run = run_with(settings);
    EXPECT_EQ(run.exit_code, 0u) << "helper mode goes on without crash reporting";
    EXPECT_EQ(run.errors, "hotkey_crashpad_init_failed\r\n");
    // Loading the library would leave at least a "loaded" line in the log.
    EXPECT_TRUE(log().empty()) << "the library must not be loaded";
    EXPECT_NE(run.output.find("ready\t2"), std::string::npos);
  }
}

TEST_F(CrashReporting, LibraryThatCannotStart_IsFreedWithoutClose) {
  struct Case {
    const char* name;
    std::wstring library;
    std::wstring init_result;
    std::vector<std::string> log;
  };
  // Without sentry_set_tag the log goes from "loaded" straight to "freed", so the missing function
  // must be noticed before the first SDK call. When sentry_init refuses, the set-up calls are all
  // there, but no tags and no sentry_close follow.
  std::vector<Case> cases = {
      {"missing file", L"C:\\no\\such\\sentry.dll", L"", {}},
      {"no sentry_set_tag", without_set_tag_, L"", {"loaded", "freed"}},
      {"init refuses", complete_, L"1", set_up_calls()},
  };
  // set_up_calls() ends with sentry_init, so for the refused start the unloading is the one line
  // still to add.
  cases.back().log.push_back("freed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the log once per test, while the cases in this loop share one path; lines from
    // an earlier case must not count for the next.
    DeleteFileW(log_path_.c_str());
    auto settings = environment(c.library);
    // A non-zero result from sentry_init means failure, so "1" makes the otherwise complete
    // library refuse to start.
    settings.emplace_back(L"TRAVIK_FAKE_SENTRY_INIT_RESULT", c.init_result);
    const ProgramRun run = run_with(settings);
    EXPECT_EQ(run.exit_code, 0u);
    // All three failures give the same single message, so the log is what tells them apart.
    EXPECT_EQ(run.errors, "hotkey_crashpad_init_failed\r\n");
    EXPECT_EQ(log(), c.log);
  }
}

}  // namespace
}  // namespace travik::testing
