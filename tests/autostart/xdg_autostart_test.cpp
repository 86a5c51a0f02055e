/*
 * Exercises XdgAutostart with real files in a temporary directory: the desktop entry it writes,
 * and the run value it keeps in the registry it is given. One test calls the facility directly,
 * another puts it behind sync_autostart_registration with the same registry on both sides. The
 * last resolves the autostart directory from made-up environment variables, without touching the
 * real environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "autostart/autostart.h"
#include "platform/file_registry.h"
#include "platform/xdg_autostart.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::platform;
using XdgAutostartTest = velmora::testing::TempDirTest;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(XdgAutostartTest, WritesAndRemovesTheDesktopEntryAndRunValue) {
  FileRegistry registry(dir_ / "hive.json");
  // The path holds a space, a dollar and a percent sign, characters that the Exec line must quote
  // or escape.
  XdgAutostart facility({dir_ / "autostart", "OrvaneVelmora", "/opt/My $App/100%/velmora", {"--autostart"}, &registry});
  EXPECT_FALSE(facility.is_enabled().value());

  ASSERT_TRUE(facility.enable().has_value());
  EXPECT_TRUE(facility.is_enabled().value());
  const std::string entry = read(dir_ / "autostart" / "OrvaneVelmora.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // In the file the dollar follows two backslashes: one escapes it inside the quotes, the other
  // escapes that backslash as part of a desktop entry string. The percent is doubled so it does
  // not start a field code.
  EXPECT_NE(entry.find("\nExec=\"/opt/My \\\\$App/100%%/velmora\" \"--autostart\"\n"), std::string::npos);
  // The run value carries the same path without those escapes.
  EXPECT_EQ(registry.peek_value(run_key_path, "OrvaneVelmora")->text, "\"/opt/My $App/100%/velmora\" --autostart");

  ASSERT_TRUE(facility.disable().has_value());
  EXPECT_FALSE(facility.is_enabled().value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "autostart" / "OrvaneVelmora.desktop"));
  EXPECT_FALSE(registry.peek_value(run_key_path, "OrvaneVelmora").has_value());
  EXPECT_TRUE(facility.disable().has_value());  // already off
}

TEST_F(XdgAutostartTest, WithTheRegistryStandInSatisfiesTheReadBack) {
  FileRegistry registry(dir_ / "hive.json");
  const std::filesystem::path exe = "/opt/Orvane Velmora/velmora";
  // Facility and context share the registry, value name and executable, so both must produce the
  // same command for the read-back to match.
  XdgAutostart facility({dir_ / "autostart", "OrvaneVelmora", exe, {"--autostart"}, &registry});
  velmora::autostart::AutostartContext context;
  context.facility = &facility;
  context.registry = &registry;
  context.executable_path = [exe]() -> Result<std::filesystem::path> { return exe; };
  context.value_name = "OrvaneVelmora";
  ASSERT_TRUE(velmora::autostart::sync_autostart_registration(context, true).has_value());
  EXPECT_EQ(registry.peek_value(run_key_path, "OrvaneVelmora")->text, velmora::autostart::autostart_command(exe));
  ASSERT_TRUE(velmora::autostart::sync_autostart_registration(context, false).has_value());
  EXPECT_FALSE(registry.peek_value(run_key_path, "OrvaneVelmora").has_value());
}

TEST(XdgAutostartDirectory, FollowsXdgConfigHome) {
  auto lookup = [](std::map<std::string, std::string> values) {
    // The map is captured by value because the parameter is gone once the outer lambda returns.
    return [values](const char* name) -> std::optional<std::string> {
      auto found = values.find(name);
      return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
  };
  EXPECT_EQ(XdgAutostart::default_directory(lookup({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})).value(), "/c/autostart");
  // A relative XDG_CONFIG_HOME is passed over in favour of .config under HOME.
  EXPECT_EQ(XdgAutostart::default_directory(lookup({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})).value(),
            "/h/.config/autostart");
  // With neither variable set there is no directory to derive, so the result is an error.
  EXPECT_FALSE(XdgAutostart::default_directory(lookup({})).has_value());
}

}  // namespace
