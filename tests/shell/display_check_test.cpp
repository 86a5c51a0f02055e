// Whether velmora can open windows at all, decided before Qt starts.

#include <gtest/gtest.h>

#include <map>

#include "shell/display_check.h"

namespace {

using velmora::shell::missing_display;

struct DisplayCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* message;  // substring; null: a display is there
};

class DisplayCheck : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayCheck, NamesTheMissingDisplay) {
  const DisplayCase& c = GetParam();
  auto lookup = [&c](const char* name) -> std::optional<std::string> {
    auto found = c.environment.find(name);
    if (found == c.environment.end()) return std::nullopt;
    return found->second;
  };
  const auto missing = missing_display(lookup);
  if (c.message == nullptr) {
    EXPECT_FALSE(missing.has_value()) << *missing;
  } else {
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find(c.message), std::string::npos) << *missing;
    EXPECT_NE(missing->find("scripts/run"), std::string::npos) << *missing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayCheck,
    ::testing::Values(DisplayCase{"nothing", {}, "DISPLAY is not set"},
                      DisplayCase{"empty_display", {{"DISPLAY", ""}}, "DISPLAY is not set"},
                      DisplayCase{"dead_local_display", {{"DISPLAY", ":987654"}}, "the display :987654 does not answer"},
                      DisplayCase{"dead_screen", {{"DISPLAY", ":987654.0"}}, "the display :987654.0 does not answer"},
                      DisplayCase{"remote_display", {{"DISPLAY", "host:0"}}, nullptr},
                      DisplayCase{"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, nullptr},
                      DisplayCase{"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, nullptr},
                      DisplayCase{"xcb_without_display", {{"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY is not set"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

}  // namespace
