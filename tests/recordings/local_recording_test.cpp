// A recording's life on real files: begin, append, update, discard and the
// questions other parts ask, with sparse files at the size bounds and failed
// writes injected through the seams.

#include "recordings/local_recording.h"

#include "recordings/audio_cleanup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>

#include "common/base64.h"
#include "tests/support/core_test_support.h"
#include "recording_files.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using recordings_test::uuid;

// The key of a second account. It serves both as a folder name under "recovery" and as the owner
// named in a recording's metadata.
constexpr const char* kOtherKey = "account-0123456789abcdef0123456789abcdef";

// A chunk as the page sends it: Base64 of `bytes` bytes of value 1, which can be told from the
// zero bytes that `resize_file` adds.
std::string pcm(std::size_t bytes) { return base64::encode(std::string(bytes, '\x01')); }

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Most tests begin a recording, set its file size or stored state directly, and then check the
// answer against the two files on disk. Registrations live outside the fixture, so the ids begun
// are remembered and forgotten again after each test.
class LocalRecording : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& id : begun_) forget_local_recording_registration(scope.store_file, id);
  }

  core_test::TempDir folder;
  // Built from `folder`, which therefore has to be declared first. The last member says whether
  // history keeps audio.
  RecordingScope scope{folder.path() / "velmora-settings-v2.json", "guest", true};
  std::vector<std::string> begun_;

  fs::path recovery_folder(const std::string& key = "guest") const {
    return folder.path() / "audio" / "recovery" / key;
  }
  // A recording is a pair of files in its account's folder, named after the id in lower case: the
  // samples and the metadata.
  fs::path pcm_path(const std::string& id, const std::string& key = "guest") const {
    return recovery_folder(key) / (id + ".pcm.part");
  }
  fs::path metadata_path(const std::string& id, const std::string& key = "guest") const {
    return recovery_folder(key) / (id + ".json");
  }
  // On a failed load the test is marked failed and goes on with default metadata, so later
  // expectations may fail as a consequence.
  RecoveryMetadata metadata(const std::string& id, const std::string& key = "guest") const {
    auto loaded = load_recovery_metadata(metadata_path(id, key));
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded.has_value() ? loaded.value() : RecoveryMetadata{};
  }

  // Begins `id` under the scope's account, or fails the test.
  void begin(const std::string& id, bool skip_history = false, const RecordingScope* under = nullptr) {
    auto begun = create_local_recording_task(under ? *under : scope, {id, "trace", "POLISH", skip_history});
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    begun_.push_back(id);
  }
  // Sets the stored state (as the page's update does) without other changes.
  void set_state(const std::string& id, const std::string& state, const std::string& key = "guest") {
    RecoveryMetadata stored = metadata(id, key);
    stored.state = state;
    ASSERT_TRUE(write_recovery_metadata(metadata_path(id, key), stored).has_value());
  }
  // Success is turned into a text that matches no expected message, so a call that should have
  // failed shows up as a plain difference.
  std::string error_of(const Result<LocalRecordingStatus>& result) {
    return result.has_value() ? "(succeeded)" : result.error().message;
  }
};

// --- begin -------------------------------------------------------------------

TEST_F(LocalRecording, Begin_WritesAnEmptyRecordingAndItsMetadataInTheCanonicalName) {
  const std::string upper = "0000000A-0000-4000-8000-0000000000CD";
  const std::string lower = "0000000a-0000-4000-8000-0000000000cd";
  auto status = create_local_recording_task(scope, {upper, std::string(200, 't'), "TRANSLATE", false});
  ASSERT_TRUE(status.has_value()) << status.error().message;
  begun_.push_back(lower);

  EXPECT_EQ(status.value(), (LocalRecordingStatus{lower, 0, 0, "RECORDING"}));
  EXPECT_EQ(fs::file_size(pcm_path(lower)), 0u);
  const RecoveryMetadata stored = metadata(lower);
  EXPECT_EQ(stored.utterance_id, lower);
  EXPECT_EQ(stored.trace_id, std::string(128, 't'));
  EXPECT_EQ(stored.operation, "TRANSLATE");
  EXPECT_EQ(stored.state, "RECORDING");
  EXPECT_EQ(stored.created_at, stored.updated_at);
  EXPECT_TRUE(canonical_uuid_id(stored.recovery_idempotency_key, "k").has_value());
  EXPECT_EQ(stored.recovery_idempotency_key, canonical_uuid_id(stored.recovery_idempotency_key, "k").value());
  // Index 14 is the version digit of a hyphenated UUID, after 8 digits, a hyphen, 4 digits and
  // another hyphen. A 4 marks a random one.
  EXPECT_EQ(stored.recovery_idempotency_key[14], '4');
  // The file as written: compact, every member, absent texts as null.
  const auto written = nlohmann::ordered_json::parse(read_text(metadata_path(lower)));
  EXPECT_EQ(written.size(), 17u);
  EXPECT_TRUE(written["sessionId"].is_null());
  EXPECT_TRUE(written["completePcmSha256"].is_null());
  EXPECT_EQ(read_text(metadata_path(lower)).find_first_of(" \n"), std::string::npos);
  // The registration is found with the id as the page sent it.
  EXPECT_EQ(lookup_local_recording_registration(scope.store_file, upper, "x").account_key, "guest");
}

// The limit counts characters, not bytes. Each of these takes 3 bytes in UTF-8, so 129 of them are
// 387 bytes and 384 remain. A limit of 128 bytes would stop inside the 43rd character.
TEST_F(LocalRecording, Begin_KeepsATraceIdOf128ChineseCharactersWhole) {
  std::string chinese;
  for (int i = 0; i < 129; ++i) chinese += "语";
  begin(uuid(1));
  ASSERT_TRUE(create_local_recording_task(scope, {uuid(2), chinese, "POLISH", false}).has_value());
  begun_.push_back(uuid(2));
  EXPECT_EQ(metadata(uuid(2)).trace_id, chinese.substr(0, 128 * 3));
}

// The operation must match in case, and only the hyphenated form of an id is taken, without
// braces, prefix or spaces. The missing "audio" folder shows that the checks come before any
// writing.
TEST_F(LocalRecording, Begin_RefusesBadInputBeforeAnyFolderIsMade) {
  struct Case {
    const char* name;
    std::string id;
    std::string operation;
    std::string message;
  } cases[] = {
      {"lower-case operation", uuid(1), "polish", "不支持的录音操作类型"},
      {"braced id", "{" + uuid(1) + "}", "POLISH", "utteranceId 无效"},
      {"URN id", "urn:uuid:" + uuid(1), "POLISH", "utteranceId 无效"},
      {"32-digit id", "0000000a000040008000000000000001", "POLISH", "utteranceId 无效"},
      {"space-padded id", " " + uuid(1), "POLISH", "utteranceId 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = create_local_recording_task(scope, {c.id, "t", c.operation, false});
    EXPECT_EQ(error_of(refused), c.message);
    EXPECT_FALSE(fs::exists(folder.path() / "audio"));
  }
}

TEST_F(LocalRecording, Begin_RefusesARecordingWhoseFilesAreStillThere) {
  begin(uuid(1));
  EXPECT_EQ(error_of(create_local_recording_task(scope, {uuid(1), "t", "POLISH", false})), "本地录音任务已存在");
  begin(uuid(2));
  // With the samples gone the metadata alone still blocks the id, so one file of the pair is
  // enough for a refusal.
  fs::remove(pcm_path(uuid(2)));
  EXPECT_EQ(error_of(create_local_recording_task(scope, {uuid(2), "t", "POLISH", false})), "本地录音任务已存在");
}

// Moving the metadata into place is made to fail. Neither the samples file nor a temporary one
// stays, and the id is not registered, so it can be begun again.
TEST_F(LocalRecording, Begin_ThatCannotWriteItsMetadataLeavesNothing) {
  RecordingSeams seams;
  seams.metadata.move = [](const fs::path&, const fs::path&) -> Result<void> {
    Error error = make_error(ErrorCode::io_failed, "moved nowhere");
    return error;
  };
  auto refused = create_local_recording_task(scope, {uuid(1), "t", "POLISH", false}, seams);
  EXPECT_EQ(error_of(refused), "moved nowhere");
  EXPECT_TRUE(fs::is_empty(recovery_folder()));
  EXPECT_EQ(lookup_local_recording_registration(scope.store_file, uuid(1), "x").account_key, "x");
}

// --- append ------------------------------------------------------------------

TEST_F(LocalRecording, Append_RefusesChunksThatAreNotWholeSamplesOfStrictBase64) {
  begin(uuid(1));
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"missing padding", "AAE", "录音分片格式无效"},
      {"line break", "AAEC\nAAEC", "录音分片格式无效"},
      {"URL-safe alphabet", "AA-_", "录音分片格式无效"},
      {"one byte", "AQ==", "录音分片为空或不是有效 PCM16"},
      {"nothing", "", "录音分片为空或不是有效 PCM16"},
      {"one character too long, not even Base64", std::string(524'289, '*'), "本地录音分片过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(append_recording_chunk(scope, uuid(1), c.text)), c.message);
  }
  EXPECT_EQ(fs::file_size(pcm_path(uuid(1))), 0u);

  // The largest chunk allowed: 393,216 bytes in groups of 3 become 4 characters each, which gives
  // 524,288 without padding.
  const std::string largest = pcm(393'216);
  ASSERT_EQ(largest.size(), 524'288u);
  auto taken = append_recording_chunk(scope, uuid(1), largest);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_EQ(taken.value().captured_pcm_bytes, 393'216u);
}

// 1280 + 30 = 1310 bytes, and 1310 / 32 rounds down to 40 ms. The sum comes from the file's
// length; the byte count in the metadata is only brought up to date by an update.
TEST_F(LocalRecording, Append_CountsFromTheFileWhileTheMetadataStaysAtZero) {
  begin(uuid(1));
  ASSERT_TRUE(append_recording_chunk(scope, uuid(1), pcm(1280)).has_value());
  auto second = append_recording_chunk(scope, uuid(1), pcm(30));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second.value(), (LocalRecordingStatus{uuid(1), 1310, 40, "RECORDING"}));
  EXPECT_EQ(metadata(uuid(1)).captured_pcm_bytes, 0u);
}

// One sample below the limit is still room for two bytes, and 19,199,998 + 2 reaches exactly
// 600,000 ms. The next sample is refused and the file does not grow.
TEST_F(LocalRecording, Append_StopsAtTenMinutesExactly) {
  begin(uuid(1));
  fs::resize_file(pcm_path(uuid(1)), 19'199'998);
  auto last = append_recording_chunk(scope, uuid(1), pcm(2));
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last.value().duration_ms, 600'000u);
  EXPECT_EQ(error_of(append_recording_chunk(scope, uuid(1), pcm(2))), "录音已达到 10 分钟上限");
  EXPECT_EQ(fs::file_size(pcm_path(uuid(1))), 19'200'000u);
}

// Besides "RECORDING" itself, two states still take audio. States are compared exactly, so
// "recording" in lower case does not count.
TEST_F(LocalRecording, Append_IsTakenOnlyInTheRecordingStates) {
  const std::pair<std::string, bool> states[] = {{"LOCAL_RECORDING_ONLY", true},
                                                 {"RECONNECTING", true},
                                                 {"RECOVERY_PENDING", false},
                                                 {"NEED_USER_ACTION", false},
                                                 {"recording", false}};
  int n = 1;
  for (const auto& [state, taken] : states) {
    SCOPED_TRACE(state);
    begin(uuid(n));
    set_state(uuid(n), state);
    auto appended = append_recording_chunk(scope, uuid(n), pcm(2));
    if (taken) {
      EXPECT_TRUE(appended.has_value());
    } else {
      EXPECT_EQ(error_of(appended), "当前录音任务不接受新的音频");
    }
    ++n;
  }
}

// While a recording is registered, its files are found through the account that began it, even
// when the call comes under another one. This lets a recording go on across an account switch.
TEST_F(LocalRecording, Append_FollowsTheRecordingIntoTheAccountThatBeganIt) {
  begin(uuid(1));
  const RecordingScope other{scope.store_file, kOtherKey, true};
  ASSERT_TRUE(append_recording_chunk(other, uuid(1), pcm(4)).has_value());
  EXPECT_EQ(fs::file_size(pcm_path(uuid(1))), 4u);

  // After a restart nothing is registered: the other account's folder is
  // looked in, and only that folder is made.
  forget_local_recording_registration(scope.store_file, uuid(1));
  EXPECT_EQ(error_of(append_recording_chunk(other, uuid(1), pcm(4))), "本地录音任务不存在");
  EXPECT_TRUE(fs::is_directory(recovery_folder(kOtherKey)));
  EXPECT_EQ(error_of(append_recording_chunk(scope, uuid(7), pcm(4))), "本地录音任务不存在");
}

TEST_F(LocalRecording, Append_RefusesARecordingWhoseMetadataNamesAnotherAccount) {
  // The files lie in the guest folder, but the metadata names another owner. The folder alone does
  // not decide: the owner in the metadata has to agree.
  recordings_test::write_recovery_recording(scope.store_file, "guest", uuid(1), kOtherKey);
  EXPECT_EQ(error_of(append_recording_chunk(scope, uuid(1), pcm(2))), "录音不属于当前账号");
}

TEST_F(LocalRecording, Append_ThatFailsPartWayLeavesTheFileAsItWas) {
  begin(uuid(1));
  ASSERT_TRUE(append_recording_chunk(scope, uuid(1), pcm(6)).has_value());
  RecordingSeams seams;
  // Only 3 of the 4 bytes are written before the error, so the file briefly has 9 bytes. It has to
  // be cut back to 6, or the odd byte would shift every later sample by half.
  seams.append_chunk = [](int fd, std::string_view chunk) -> Result<void> {
    EXPECT_EQ(::write(fd, chunk.data(), 3), 3);  // an odd part of the chunk reaches the file
    return make_error(ErrorCode::io_failed, "No space left on device (os error 28)");
  };
  EXPECT_EQ(error_of(append_recording_chunk(scope, uuid(1), base64::encode("\x11\x22\x33\x44"), seams)),
            "No space left on device (os error 28)");
  EXPECT_EQ(fs::file_size(pcm_path(uuid(1))), 6u);
  ASSERT_TRUE(append_recording_chunk(scope, uuid(1), base64::encode("\x55\x66")).has_value());
  // The next chunk starts right after the first 6 bytes, with nothing of the failed one between
  // them.
  EXPECT_EQ(read_text(pcm_path(uuid(1))), std::string(6, '\x01') + "\x55\x66");
}

// --- update ------------------------------------------------------------------

TEST_F(LocalRecording, Update_RefreshesTheSizeAndMergesTheProgress) {
  begin(uuid(1));
  fs::resize_file(pcm_path(uuid(1)), 1310);
  // The members are the id, session, request hash, last accepted sequence, the flags for end sent
  // and terminal received, and the state. An absent optional leaves the stored value as it is.
  UpdateLocalRecordingInput first{uuid(1), uuid(2), "hash", 10, true, std::nullopt, "WAITING_RESULT"};
  auto status = update_local_recording_state(scope, first);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status.value(), (LocalRecordingStatus{uuid(1), 1310, 40, "WAITING_RESULT"}));

  // Smaller sequences, blank texts and absent members keep what is stored;
  // a false flag is stored as false; a state with a leading space is stored
  // as sent.
  UpdateLocalRecordingInput second{uuid(1), "  ", "\u3000", 7, false, true, std::nullopt};
  ASSERT_TRUE(update_local_recording_state(scope, second).has_value());
  RecoveryMetadata stored = metadata(uuid(1));
  EXPECT_EQ(stored.session_id, uuid(2));
  EXPECT_EQ(stored.request_hash, "hash");
  EXPECT_EQ(stored.last_accepted_audio_sequence, 10u);
  EXPECT_FALSE(stored.end_sent);
  EXPECT_TRUE(stored.terminal_received);
  EXPECT_EQ(stored.state, "WAITING_RESULT");
  EXPECT_EQ(stored.captured_pcm_bytes, 1310u);

  ASSERT_TRUE(update_local_recording_state(scope, {uuid(1), {}, {}, {}, {}, {}, " RECOVERY_PENDING"}).has_value());
  EXPECT_EQ(metadata(uuid(1)).state, " RECOVERY_PENDING");
  // Session, owner and size would all do here. The leading space alone makes the state a different
  // one, so the recording does not count as recoverable.
  EXPECT_FALSE(is_recording_recoverable_for_session(scope.store_file, "guest", uuid(1), uuid(2)));
}

// An empty file and one of exactly ten minutes pass; one sample more or an odd length is refused.
// Unlike the archive, an update accepts a recording with no sound yet.
TEST_F(LocalRecording, Update_RefusesAFileOfHalfSamplesOrOverTenMinutes) {
  const std::pair<std::uintmax_t, bool> sizes[] = {{0, true}, {19'200'000, true}, {19'200'002, false}, {3, false}};
  int n = 1;
  for (const auto& [size, taken] : sizes) {
    SCOPED_TRACE(size);
    begin(uuid(n));
    fs::resize_file(pcm_path(uuid(n)), size);
    const std::string before = read_text(metadata_path(uuid(n)));
    auto updated = update_local_recording_state(scope, {uuid(n), uuid(50), {}, {}, {}, {}, {}});
    if (taken) {
      ASSERT_TRUE(updated.has_value()) << updated.error().message;
      EXPECT_EQ(updated.value().captured_pcm_bytes, size);
    } else {
      EXPECT_EQ(error_of(updated), "本地录音文件损坏或超过 10 分钟限制");
      // The refused update carried a new session id. The unchanged bytes show that the size is
      // checked before anything is merged into the file.
      EXPECT_EQ(read_text(metadata_path(uuid(n))), before);
    }
    ++n;
  }
  fs::remove(pcm_path(uuid(1)));
  EXPECT_EQ(error_of(update_local_recording_state(scope, {uuid(1), {}, {}, {}, {}, {}, {}})), "本地录音文件不存在");
}

TEST_F(LocalRecording, Update_ThatCannotWriteKeepsTheOldMetadataAndTheRegistration) {
  begin(uuid(1));
  fs::resize_file(pcm_path(uuid(1)), 2);
  const std::string before = read_text(metadata_path(uuid(1)));
  // The failing move leaves the old metadata in place. "NEED_USER_ACTION" can delete or release a
  // recording, but that must not happen when the new state could not be saved.
  RecordingSeams seams;
  seams.metadata.move = [](const fs::path&, const fs::path&) -> Result<void> {
    return make_error(ErrorCode::io_failed, "Permission denied (os error 13)");
  };
  auto refused = update_local_recording_state(scope, {uuid(1), {}, {}, {}, {}, {}, "NEED_USER_ACTION"}, seams);
  EXPECT_EQ(error_of(refused), "Permission denied (os error 13)");
  EXPECT_EQ(read_text(metadata_path(uuid(1))), before);
  // Exactly two entries, the samples and the metadata, so no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(recovery_folder()), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::exists(pcm_path(uuid(1))));
}

// Entering "NEED_USER_ACTION" keeps the pair only if three things hold: history keeps audio now,
// the recording was not begun with history skipped, and there is some sound in it.
TEST_F(LocalRecording, NeedUserAction_KeepsTheFilesOnlyWhereHistoryKeepsAudio) {
  struct Case {
    const char* name;
    bool keep_history;
    bool skip_history;
    std::uintmax_t size;
    bool kept;
  } cases[] = {
      {"history kept", true, false, 64, true},
      {"history off", false, false, 64, false},
      {"skipped at begin", true, true, 64, false},
      {"nothing recorded", true, false, 0, false},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(uuid(n), c.skip_history);
    fs::resize_file(pcm_path(uuid(n)), c.size);
    RecordingScope now = scope;
    now.keep_history = c.keep_history;
    auto status = update_local_recording_state(now, {uuid(n), uuid(50), {}, {}, {}, {}, "NEED_USER_ACTION"});
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status.value().state, "NEED_USER_ACTION");
    EXPECT_EQ(fs::exists(pcm_path(uuid(n))), c.kept);
    EXPECT_EQ(fs::exists(metadata_path(uuid(n))), c.kept);
    // The registration goes in each of the cases, whether the files were kept or deleted.
    EXPECT_EQ(lookup_local_recording_registration(scope.store_file, uuid(n), "x").account_key, "x");
    ++n;
  }
  // A kept recording lost its registration: a later update with history
  // switched off deletes it.
  RecordingScope off = scope;
  off.keep_history = false;
  // The input names no state, so the stored "NEED_USER_ACTION" still stands while the scope now
  // says that history keeps no audio.
  ASSERT_TRUE(update_local_recording_state(off, {uuid(1), {}, {}, {}, {}, {}, {}}).has_value());
  EXPECT_FALSE(fs::exists(pcm_path(uuid(1))));
}

// The calling account keeps no history, but the recording was begun by the guest, who does. The
// caller's setting must not delete another account's recording.
TEST_F(LocalRecording, Update_OfARecordingOfAnotherAccountKeepsTheChoiceMadeAtBegin) {
  begin(uuid(1));
  fs::resize_file(pcm_path(uuid(1)), 64);
  const RecordingScope other{scope.store_file, kOtherKey, false};
  ASSERT_TRUE(update_local_recording_state(other, {uuid(1), uuid(50), {}, {}, {}, {}, "NEED_USER_ACTION"}).has_value());
  EXPECT_TRUE(fs::exists(pcm_path(uuid(1))));
}

// --- discard -----------------------------------------------------------------

TEST_F(LocalRecording, Discard_RemovesBothFilesAndIsQuietWhenNothingIsThere) {
  begin(uuid(1));
  ASSERT_TRUE(discard_local_recording_task(scope, uuid(1)).has_value());
  EXPECT_FALSE(fs::exists(pcm_path(uuid(1))));
  EXPECT_FALSE(fs::exists(metadata_path(uuid(1))));
  EXPECT_TRUE(discard_local_recording_task(scope, uuid(2)).has_value());
  EXPECT_FALSE(discard_local_recording_task(scope, "nope").has_value());
}

// Discard reads the metadata first and refuses when the owner differs or the text cannot be
// parsed. `delete_local_recording` removes the damaged recording all the same, so broken metadata
// cannot keep audio on disk for good.
TEST_F(LocalRecording, Discard_LeavesAForeignOrDamagedRecordingWhichDeletionStillRemoves) {
  auto foreign = recordings_test::write_recovery_recording(scope.store_file, "guest", uuid(1), kOtherKey);
  EXPECT_EQ(discard_local_recording_task(scope, uuid(1)).error().message, "录音不属于当前账号");
  auto damaged = recordings_test::write_recovery_recording(scope.store_file, "guest", uuid(2), "guest");
  recordings_test::write_file(damaged.metadata, "{");
  EXPECT_EQ(discard_local_recording_task(scope, uuid(2)).error().message, "本地录音任务元数据损坏");
  EXPECT_TRUE(fs::exists(foreign.pcm));
  EXPECT_TRUE(fs::exists(damaged.pcm));
  delete_local_recording(scope.store_file, "guest", {uuid(2)});
  EXPECT_FALSE(fs::exists(damaged.pcm));
}

// --- questions ---------------------------------------------------------------

TEST_F(LocalRecording, Questions_AnswerFromTheMetadataAndTheFileAndNeverFail) {
  const std::string session = uuid(50);
  const std::string upper_session = "0000000A-0000-4000-8000-000000000050";
  struct Case {
    const char* name;
    std::string state;
    std::optional<std::string> session_id;
    std::uintmax_t size;
    bool link = false;
    bool has_recoverable;
    bool for_session;  // asked with `session`
    std::optional<std::string> session_found;
  } cases[] = {
      {"pending", "RECOVERY_PENDING", session, 64, false, true, true, session},
      {"still recording", "RECORDING", session, 64, false, true, false, std::nullopt},
      {"local only", "LOCAL_RECORDING_ONLY", session, 64, false, true, false, std::nullopt},
      {"empty file", "NEED_USER_ACTION", session, 0, false, false, false, std::nullopt},
      {"odd file", "RECOVERY_RETRY_WAIT", session, 63, false, false, false, std::nullopt},
      {"linked file", "RECOVERY_UPLOADING", session, 64, true, false, false, std::nullopt},
      {"no session", "RECOVERY_PENDING", std::nullopt, 64, false, true, false, std::nullopt},
      {"session not hyphenated", "RECOVERY_PENDING", "0000000a000040008000000000000050", 64, false, true, false,
       std::nullopt},
      {"session in upper case", "RECOVERY_TEXT_COMPLETED", upper_session, 64, false, true, false, upper_session},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = uuid(n++);
    auto paths = recordings_test::write_recovery_recording(scope.store_file, "guest", id, "guest");
    RecoveryMetadata stored = metadata(id);
    stored.state = c.state;
    stored.session_id = c.session_id;
    ASSERT_TRUE(write_recovery_metadata(paths.metadata, stored).has_value());
    fs::resize_file(paths.pcm, c.size);
    if (c.link) {
      // The samples move aside and a link takes their name. Its target is a valid 64-byte
      // recording, so only the link can be the reason for the answer no.
      fs::rename(paths.pcm, paths.pcm.string() + ".real");
      fs::create_symlink(paths.pcm.string() + ".real", paths.pcm);
    }
    EXPECT_EQ(has_recoverable_local_recording(scope.store_file, "guest", id), c.has_recoverable);
    EXPECT_EQ(is_recording_recoverable_for_session(scope.store_file, "guest", id, session), c.for_session);
    EXPECT_EQ(recoverable_recording_session_id(scope.store_file, "guest", id), c.session_found);
    // The same id under another account's key finds nothing, because the key selects the folder.
    EXPECT_FALSE(has_recoverable_local_recording(scope.store_file, kOtherKey, id));
  }
  // A malformed id and an unknown one both answer no, so callers have no error to handle.
  EXPECT_FALSE(has_recoverable_local_recording(scope.store_file, "guest", "nope"));
  EXPECT_FALSE(has_recoverable_local_recording(scope.store_file, "guest", uuid(99)));
}

}  // namespace
}  // namespace velmora::recordings
