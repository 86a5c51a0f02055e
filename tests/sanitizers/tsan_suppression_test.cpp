// The thread layer's suppressions hide the libraries' own races only: a race
// of ours that the sound library or the stand-ins' HTTP server calls is still
// reported, and fails.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

struct ChildRun {
  int exit_status = -1;
  std::string output;
};

// The planted race's program under the layer's options (those this run was
// given, if any) and the repository's suppressions; ThreadSanitizer's exit
// status after a report is 66 unless told otherwise.
ChildRun run_planted_race(const std::string& through) {
  const char* inherited = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string(inherited != nullptr ? inherited : "") +
                              ":halt_on_error=0:exitcode=66:suppressions=" + VELMORA_TSAN_SUPPRESSIONS;
  // Our own fixed command line: the paths come from the build, the mode is a test constant.
  const std::string command =
      "TSAN_OPTIONS='" + options + "' '" + std::string(VELMORA_PLANTED_RACE) + "' " + through + " 2>&1";
  ChildRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(out);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Library {
  const char* mode;
  const char* module;  // a frame of the race's stacks lies in it
};

void PrintTo(const Library& library, std::ostream* out) { *out << library.mode; }

class PlantedRace : public ::testing::TestWithParam<Library> {};

TEST_P(PlantedRace, OfOursThatTheLibraryCalls_IsReported) {
  const ChildRun run = run_planted_race(GetParam().mode);
  EXPECT_EQ(run.exit_status, 66) << run.output;
  // Ours alone: the library's own race, which the sound library's run now and then
  // provokes as well, stays suppressed.
  std::size_t reports = 0;
  for (auto at = run.output.find("WARNING: ThreadSanitizer:"); at != std::string::npos;
       at = run.output.find("WARNING: ThreadSanitizer:", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << run.output;
  EXPECT_NE(run.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("planted_write"), std::string::npos) << run.output;
  // The race really went through the library: an entry for the library would match there.
  EXPECT_NE(run.output.find(std::string("(") + GetParam().module), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(ThroughEachSuppressedLibrary, PlantedRace,
                         ::testing::Values(Library{"pulse", "libpulse"}, Library{"httplib", "libcpp-httplib"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
