// Where recordings live and which names may become paths.

#include "recordings/recording_store.h"

#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "recording_files.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using recordings_test::uuid;

TEST(CanonicalUuidId, AcceptsOnlyTheHyphenatedFormInEitherCase) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  } cases[] = {
      {"0000000A-0000-4000-8000-0000000000FF", "0000000a-0000-4000-8000-0000000000ff"},
      {"0000000a-0000-4000-8000-0000000000ff", "0000000a-0000-4000-8000-0000000000ff"},
      {"0000000a000040008000000000000ff0", nullptr},
      {"{0000000a-0000-4000-8000-0000000000ff}", nullptr},
      {"urn:uuid:0000000a-0000-4000-8000-0000000000ff", nullptr},
      {"0000000a-0000-4000-8000-0000000000ff ", nullptr},
      {"0000000g-0000-4000-8000-0000000000ff", nullptr},
      {"0000000a-00004-000-8000-0000000000ff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = canonical_uuid_id(c.text, utterance_id_label);
    if (c.expected != nullptr) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id.value(), c.expected);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, "utteranceId 无效");
    }
  }
}

TEST(HistoryAudioFilePath, TakesOnlyTwoPlainPartsUnderTheAccountKey) {
  const fs::path store_file = "/data/com.velmora/velmora-settings-v2.json";
  const fs::path expected = "/data/com.velmora/audio/history/guest/" + uuid(1) + ".flac";
  struct Case {
    std::string name;
    std::string outcome;  // "ok" or the refusal
  } cases[] = {
      {"guest/" + uuid(1) + ".flac", "ok"},
      {"guest\\" + uuid(1) + ".flac", "ok"},
      {"guest//" + uuid(1) + ".flac", "ok"},
      {uuid(1) + ".flac", "无效的历史录音文件名"},
      {"guest/x/" + uuid(1) + ".flac", "无效的历史录音文件名"},
      {"../guest/" + uuid(1) + ".flac", "无效的历史录音文件名"},
      {"guest/../" + uuid(1) + ".flac", "无效的历史录音文件名"},
      {"/guest/" + uuid(1) + ".flac", "无效的历史录音文件名"},
      {"account-0123456789abcdef0123456789abcdef/" + uuid(1) + ".flac", "无效的历史录音文件名"},
      {"guest/" + uuid(1) + ".FLAC", "无效的历史录音格式"},
      {"guest/flac", "无效的历史录音格式"},
      {"guest/.flac", "历史录音 ID 无效"},
      {"guest/" + uuid(1) + "x.flac", "历史录音 ID 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = history_audio_file_path(store_file, "guest", c.name);
    if (c.outcome == "ok") {
      ASSERT_TRUE(path.has_value()) << path.error().message;
      EXPECT_EQ(path.value(), expected);
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message, c.outcome);
    }
  }
  auto no_folder = history_audio_file_path("velmora-settings-v2.json", "guest", "guest/" + uuid(1) + ".flac");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message, "无效的本地数据目录");
}

TEST(RecoveryRecordingPaths, NamesFilesByTheLowerCaseIdAndCreatesTheAccountFolder) {
  core_test::TempDir folder;
  const fs::path store_file = folder.path() / "velmora-settings-v2.json";
  const std::string upper = "0000000A-0000-4000-8000-0000000000AB";
  auto paths = recovery_recording_paths(store_file, "guest", upper);
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  const fs::path account_folder = folder.path() / "audio" / "recovery" / "guest";
  EXPECT_EQ(paths.value().pcm, account_folder / "0000000a-0000-4000-8000-0000000000ab.pcm.part");
  EXPECT_EQ(paths.value().metadata, account_folder / "0000000a-0000-4000-8000-0000000000ab.json");
  EXPECT_TRUE(fs::is_directory(account_folder));

  auto refused = recovery_recording_paths(store_file, "guest", "not-an-id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "utteranceId 无效");
}

TEST(EnsureRecordingDirectory, RefusesALinkAndReportsAFileInItsPlace) {
  core_test::TempDir folder;
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = folder.path() / "audio" / "recovery" / "guest";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(elsewhere, linked);
  auto refused = recovery_recording_paths(folder.path() / "velmora-settings-v2.json", "guest", uuid(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "本地录音目录不可使用符号链接");

  const fs::path occupied = folder.path() / "occupied";
  recordings_test::write_file(occupied, "x");
  auto failed = ensure_recording_directory(occupied);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find(" (os error "), std::string::npos) << failed.error().message;
}

TEST(LocalRecordingRegistrations, AnswerTheCurrentAccountWithoutAnEntryAndForget) {
  const fs::path store_file = "/registrations/velmora-settings-v2.json";
  const std::string id = uuid(7);
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest"),
            (LocalRecordingRegistration{"guest", true, false}));
  register_local_recording(store_file, id, {"account-0123456789abcdef0123456789abcdef", false, true});
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest"),
            (LocalRecordingRegistration{"account-0123456789abcdef0123456789abcdef", false, true}));
  EXPECT_EQ(lookup_local_recording_registration("/other/velmora-settings-v2.json", id, "guest").account_key, "guest");
  forget_local_recording_registration(store_file, id);
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest").account_key, "guest");
}

}  // namespace
}  // namespace velmora::recordings
