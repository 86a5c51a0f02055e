/*
 * Checks how the Sentry Native SDK is found, started and shut down, using fake libraries that log
 * the calls they receive. The fixture tests lay out SDK files under a temporary directory, point
 * SdkLocations at them, and compare the returned handle or error and the call log with what they
 * expect. The handle ties the parts together: the SDK runs while it lives, and the hotkey helper
 * gets its variables only with it. Two further tests cover the collector address from the process
 * environment and the user id hashed from the device id.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "crash_reporting/native_crash.h"
#include "crash_reporting/reporting_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::crash_reporting;

// A file that cannot be opened gives an empty list, not an error, so a library that was never
// loaded looks the same as one that logged nothing.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class NativeCrash : public velmora::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_;
    locations_.resource_dir = root_ / "res";
    locations_.executable_dir = root_ / "exe";
    locations_.cache_dir = root_ / "缓存 cache";
  }

  // The three SDK files in `dir`/sentry-native, the library being `fake`.
  static std::filesystem::path install_sdk(const std::filesystem::path& dir, const char* fake,
                                           bool with_wer = true) {
    const std::filesystem::path folder = dir / "sentry-native";
    std::filesystem::create_directories(folder);
    // The copy is named sentry.dll even though dlopen loads it, since the lookup goes by file
    // name. copy_file throws if the target exists, so a test can install only once per directory.
    std::filesystem::copy_file(fake, folder / "sentry.dll");
    std::ofstream(folder / "crashpad_handler.exe") << "handler";
    if (with_wer) std::ofstream(folder / "crashpad_wer.dll") << "wer";
    return folder;
  }

  // The log lies beside the loaded copy and has one line per call, with the arguments after the
  // name. It can be read while the library is still loaded.
  static std::vector<std::string> calls(const std::filesystem::path& folder) {
    return lines_of(folder / "sentry.dll.calls");
  }

  std::filesystem::path root_;
  SdkLocations locations_;
};

TEST_F(NativeCrash, StartsTheSdkWithTheBuildSettingsUserAndTags) {
  const auto folder = install_sdk(root_ / "res", FAKE_SENTRY_FULL);
  const std::string user_id = md5_hex_upper("device-1");
  {
    // The inner scope ends the handle's life before the log is read again, so the closing calls
    // can be checked.
    auto handle = init_sentry_native(locations_, user_id, velmora::platform::system_library_loader());
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(locations_.cache_dir.value() / "sentry-native-crashpad"));
    // The order matters: the options are complete before sentry_init takes them, and the user and
    // tags are set only after it. The user is built from the id alone, with the other three
    // arguments null.
    const std::vector<std::string> expected = {
        "sentry_options_new",
        "sentry_options_set_dsn options " + std::string(report_dsn),
        "sentry_options_set_release options velmora@1.1.0",
        "sentry_options_set_dist options 20261112104707",
        "sentry_options_set_environment options production",
        "sentry_options_set_database_pathw options " + (locations_.cache_dir.value() / "sentry-native-crashpad").string(),
        "sentry_options_set_handler_pathw options " + (folder / "crashpad_handler.exe").string(),
        "sentry_options_set_auto_session_tracking options 1",
        "sentry_options_set_crashpad_wait_for_upload options 0",
        "sentry_options_set_shutdown_timeout options 2000",
        "sentry_init options",
        "sentry_value_new_user " + user_id + " (null) (null) (null)",
        "sentry_set_user user-value",
        "sentry_set_tag runtime native",
        "sentry_set_tag surface desktop-core",
        "sentry_set_tag capture crashpad",
    };
    EXPECT_EQ(calls(folder), expected);
  }
  // Releasing the handle closes the SDK, then frees the library.
  const auto after = calls(folder);
  // size() is unsigned, so with fewer than two lines the index size() - 2 would wrap around; the
  // assertion stops the test first.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "sentry_close");
  EXPECT_EQ(after.back(), "unloaded");
}

TEST_F(NativeCrash, AMissingSymbolStopsBeforeAnyCall) {
  const auto folder = install_sdk(root_ / "res", FAKE_SENTRY_WITHOUT_WAIT_FOR_UPLOAD);
  auto handle = init_sentry_native(locations_, "ID", velmora::platform::system_library_loader());
  ASSERT_FALSE(handle.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is the loader's own text.
  EXPECT_EQ(handle.error().message.rfind("missing Sentry Native symbol sentry_options_set_crashpad_wait_for_upload: "
                                         "dlsym failed: ",
                                         0),
            0u)
      << handle.error().message;
  // The unload is the only line, which shows that the symbols are resolved before the first SDK
  // call is made.
  EXPECT_EQ(calls(folder), std::vector<std::string>{"unloaded"});
}

TEST_F(NativeCrash, AFailedInitFreesTheLibrary) {
  const auto folder = install_sdk(root_ / "res", FAKE_SENTRY_INIT_FAILS);
  auto handle = init_sentry_native(locations_, "ID", velmora::platform::system_library_loader());
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message, "Sentry Native initialization failed with status -1");
  const auto seen = calls(folder);
  EXPECT_EQ(seen[seen.size() - 2], "sentry_init options");
  EXPECT_EQ(seen.back(), "unloaded");

  // The second fake goes beside the executable, and the first folder is removed because the
  // resource directory would otherwise win the lookup.
  const auto other = install_sdk(root_ / "exe", FAKE_SENTRY_NO_OPTIONS);
  std::filesystem::remove_all(folder);
  auto no_options = init_sentry_native(locations_, "ID", velmora::platform::system_library_loader());
  EXPECT_EQ(no_options.error().message, "Sentry Native could not allocate client options");
  EXPECT_EQ(calls(other), (std::vector<std::string>{"sentry_options_new", "unloaded"}));
}

TEST_F(NativeCrash, FindsTheFilesInTheFirstCompleteCandidate) {
  // Only beside the executable, which is also the resource directory: one candidate.
  locations_.resource_dir = root_ / "exe";
  // Both locations now name the same directory, so it counts once and the message says 1, not 2.
  // Without crashpad_wer.dll the folder is incomplete even though the other two files are there.
  install_sdk(root_ / "exe", FAKE_SENTRY_FULL, false);
  auto missing = locate_sentry_native(locations_);
  EXPECT_EQ(missing.error().message,
            "missing required Sentry Native files (sentry.dll, crashpad_handler.exe, and crashpad_wer.dll) in 1 "
            "candidate locations");
  std::ofstream(root_ / "exe" / "sentry-native" / "crashpad_wer.dll") << "wer";
  EXPECT_EQ(locate_sentry_native(locations_).value().library, root_ / "exe" / "sentry-native" / "sentry.dll");

  // The resource directory comes first; an incomplete one is passed over.
  locations_.resource_dir = root_ / "res";
  std::filesystem::create_directories(root_ / "res" / "sentry-native");
  std::ofstream(root_ / "res" / "sentry-native" / "sentry.dll") << "x";
  EXPECT_EQ(locate_sentry_native(locations_).value().handler, root_ / "exe" / "sentry-native" / "crashpad_handler.exe");
  // Unset locations are not counted: with only the incomplete resource folder left the message
  // says 1, and with neither it says 0.
  locations_.executable_dir.reset();
  EXPECT_NE(locate_sentry_native(locations_).error().message.find(" in 1 candidate locations"), std::string::npos);
  locations_.resource_dir.reset();
  EXPECT_NE(locate_sentry_native(locations_).error().message.find(" in 0 candidate locations"), std::string::npos);
}

TEST_F(NativeCrash, TellsABuildWithoutAnSdkFolderFromAnIncompleteOne) {
  EXPECT_FALSE(sdk_folder_present(locations_));
  // A file of that name is no folder.
  std::filesystem::create_directories(root_ / "res");
  std::ofstream(root_ / "res" / "sentry-native") << "x";
  EXPECT_FALSE(sdk_folder_present(locations_));
  // An empty folder beside the executable is an SDK that lacks its files: the Windows names say which.
  std::filesystem::create_directories(root_ / "exe" / "sentry-native");
  EXPECT_TRUE(sdk_folder_present(locations_));
  locations_.executable_dir.reset();
  EXPECT_FALSE(sdk_folder_present(locations_));
  locations_.resource_dir.reset();
  EXPECT_FALSE(sdk_folder_present(locations_));
}

TEST_F(NativeCrash, ReportsEachEarlyFailure) {
  install_sdk(root_ / "res", FAKE_SENTRY_FULL);
  struct Case {
    const char* name;
    std::function<void(SdkLocations&, NativeSettings&, std::string&)> arrange;
    std::string message;
  };
  // The strings with an embedded NUL are given an explicit length, because construction from the
  // pointer alone would stop at the NUL: the DSN would have 13 bytes instead of 15, and the id 2
  // instead of 5.
  const Case cases[] = {
      {"no cache directory",
       [](SdkLocations& l, NativeSettings&, std::string&) { l.cache_dir = make_error(ErrorCode::not_found, "no HOME"); },
       "could not resolve the app cache directory: no HOME"},
      {"cache directory blocked",
       [this](SdkLocations& l, NativeSettings&, std::string&) {
         // Creating a directory below a regular file fails with "Not a directory", whatever rights
         // the test runs with.
         std::ofstream(root_ / "blocked") << "file";
         l.cache_dir = root_ / "blocked";
       },
       "could not create the Crashpad database directory: Not a directory"},
      {"NUL in the DSN",
       [](SdkLocations&, NativeSettings& s, std::string&) { s.dsn = std::string("https://k@h/4\0x", 15); },
       "Sentry DSN contains a NUL byte"},
      {"NUL in the user id", [](SdkLocations&, NativeSettings&, std::string& id) { id = std::string("AB\0CD", 5); },
       "anonymous Sentry user ID contains a NUL byte"},
      {"not a library",
       [this](SdkLocations&, NativeSettings&, std::string&) {
         // This overwrites the installed library that the cases share, so a case that needs a
         // loadable one has to come earlier in the list.
         std::ofstream(root_ / "res" / "sentry-native" / "sentry.dll", std::ios::trunc) << "MZ not really";
       },
       "could not load sentry.dll: dlopen failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep one case's settings out of the next; changes on disk do carry over.
    SdkLocations locations = locations_;
    NativeSettings settings = builtin_native_settings();
    std::string user_id = "ID";
    c.arrange(locations, settings, user_id);
    auto handle = init_sentry_native(locations, user_id, velmora::platform::system_library_loader(), settings);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().message.substr(0, c.message.size()), c.message);
  }
}

// Both kinds of operation go into one list, a set as NAME=value and a removal as -NAME, so the
// tests can check their order relative to each other.
class RecordingEnvironment final : public CommandEnvironment {
 public:
  void set(const std::string& name, const std::string& value) override { operations.push_back(name + "=" + value); }
  void remove(const std::string& name) override { operations.push_back("-" + name); }
  std::vector<std::string> operations;
};

TEST_F(NativeCrash, GivesTheHelperItsVariablesOnlyWhileCrashReportingRuns) {
  const auto folder = install_sdk(root_ / "res", FAKE_SENTRY_FULL);
  RecordingEnvironment without;
  ASSERT_TRUE(hotkey_helper_crash_env(locations_, nullptr, without).has_value());
  EXPECT_EQ(without.operations, std::vector<std::string>{"-VELMORA_HOTKEY_CRASHPAD_LIBRARY"});

  auto handle = init_sentry_native(locations_, "ID", velmora::platform::system_library_loader());
  ASSERT_TRUE(handle.has_value());
  RecordingEnvironment with;
  ASSERT_TRUE(hotkey_helper_crash_env(locations_, &handle.value(), with).has_value());
  const std::string database = (locations_.cache_dir.value() / "sentry-native-crashpad-hotkey").string();
  // The removal comes first, so a later failure cannot leave the helper with a library path it
  // inherited. The broken cache directory below shows this: the removal is the only operation
  // recorded.
  EXPECT_EQ(with.operations, (std::vector<std::string>{
                                 "-VELMORA_HOTKEY_CRASHPAD_LIBRARY",
                                 "VELMORA_HOTKEY_CRASHPAD_LIBRARY=" + (folder / "sentry.dll").string(),
                                 "VELMORA_HOTKEY_CRASHPAD_HANDLER=" + (folder / "crashpad_handler.exe").string(),
                                 "VELMORA_HOTKEY_CRASHPAD_DATABASE=" + database,
                                 "VELMORA_HOTKEY_CRASHPAD_DSN=" + std::string(report_dsn),
                                 "VELMORA_HOTKEY_CRASHPAD_RELEASE=velmora@1.1.0",
                                 "VELMORA_HOTKEY_CRASHPAD_DIST=20261112104707",
                                 "VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT=production",
                             }));
  EXPECT_TRUE(std::filesystem::is_directory(database));

  RecordingEnvironment no_cache;
  SdkLocations broken = locations_;
  broken.cache_dir = make_error(ErrorCode::not_found, "no HOME");
  EXPECT_EQ(hotkey_helper_crash_env(broken, &handle.value(), no_cache).error().message, "no HOME");
  EXPECT_EQ(no_cache.operations, std::vector<std::string>{"-VELMORA_HOTKEY_CRASHPAD_LIBRARY"});

  // The files are looked up again here, so a live handle does not help once one of them is gone.
  std::filesystem::remove(folder / "crashpad_wer.dll");
  RecordingEnvironment no_files;
  EXPECT_NE(hotkey_helper_crash_env(locations_, &handle.value(), no_files).error().message.find("candidate locations"),
            std::string::npos);
}

// A collector named in the environment takes every report; a blank one is
// no collector at all.
TEST(ReportDsn, TheEnvironmentNamesTheCollectorAndBlankKeepsTheBuilds) {
  const std::string variable(report_dsn_variable);
  struct Case {
    const char* given;  // nullptr: unset
    std::string dsn;
    bool overridden;
  };
  const Case cases[] = {
      {nullptr, std::string(report_dsn), false},
      {"", std::string(report_dsn), false},
      {" \t ", std::string(report_dsn), false},
      {" http://key@127.0.0.1:9/3\n", "http://key@127.0.0.1:9/3", true},
  };
  // The variable belongs to the whole process and is read anew by each call, so every case sets or
  // clears it before checking.
  for (const Case& c : cases) {
    if (c.given == nullptr) {
      unsetenv(variable.c_str());
    } else {
      setenv(variable.c_str(), c.given, 1);
    }
    EXPECT_EQ(effective_report_dsn(), c.dsn) << (c.given ? c.given : "(unset)");
    EXPECT_EQ(builtin_native_settings().dsn, c.dsn);
    EXPECT_EQ(report_dsn_override().has_value(), c.overridden);
  }
  // The last case leaves an override behind; clearing it keeps later tests in the process on the
  // built-in address.
  unsetenv(variable.c_str());
}

TEST(SentryUserId, IsTheUpperCaseMd5OfTheTrimmedDeviceId) {
  EXPECT_EQ(md5_hex_upper(""), "D41D8CD98F00B204E9800998ECF8427E");
  // The spaces and the tab are trimmed before hashing, so this is the MD5 of "abc".
  EXPECT_EQ(md5_hex_upper("  abc\t"), "900150983CD24FB0D6963F7D28E17F72");
  // The counter shows that the callback runs for each request: two requests give 2, so the id is
  // not cached.
  int calls = 0;
  auto ensure = [&calls]() -> Result<std::string> {
    ++calls;
    return std::string(" 3f1c9a70-0000-4000-8000-00000000beef ");
  };
  const auto first = get_sentry_user_id(ensure);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value(), get_sentry_user_id(ensure).value());
  EXPECT_EQ(first.value(), md5_hex_upper("3f1c9a70-0000-4000-8000-00000000beef"));
  EXPECT_EQ(first.value().size(), 32u);
  EXPECT_EQ(calls, 2);
  auto failing = [] { return Result<std::string>(make_error(ErrorCode::io_failed, "无法保存设备标识")); };
  EXPECT_EQ(get_sentry_user_id(failing).error().message, "无法保存设备标识");
}

}  // namespace
