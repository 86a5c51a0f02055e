// Reading a recovery recording's metadata file: the kinds of file refused
// before reading, and the texts that count as damaged.

#include "recordings/recovery_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <vector>

#include "tests/support/core_test_support.h"
#include "recording_files.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

RecoveryMetadata sample() {
  RecoveryMetadata metadata;
  metadata.account_key = "guest";
  metadata.utterance_id = recordings_test::uuid(1);
  metadata.trace_id = "trace \"quoted\" 中文";
  metadata.operation = "TRANSLATE";
  metadata.session_id = recordings_test::uuid(2);
  metadata.recovery_idempotency_key = recordings_test::uuid(3);
  metadata.captured_pcm_bytes = 1280;
  metadata.last_accepted_audio_sequence = 18446744073709551615u;
  metadata.end_sent = true;
  metadata.state = "RECOVERY_PENDING";
  metadata.created_at = "2026-01-02T03:04:05.123+00:00";
  metadata.updated_at = "2026-01-02T03:04:06+00:00";
  metadata.retry_count = 255;
  return metadata;
}

// The sample's text with the member `key` set to `value`, or left out.
std::string with_member(const std::string& key, std::optional<nlohmann::ordered_json> value) {
  auto members = nlohmann::ordered_json::parse(recovery_metadata_text(sample()));
  if (value.has_value()) {
    members[key] = *value;
  } else {
    members.erase(key);
  }
  return members.dump();
}

TEST(RecoveryMetadataFile, WritesSeventeenMembersAndReadsThemBack) {
  const std::string text = recovery_metadata_text(sample());
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"accountKey\":\"guest\",\"utteranceId\":")) << text;
  EXPECT_NE(text.find("\"requestHash\":null"), std::string::npos);
  EXPECT_NE(text.find("\"completePcmSha256\":null,\"retryCount\":255}"), std::string::npos);
  auto read = parse_recovery_metadata(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value(), sample());
}

TEST(RecoveryMetadataFile, ReadsLenientlyWhatOlderWritersLeftAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"no retry count", with_member("retryCount", std::nullopt), true},
      {"no checksum", with_member("completePcmSha256", std::nullopt), true},
      {"session id null", with_member("sessionId", nullptr), true},
      {"version 300", with_member("version", 300), false},
      {"trace id null", with_member("traceId", nullptr), false},
      {"fraction", with_member("capturedPcmBytes", 1024.0), false},
      {"no state", with_member("state", std::nullopt), false},
      {"extra member", "{\"x\":[1,{\"y\":2}]," + recovery_metadata_text(sample()).substr(1), true},
      {"second state", "{\"state\":\"A\"," + recovery_metadata_text(sample()).substr(1), false},
      {"trailing text", recovery_metadata_text(sample()) + "x", false},
      {"final line break", recovery_metadata_text(sample()) + "\n", true},
      {"byte-order mark", "\xEF\xBB\xBF" + recovery_metadata_text(sample()), false},
      {"empty", "", false},
  };
  core_test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / "m.json";
    recordings_test::write_file(file, c.text);
    auto loaded = load_recovery_metadata(file);
    EXPECT_EQ(loaded.has_value(), c.loads) << (loaded.has_value() ? "" : loaded.error().message);
    if (!c.loads && !loaded.has_value()) {
      EXPECT_EQ(loaded.error().message, "本地录音任务元数据损坏");
    }
  }
}

TEST(RecoveryMetadataFile, RefusesWhatIsNoSmallRegularFileBeforeReadingIt) {
  core_test::TempDir folder;
  const fs::path missing = folder.path() / "missing" / "m.json";
  EXPECT_EQ(load_recovery_metadata(missing).error().message, "本地录音任务不存在");

  const fs::path directory = folder.path() / "d.json";
  fs::create_directories(directory);
  EXPECT_EQ(load_recovery_metadata(directory).error().message, "本地录音任务元数据无效");

  const fs::path target = folder.path() / "target.json";
  recordings_test::write_file(target, recovery_metadata_text(sample()));
  const fs::path link = folder.path() / "link.json";
  fs::create_symlink(target, link);
  EXPECT_EQ(load_recovery_metadata(link).error().message, "本地录音任务元数据无效");

  // White space pads a valid text to the limit and one byte over it.
  const std::string text = recovery_metadata_text(sample());
  const fs::path at_limit = folder.path() / "limit.json";
  recordings_test::write_file(at_limit, text + std::string(kMaxRecoveryMetadataBytes - text.size(), ' '));
  EXPECT_TRUE(load_recovery_metadata(at_limit).has_value());
  const fs::path over = folder.path() / "over.json";
  recordings_test::write_file(over, text + std::string(kMaxRecoveryMetadataBytes - text.size() + 1, ' '));
  EXPECT_EQ(load_recovery_metadata(over).error().message, "本地录音任务元数据无效");
}

TEST(RecoveryMetadataFile, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  core_test::TempDir folder;
  const fs::path file = folder.path() / "audio" / "recovery" / "guest" / (recordings_test::uuid(1) + ".json");
  ASSERT_TRUE(write_recovery_metadata(file, sample()).has_value());  // makes the folder
  RecoveryMetadata changed = sample();
  changed.state = "RECOVERY_UPLOADING";

  // A reader that has the old file open keeps reading the old text.
  std::ifstream reader(file, std::ios::binary);
  std::vector<std::string> temporary_names;
  MetadataWriteSeams seams;
  seams.new_uuid = [] { return recordings_test::uuid(9); };
  seams.move = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    temporary_names.push_back(from.filename().string());
    return atomic_file::move_replacing(from, to, atomic_file::Durability::durable);
  };
  ASSERT_TRUE(write_recovery_metadata(file, changed, seams).has_value());
  EXPECT_EQ(temporary_names, std::vector<std::string>{"." + file.filename().string() + "." + recordings_test::uuid(9) + ".tmp"});
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), recovery_metadata_text(sample()));
  EXPECT_EQ(load_recovery_metadata(file).value(), changed);

  seams.move = [](const fs::path&, const fs::path&) -> Result<void> {
    return make_error(ErrorCode::io_failed, "Device or resource busy (os error 16)");
  };
  auto failed = write_recovery_metadata(file, sample(), seams);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Device or resource busy (os error 16)");
  EXPECT_EQ(load_recovery_metadata(file).value(), changed);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(write_recovery_metadata("m.json", sample()).error().message, "无效的元数据目录");
}

}  // namespace
}  // namespace velmora::recordings
