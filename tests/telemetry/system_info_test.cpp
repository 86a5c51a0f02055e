/*
 * Checks how system facts for telemetry are gathered: running a program under a time limit,
 * building the system information from its output and the environment, caching that, writing it as
 * JSON and describing the screen size. Shell scripts written to a temporary folder stand in for
 * the real programs, so each exit status, output or hang can be produced at will. The common rule
 * is that unusable input yields no value or a fixed fallback, not an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/headless_shell.h"
#include "telemetry/system_info.h"
#include "tests/support/core_test_support.h"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakePrograms : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path file = folder_.path() / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run. Using the same name again replaces the body.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file.string();
  }
  core_test::TempDir folder_;
  platform::DirectStarter starter_;
};

TEST_F(FakePrograms, RunCommandOutputGivesOnlyTheTrimmedOutputOfAProgramThatSucceeded) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  // Output alone is not enough: a non-zero exit, death by a signal, bytes that are not UTF-8 or
  // nothing but white space each give no value. Text on stderr is not taken as output, and white
  // space is trimmed at the ends only, so the spaces inside the version text stay.
  const Case cases[] = {
      {"word", "echo word", "word"},
      {"padded", "printf ' \\t Microsoft Windows [Version 10.0] \\r\\n'", "Microsoft Windows [Version 10.0]"},
      {"blank", "printf '  \\n\\t '", std::nullopt},
      {"silent", "exit 0", std::nullopt},
      {"fails", "echo printed anyway; exit 1", std::nullopt},
      {"killed", "echo x; kill -9 $$", std::nullopt},
      {"not_utf8", "printf 'a\\377b'", std::nullopt},
      {"stderr_only", "echo oops >&2", std::nullopt},
      {"arguments", "echo \"$1|$2\"", "/C|ver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_command_output(starter_, script(c.name, c.body), {"/C", "ver"}, 5s), c.expected);
  }
  EXPECT_EQ(run_command_output(starter_, (folder_.path() / "absent").string(), {}, 5s), std::nullopt);
  // Never looked up on the search path: a bare name is no program here.
  EXPECT_EQ(run_command_output(starter_, "uname", {"-r"}, 5s), std::nullopt);
}

TEST_F(FakePrograms, AProgramThatHangsIsKilledAtTheLimitWithWhatItStarted) {
  // Prints before it hangs, to show that partial output is dropped once the limit is reached.
  const std::string hangs = script("hangs", "echo early; sleep 30");
  const std::string forks = script("forks", "sleep 30 & echo started");  // the child keeps the pipe open
  for (const auto& program : {hangs, forks}) {
    SCOPED_TRACE(program);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command_output(starter_, program, {}, 300ms), std::nullopt);
    // Both scripts involve a 30-second sleep, so finishing within 5 seconds shows that the call
    // did not wait for it; the wide margin over 300 ms allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(FakePrograms, SystemInformationTakesTheVersionFromTheInterpreterAndTheChipAsSeen) {
  SystemPrograms programs;
  // Prints the version only when called with "/C ver"; with other arguments the test fails, the
  // script exits non-zero and the version check below would not hold.
  programs.command_interpreter = script("cmd", "[ \"$1 $2\" = \"/C ver\" ] && echo 'Microsoft Windows [Version 10.0.19045]'");
  programs.limit = 10s;  // the interpreter answers within it however busy the machine
  struct Case {
    std::optional<std::string> identifier;
    std::string chip;
  };
  // A missing identifier or one that is not UTF-8 falls back to "x86_64". A present one is kept
  // exactly, even when empty or padded, unlike program output, which is trimmed.
  const Case cases[] = {{std::nullopt, "x86_64"}, {std::string(), ""}, {std::string(" Intel64 Family 6 "), " Intel64 Family 6 "},
                        {std::string("\xff"), "x86_64"}};
  for (const auto& c : cases) {
    auto info = collect_telemetry_system_info(starter_, programs, [&c](const char* name) {
      return std::string(name) == "PROCESSOR_IDENTIFIER" ? c.identifier : std::nullopt;
    });
    EXPECT_EQ(info.chip, c.chip);
    EXPECT_EQ(info.os_version, "Microsoft Windows [Version 10.0.19045]");
    EXPECT_EQ(info.os_name, "windows");
    EXPECT_EQ(info.architecture, "x86_64");
    EXPECT_EQ(info.device_model, "windows-pc");
  }
  // Three ways to get no version: a failing exit, blank output and a run past the limit. The limit
  // drops to 300 ms so that the last one ends quickly.
  for (const auto* body : {"exit 3", "printf ' '", "sleep 30"}) {
    programs.command_interpreter = script("cmd_bad", body);
    programs.limit = 300ms;
    EXPECT_EQ(collect_telemetry_system_info(starter_, programs, [](const char*) { return std::nullopt; }).os_version, "unknown")
        << body;
  }
}

TEST(SystemInfoCache, SimultaneousFirstCallersShareOneCollection) {
  std::atomic<int> collected{0};
  SystemInfoCache cache([&collected] {
    ++collected;
    // Keeps the first collection open long enough for the other threads to ask while it is still
    // running.
    std::this_thread::sleep_for(50ms);
    TelemetrySystemInfo info;
    // The version carries the run number, so a caller served by a second collection would see
    // "v2".
    info.os_version = "v" + std::to_string(collected.load());
    return info;
  });
  std::vector<std::thread> callers;
  std::vector<TelemetrySystemInfo> seen(6);
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so the results need no lock.
  for (std::size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = cache.get(); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(collected.load(), 1);
  for (const auto& info : seen) EXPECT_EQ(info.os_version, "v1");
}

TEST(SystemInfoJson, HoldsTheFiveMembersInOrder) {
  TelemetrySystemInfo info;
  // The quotes check escaping; the other four values are the defaults of a fresh object.
  info.chip = "Intel \"64\"";
  EXPECT_EQ(system_info_json(info),
            R"({"osName":"windows","osVersion":"unknown","architecture":"x86_64","chip":"Intel \"64\"","deviceModel":"windows-pc"})");
}

TEST(ScreenSizeText, IsThePrimaryMonitorsLogicalSize) {
  core_test::CoreApp core;
  EXPECT_EQ(screen_size_text(core.app), "unknown");  // no main window
  core.add_window("main");
  struct Case {
    std::int32_t width, height;
    double scale;
    bool primary;
    const char* expected;
  };
  // Each side is divided by the scale and rounded on its own: 1366 / 1.25 = 1092.8 gives 1093, and
  // 768 / 1.25 = 614.4 gives 614. Without a primary monitor, or with a scale of zero, there is no
  // usable size and the text is "unknown".
  const Case cases[] = {
      {2560, 1600, 1.5, true, "1707x1067"}, {1920, 1080, 1.0, true, "1920x1080"},
      {1366, 768, 1.25, true, "1093x614"},  {1366, 767, 2.0, true, "683x384"},  // 383.5 ties to even
      {1000, 1000, 1.0, false, "unknown"},  {1000, 1000, 0.0, true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Listed first but not primary, so taking the first monitor instead of the primary one would
    // show up as 800x600.
    shell::Monitor side;
    side.size = {800, 600};
    shell::Monitor monitor;
    monitor.size = {c.width, c.height};
    monitor.scale_factor = c.scale;
    monitor.primary = c.primary;
    core.shell.set_monitors({side, monitor});
    EXPECT_EQ(screen_size_text(core.app), c.expected);
  }
}

}  // namespace
}  // namespace velmora::telemetry
