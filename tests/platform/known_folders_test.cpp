#include <gtest/gtest.h>

#include <map>

#include "platform/known_folders.h"

namespace {

using namespace velmora::platform;

EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(AppPaths, FollowTheXdgRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.local/share/com.velmora", "/home/u/.cache/com.velmora"},
      {"xdg set", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, "/d/com.velmora",
       "/c/com.velmora"},
      {"relative xdg ignored", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
       "/home/u/.local/share/com.velmora", "/home/u/.cache/com.velmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = resolve_app_paths("com.velmora", environment_of(c.environment), "/opt/velmora/velmora");
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths.value().app_data, c.data);
    EXPECT_EQ(paths.value().app_cache, c.cache);
    EXPECT_EQ(paths.value().app_log, std::filesystem::path(c.data) / "logs");
    EXPECT_EQ(paths.value().resource, "/opt/velmora");
  }
}

TEST(AppPaths, FailWithoutAnAbsoluteHome) {
  for (const auto& environment : {std::map<std::string, std::string>{}, {{"HOME", "relative"}}}) {
    auto paths = resolve_app_paths("com.velmora", environment_of(environment), "/x/velmora");
    ASSERT_FALSE(paths.has_value());
    EXPECT_NE(paths.error().message.find("HOME"), std::string::npos);
  }
}

}  // namespace
