// The web profile's folder as an earlier version left it: its disk cache of
// the login pages' answers (the session cookie's value, the token) is gone
// once the shell is made, before any page uses the profile; the rest of the
// profile stays.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/assets.h"
#include "shell/qt/qt_shell.h"
#include "tests/support/runtime_dir.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

int g_argc = 1;
char g_name[] = "shell_qt_web_profile_tests";
char* g_argv[] = {g_name, nullptr};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WebProfile, TheOldDiskCacheIsRemovedAtStartAndTheRestOfTheProfileStays) {
  const auto runtime = velmora::testing::own_runtime_dir_unless_set();
  velmora::testing::TempDir folder("web-profile");
  const fs::path profile = folder.path() / "webview";
  const fs::path old_cache = profile / "cache" / "Cache" / "Cache_Data";
  write(old_cache / "index", "index");
  write(old_cache / "8627df24586feb30_0", "Set-Cookie: session=secret");
  write(profile / "Cookies", "cookies");
  write(profile / "Local Storage" / "leveldb" / "000003.log", "storage");

  shell::QtShellOptions options;
  options.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
  options.assets = shell::velmora_assets();
  options.web_data_dir = profile.string();
  {
    auto made = shell::make_qt_shell(g_argc, g_argv, options);
    EXPECT_FALSE(fs::exists(old_cache));
    EXPECT_TRUE(fs::exists(profile / "Cookies"));
    EXPECT_TRUE(fs::exists(profile / "Local Storage" / "leveldb" / "000003.log"));
  }
}

}  // namespace
