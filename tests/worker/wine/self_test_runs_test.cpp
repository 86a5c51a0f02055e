// The worker's own self-tests, run as the processes CI runs: every switch in
// both program shapes must print exactly its PASS lines, in order, nothing on
// standard error, and exit 0.

#include <gtest/gtest.h>

#include <tuple>

#include "helper_shape.h"

namespace mirelle::testing {
namespace {

// Works as marker and as prefix: an expected entry equal to it is matched only by its beginning,
// so the rest of that JSON line may differ from run to run.
constexpr char kEvidenceLine[] = "EVIDENCE_JSON {\"probe\":true,\"inputEvidence\":\"full_value_transition\",";

struct SelfTest {
  const wchar_t* name;
  std::vector<std::string> lines;  // kEvidenceLine: a line with that prefix
};

// The table is built on the first call and then kept, so the references taken by the test body and
// the name generator stay valid. Order matters twice: entries are addressed by index, and each
// entry's lines are compared by position.
const std::vector<SelfTest>& self_tests() {
  static const std::vector<SelfTest> tests = {
      {L"--self-test", {"PASS 6 private-desktop lifecycle cases"}},
      {L"--self-test-bitmap", {"PASS 4 bitmap clipboard lifecycle cases"}},
      {L"--self-test-compatibility", {"PASS 5 legacy clipboard compatibility cases"}},
      {L"--self-test-flow",
       {"PASS 7 key dispatch/release fault cases (no real keyboard injection)",
        "PASS executable-based paste policy and unknown-process fallback",
        "PASS Ctrl+Shift+V partial-send/release matrix and wait exception (no real keyboard injection)",
        "PASS 4 accepted recovery copy/preserve/prefix/empty cases (private clipboard)",
        "PASS 4 publication wait/render/copy/cancel cases",
        "PASS 5 actual multi-format clipboard lifecycle cases",
        "PASS 10 foreign/late/same-image/unknown/cancel/copy reader cases (including plexmor ANSI + unknown "
        "Unicode, private clipboard, real processes)",
        "PASS continuous 4-transaction user-copy/late-owner isolation (private clipboard, no real keys)",
        "PASS 30 exact insertion/placeholder/selection/identity/truncation/substring receipt cases",
        "PASS 276 generic full-value source/scope/selection/completeness guards", kEvidenceLine, kEvidenceLine,
        kEvidenceLine,
        "PASS 23 cached Unicode target receipt and intervening-copy ownership/sequence/bitmap/lock-race cases "
        "(private clipboard, no real keys)"}},
  };
  return tests;
}

// The second parameter is an index into self_tests().
class SelfTestRun : public ::testing::TestWithParam<std::tuple<Shape, std::size_t>> {};

TEST_P(SelfTestRun, PrintsItsPassLinesInOrderAndExitsZero) {
  const auto [shape, index] = GetParam();
  const SelfTest& test = self_tests()[index];
  ChildProcess run(shape_program(shape), shape_arguments(shape, {test.name}));
  ASSERT_TRUE(run.started());
  run.close_input();
  const std::optional<DWORD> code = run.wait_exit(170000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0u) << run.error_output();
  EXPECT_EQ(run.error_output(), "");

  const std::vector<OutputLine> lines = run.timed_lines();
  // Must stop the test on a mismatch: the loop below runs over the printed lines and uses the same
  // index in the expected ones.
  ASSERT_EQ(lines.size(), test.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    if (test.lines[i] == kEvidenceLine) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the line begins with the prefix.
      EXPECT_EQ(lines[i].text.rfind(kEvidenceLine, 0), 0u) << lines[i].text;
      EXPECT_EQ(lines[i].text.back(), '}');
    } else {
      EXPECT_EQ(lines[i].text, test.lines[i]);
    }
  }
}

// Two shapes times indexes 0 to 3 (the end, 4, is excluded) give eight tests. The bound is not
// taken from the table: a fifth entry would not run until it is raised, and a bound beyond the
// table would index past its end.
INSTANTIATE_TEST_SUITE_P(BothShapes, SelfTestRun,
                         ::testing::Combine(::testing::Values(Shape::mirelle, Shape::travik),
                                            ::testing::Range<std::size_t>(0, 4)),
                         [](const auto& info) {
                           std::string name = std::string(shape_name(std::get<0>(info.param))) + "_";
                           // GoogleTest accepts only letters, digits and underscores here, so the
                           // two leading dashes are skipped and the others replaced: travik with
                           // --self-test-flow becomes travik_self_test_flow.
                           for (wchar_t c : std::wstring(self_tests()[std::get<1>(info.param)].name + 2)) {
                             name += c == L'-' ? '_' : static_cast<char>(c);
                           }
                           return name;
                         });

}  // namespace
}  // namespace mirelle::testing
