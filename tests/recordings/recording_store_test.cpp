// Where recordings live and which names may become paths.

#include "recordings/recording_store.h"

#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "recording_files.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using recordings_test::uuid;

// Accepted ids come back in lower case, so two spellings of one id lead to the same text. The last
// row has the right length and only hex digits, but one hyphen is a place too late, so checking
// length and characters alone would let it through.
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
    // The label chooses the name at the start of the refusal, here utteranceId.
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

// The refusals show the order of the checks: first the two parts and the account, then the
// extension, then the id. So guest/flac fails on its format, while guest/.flac has the right
// extension and fails on its empty id. The extension is case-sensitive.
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
      // A slash, a backslash and a doubled slash between the parts all give this one path,
      // although a leading slash is refused.
      EXPECT_EQ(path.value(), expected);
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message, c.outcome);
    }
  }
  // The name is valid here; the refusal comes from the store file, which has no parent folder to
  // hold the audio.
  auto no_folder = history_audio_file_path("velmora-settings-v2.json", "guest", "guest/" + uuid(1) + ".flac");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message, "无效的本地数据目录");
}

// Asking for the paths has a side effect: the account folder exists afterwards, but this test
// expects nothing about the two files themselves being created.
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

  // A bad id is reported with the same message that canonical_uuid_id gives for this label.
  auto refused = recovery_recording_paths(store_file, "guest", "not-an-id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "utteranceId 无效");
}

// Covers both things that can occupy the folder's place, a link and a plain file, and each has its
// own kind of message.
TEST(EnsureRecordingDirectory, RefusesALinkAndReportsAFileInItsPlace) {
  core_test::TempDir folder;
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = folder.path() / "audio" / "recovery" / "guest";
  fs::create_directories(linked.parent_path());
  // The target is a real, existing folder, so a check that follows links would accept it; the link
  // itself has to be noticed. This overload throws if the platform will not create the link, which
  // fails the test.
  fs::create_directory_symlink(elsewhere, linked);
  auto refused = recovery_recording_paths(folder.path() / "velmora-settings-v2.json", "guest", uuid(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "本地录音目录不可使用符号链接");

  const fs::path occupied = folder.path() / "occupied";
  recordings_test::write_file(occupied, "x");
  auto failed = ensure_recording_directory(occupied);
  ASSERT_FALSE(failed.has_value());
  // Only the marker before the system's error number is compared, because the text and the number
  // depend on the platform.
  EXPECT_NE(failed.error().message.find(" (os error "), std::string::npos) << failed.error().message;
}

// The store path serves only as a key here, and the test creates no file for it. Registrations
// outlive a test, so one that registers an id has to forget it again.
TEST(LocalRecordingRegistrations, AnswerTheCurrentAccountWithoutAnEntryAndForget) {
  const fs::path store_file = "/registrations/velmora-settings-v2.json";
  const std::string id = uuid(7);
  // With no entry, the answer is the account passed in, with the flags true and false; a stored
  // entry replaces all three values.
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest"),
            (LocalRecordingRegistration{"guest", true, false}));
  register_local_recording(store_file, id, {"account-0123456789abcdef0123456789abcdef", false, true});
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest"),
            (LocalRecordingRegistration{"account-0123456789abcdef0123456789abcdef", false, true}));
  // The same id under another store path is a separate key, so this lookup falls back to the
  // current account.
  EXPECT_EQ(lookup_local_recording_registration("/other/velmora-settings-v2.json", id, "guest").account_key, "guest");
  forget_local_recording_registration(store_file, id);
  EXPECT_EQ(lookup_local_recording_registration(store_file, id, "guest").account_key, "guest");
}

// Registers in lower case, then looks up and forgets in upper case, so both calls have to
// normalise the id before they use it as a key.
TEST(LocalRecordingRegistrations, AreFoundAndForgottenByAnySpellingOfTheId) {
  const fs::path store_file = "/registrations/velmora-settings-v2.json";
  const std::string upper = "0000000A-0000-4000-8000-0000000000EF";
  register_local_recording(store_file, "0000000a-0000-4000-8000-0000000000ef", {"guest", false, true});
  EXPECT_EQ(lookup_local_recording_registration(store_file, upper, "x"), (LocalRecordingRegistration{"guest", false, true}));
  forget_local_recording_registration(store_file, upper);
  EXPECT_EQ(lookup_local_recording_registration(store_file, upper, "x").account_key, "x");
  // Text that is no UUID is not an error for a lookup; it gets the same fallback as an unknown id.
  EXPECT_EQ(lookup_local_recording_registration(store_file, "not an id", "x").account_key, "x");
}

// Duration is bytes divided by 32, rounded down: 19,200,000 gives 600,000 ms, 33 gives 1 and 1310
// gives 40, since 40 times 32 is 1280 and the remaining 30 bytes do not fill a millisecond.
TEST(LocalRecordingStatus, CountsWholeMillisecondsAndWritesItsMembersInOrder) {
  EXPECT_EQ(recording_status(uuid(1), 19'200'000, "RECORDING").duration_ms, 600'000u);
  EXPECT_EQ(recording_status(uuid(1), 33, "RECORDING").duration_ms, 1u);
  EXPECT_EQ(write_local_recording_status_json(recording_status(uuid(1), 1310, "RECORDING")),
            "{\"utteranceId\":\"" + uuid(1) + "\",\"capturedPcmBytes\":1310,\"durationMs\":40,\"state\":\"RECORDING\"}");
}

TEST(RecoveryLock, ExcludesASecondUploadOfTheSameKeyUntilTheFirstEnds) {
  const std::string key = "guest:" + uuid(1);
  // Turns either outcome into an error value. If the lock was granted by mistake, the default
  // error fails the comparison below with a readable difference instead of throwing from the
  // variant.
  const auto refusal = [](const auto& acquired) {
    const auto* error = std::get_if<HistoryRetryError>(&acquired);
    return error != nullptr ? *error : HistoryRetryError{};
  };
  {
    // The guard holds the key until the enclosing block ends, so first must stay a named variable;
    // a temporary would release the lock at once.
    auto first = acquire_recovery_lock(key);
    ASSERT_TRUE(std::holds_alternative<InProgressKeys::Guard>(first));
    EXPECT_EQ(refusal(acquire_recovery_lock(key)),
              (HistoryRetryError{409, "RECOVERY_IN_PROGRESS", "录音恢复正在进行中", true}));
    // The key includes the account, so the same utterance id under another account is not blocked.
    EXPECT_TRUE(std::holds_alternative<InProgressKeys::Guard>(
        acquire_recovery_lock("account-0123456789abcdef0123456789abcdef:" + uuid(1))));
  }
  // Succeeds only because leaving the block destroyed the first guard; the refused attempt in
  // between left nothing held.
  EXPECT_TRUE(std::holds_alternative<InProgressKeys::Guard>(acquire_recovery_lock(key)));
}

// The initialiser gives status, code, message and retryable in that order, while the JSON has them
// alphabetically, so the text does not follow the struct's order.
TEST(HistoryRetryErrorObject, IsWrittenWithItsMembersSortedByName) {
  EXPECT_EQ(serialize_history_retry_error({409, "HISTORY_RETRY_IN_PROGRESS", "这条记录正在重试", true}),
            R"({"code":"HISTORY_RETRY_IN_PROGRESS","message":"这条记录正在重试","retryable":true,"status":409})");
}

// Each part falls back on its own: a missing or blank code becomes RECOVERY_HTTP_ plus the status,
// an empty message becomes the text passed in, and advice that is not a boolean is replaced by a
// choice from the status. In these rows 0, 500, 502 and 507 then count as retryable, and 200, 400,
// 409 and 501 do not.
TEST(BuildRecoveryError, PrefersTheServicesCodeAdviceAndMessage) {
  struct Case {
    const char* name;
    std::uint16_t status;
    // Holds the service's message and its optional raw data. Data that is not an object, such as
    // an array, is ignored and does not cause a failure; no envelope at all goes with status 0,
    // the local failure.
    std::optional<RecoveryEnvelopeView> envelope;
    HistoryRetryError expected;
  } cases[] = {
      {"service code and advice", 503, RecoveryEnvelopeView{"", json::RawJson{R"({"errorCode":"X","retryable":false})"}},
       {503, "X", "录音恢复失败", false}},
      {"message only", 200, RecoveryEnvelopeView{"ok", std::nullopt}, {200, "RECOVERY_HTTP_200", "ok", false}},
      {"trimmed message", 409, RecoveryEnvelopeView{"  busy \n", std::nullopt}, {409, "RECOVERY_HTTP_409", "busy", false}},
      {"blank code", 502, RecoveryEnvelopeView{"", json::RawJson{R"({"errorCode":"   "})"}},
       {502, "RECOVERY_HTTP_502", "录音恢复失败", true}},
      {"code kept with its spaces", 400, RecoveryEnvelopeView{"", json::RawJson{R"({"errorCode":" A B "})"}},
       {400, " A B ", "录音恢复失败", false}},
      {"advice not a boolean, 507", 507, RecoveryEnvelopeView{"", json::RawJson{R"({"retryable":"yes"})"}},
       {507, "RECOVERY_HTTP_507", "录音恢复失败", true}},
      {"advice not a boolean, 501", 501, RecoveryEnvelopeView{"", json::RawJson{R"({"retryable":1})"}},
       {501, "RECOVERY_HTTP_501", "录音恢复失败", false}},
      {"data not an object", 500, RecoveryEnvelopeView{"", json::RawJson{R"(["X"])"}},
       {500, "RECOVERY_HTTP_500", "录音恢复失败", true}},
      {"local failure", 0, std::nullopt, {0, "RECOVERY_HTTP_0", "录音恢复失败", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is trimmed, so a busy with spaces around it becomes plain busy, but a code that
    // is not blank keeps its spaces exactly. The service's retryable false also stands for a 503.
    EXPECT_EQ(build_recovery_error(c.status, c.envelope, "录音恢复失败"), c.expected);
  }
}

}  // namespace
}  // namespace velmora::recordings
