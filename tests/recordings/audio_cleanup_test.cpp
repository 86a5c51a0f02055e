// Deleting the audio of deleted records and recordings, and the retention
// policy, on real files beside a real store.

#include "recordings/audio_cleanup.h"

#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "history_command_fixture.h"
#include "recording_files.h"
#include "store/store_accounts.h"
#include "store/store_settings.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using recordings_test::uuid;

// A well-formed account key that differs from guest, so refusals below come from the ownership of
// a file and not from a malformed key.
constexpr const char* kOtherKey = "account-0123456789abcdef0123456789abcdef";

// Members are built in the order they are declared, and store_file takes its path from folder, so
// folder must stay first. Each test gets its own directory and its own log capture.
class AudioCleanup : public ::testing::Test {
 protected:
  core_test::TempDir folder;
  fs::path store_file = folder.path() / "velmora-settings-v2.json";
  core_test::LogCapture log;
};

// Deletes for guest a list that mixes files that can go with ones that cannot. The call reports
// nothing back, so the test looks at the files and at the log.
TEST_F(AudioCleanup, HistoryAudioGoesSilentlyAndWhatCannotGoIsLoggedAndLeft) {
  const std::string removed = recordings_test::write_history_audio(store_file, "guest", uuid(1));
  // This name is valid but its file is never written. A file that is already absent counts as
  // deleted and must not be logged.
  const std::string gone_before = "guest/" + uuid(2) + ".flac";
  const std::string stuck = recordings_test::write_history_audio(store_file, "guest", uuid(3));
  recordings_test::make_unremovable(recordings_test::history_audio_path(store_file, "guest", uuid(3)));
  const std::string other = recordings_test::write_history_audio(store_file, kOtherKey, uuid(4));
  const std::string last = recordings_test::write_history_audio(store_file, "guest", uuid(5));

  // The deletable file comes last on purpose: it goes only if the failures before it do not end
  // the loop.
  delete_history_audio_file(store_file, "guest", {removed, gone_before, stuck, other, "guest/notes.txt", last});

  EXPECT_FALSE(fs::exists(recordings_test::history_audio_path(store_file, "guest", uuid(1))));
  EXPECT_TRUE(fs::exists(recordings_test::history_audio_path(store_file, "guest", uuid(3))));
  EXPECT_TRUE(fs::exists(recordings_test::history_audio_path(store_file, kOtherKey, uuid(4))));
  EXPECT_FALSE(fs::exists(recordings_test::history_audio_path(store_file, "guest", uuid(5))));
  // The three are the file that cannot be removed, the other account's file and the name that is
  // not a recording.
  EXPECT_EQ(log.count("[local-audio] history deletion pending file="), 3);
  EXPECT_EQ(log.count("file=" + gone_before), 0);
  EXPECT_EQ(log.count("file=" + stuck + " error="), 1);
  EXPECT_EQ(log.count("file=" + other + " error=无效的历史录音文件名"), 1);
  EXPECT_EQ(log.count("file=guest/notes.txt error=无效的历史录音格式"), 1);
}

TEST_F(AudioCleanup, RecordingsOfTheAccountGoAndAnotherAccountsStays) {
  const std::string mine = uuid(1);
  const std::string theirs = uuid(2);
  const std::string damaged = uuid(3);
  // The same id as lower in capitals. The files are written under the lower-case id and the
  // deletion is asked for with this one, so ids must be brought to one case before the paths are
  // built.
  const std::string upper = "0000000A-0000-4000-8000-0000000000CD";
  const std::string lower = "0000000a-0000-4000-8000-0000000000cd";
  auto mine_paths = recordings_test::write_recovery_recording(store_file, "guest", mine, "guest");
  // This recording lies in guest's folder, but its metadata names the other account. The metadata
  // decides, so it must survive a deletion for guest.
  auto theirs_paths = recordings_test::write_recovery_recording(store_file, "guest", theirs, kOtherKey);
  auto damaged_paths = recordings_test::write_recovery_recording(store_file, "guest", damaged, kOtherKey);
  // Cuts the metadata off in the middle, so the owner can no longer be read. Such a recording is
  // deleted with the folder's account, unlike the readable one above.
  recordings_test::write_file(damaged_paths.metadata, "{\"accountKey\":");
  auto upper_paths = recordings_test::write_recovery_recording(store_file, "guest", lower, "guest");
  register_local_recording(store_file, mine, {"guest", true, false});
  register_local_recording(store_file, theirs, {kOtherKey, true, false});

  // The last two entries, a text that is not an id and an id without files, are passed over
  // without a log line.
  delete_local_recording(store_file, "guest", {mine, theirs, damaged, upper, "not-an-id", uuid(9)});

  for (const auto* gone : {&mine_paths, &damaged_paths, &upper_paths}) {
    EXPECT_FALSE(fs::exists(gone->pcm)) << gone->pcm;
    EXPECT_FALSE(fs::exists(gone->metadata)) << gone->metadata;
  }
  EXPECT_TRUE(fs::exists(theirs_paths.pcm));
  EXPECT_TRUE(fs::exists(theirs_paths.metadata));
  // The last argument is the key returned when nothing is registered. Getting x back shows that
  // the registration of the deleted recording went with its files, while the kept recording still
  // answers with its own account.
  EXPECT_EQ(lookup_local_recording_registration(store_file, mine, "x").account_key, "x");
  EXPECT_EQ(lookup_local_recording_registration(store_file, theirs, "x").account_key, kOtherKey);
  EXPECT_EQ(log.count("[local-audio]"), 0);
  // Removes the registration that the deletion rightly left in place, so that this test leaves
  // none behind.
  forget_local_recording_registration(store_file, theirs);
}

// The two files of a recording are deleted independently: a sound file that is stuck does not keep
// its metadata, nor the next recording, from going. The failure gives one log line for the
// recording.
TEST_F(AudioCleanup, ARecordingFileThatCannotGoIsLoggedAndTheOtherStillGoes) {
  const std::string id = uuid(1);
  auto paths = recordings_test::write_recovery_recording(store_file, "guest", id, "guest");
  recordings_test::make_unremovable(paths.pcm);
  const std::string next = uuid(2);
  auto next_paths = recordings_test::write_recovery_recording(store_file, "guest", next, "guest");

  delete_local_recording(store_file, "guest", {id, next});

  EXPECT_TRUE(fs::exists(paths.pcm));
  EXPECT_FALSE(fs::exists(paths.metadata));
  EXPECT_FALSE(fs::exists(next_paths.pcm));
  EXPECT_EQ(log.count("[local-audio] recording deletion pending utteranceId=" + id + " error="), 1);
  EXPECT_EQ(log.count("recording deletion pending"), 1);
}

// The retention on an application whose store keeps its history in the
// database or in the store file; the clock of the test store stands at
// 2023-11-14T22:13:20Z.
class Retention : public ::testing::TestWithParam<history_commands_test::HistoryStorage> {
 protected:
  history_commands_test::HistoryCommandApp app{GetParam()};
  fs::path store_file;
  std::string key;

  // Signing in must come first, because the storage key read from the store belongs to the account
  // that is current at that moment.
  void SetUp() override {
    app.sign_in("u1");
    app.with_store([&](store::LocalStore& local) {
      store_file = local.path;
      key = store::audio_storage_key(local);
    });
  }

  // A record with its audio file and recovery recording.
  void add_record(int n, const std::string& created_at) {
    auto item = history_commands_test::HistoryCommandApp::item("h" + std::to_string(n), created_at, "text");
    // The audio file uses uuid(n) and the recovery recording uuid(100 + n), so record 1 owns ids 1
    // and 101. The record is added after its files are written.
    item.utterance_id = uuid(100 + n);
    item.audio = records::HistoryAudio{recordings_test::write_history_audio(store_file, key, uuid(n)),
                                     "flac",
                                     1000,
                                     4,
                                     32000,
                                     "00",
                                     created_at,
                                     false};
    recordings_test::write_recovery_recording(store_file, key, uuid(100 + n), key);
    app.add_item(item);
  }
  // True needs both the audio and the recovery metadata. False says no more than that at least one
  // of them is gone.
  bool files_of(int n) {
    return fs::exists(recordings_test::history_audio_path(store_file, key, uuid(n))) &&
           fs::exists(store_file.parent_path() / "audio" / "recovery" / key / (uuid(100 + n) + ".json"));
  }
  bool record(int n) {
    bool found = false;
    app.with_store([&](store::LocalStore& local) {
      found = store::find_history_item(local, "h" + std::to_string(n)).value().has_value();
    });
    return found;
  }
  void set_policy(bool keep, std::optional<std::uint16_t> days) {
    app.with_store([&](store::LocalStore& local) {
      ASSERT_TRUE(store::update_history_retention(local, keep, days, local.data.login).has_value());
    });
  }
  // Counts what the main window has received since the application was built. Nothing resets it,
  // so a later check includes earlier events.
  int history_events() {
    int count = 0;
    for (const auto& event : app.core.shell.emitted_to("main")) count += event.event == "history:changed" ? 1 : 0;
    return count;
  }
};

TEST_P(Retention, DeletesOldRecordsWithTheirFilesAndTellsTheWindows) {
  add_record(1, "2023-11-01T00:00:00Z");
  add_record(2, "2023-11-14T00:00:00Z");
  // With the clock at 2023-11-14T22:13:20Z, seven days reach back to 2023-11-07T22:13:20Z. The
  // record of 1 November is older and goes, and the one of 14 November stays.
  set_policy(true, 7);

  auto applied = apply_history_retention(app.core.app, key);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;

  EXPECT_FALSE(record(1));
  EXPECT_FALSE(files_of(1));
  // files_of is already false when either file is missing, so the audio is checked by itself here.
  EXPECT_FALSE(fs::exists(recordings_test::history_audio_path(store_file, key, uuid(1))));
  EXPECT_TRUE(record(2));
  EXPECT_TRUE(files_of(2));
  EXPECT_EQ(history_events(), 1);
}

// The cases share one record, which each of them must leave alone. In the first and third the
// limit of one day would remove it, so the keep flag and the foreign key are what prevent that. In
// the last, 30 days reach back to 15 October, before the record was made. That case passes no
// expected key, so the age alone decides.
TEST_P(Retention, DeletesNothingAndStaysQuietUnlessALimitHoldsForTheCurrentAccount) {
  add_record(1, "2023-11-01T00:00:00Z");  // 13 days old
  struct Case {
    const char* name;
    bool keep;
    std::optional<std::uint16_t> days;
    std::optional<std::string> expected_key;  // "current" stands for the account's key
  } cases[] = {
      {"history not kept", false, 1, "current"},
      {"no limit", true, std::nullopt, "current"},
      {"another account's key", true, 1, kOtherKey},
      {"nothing old enough", true, 30, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(c.keep, c.days);
    // The account's key is known only after SetUp has run, so the table holds the word current and
    // it is replaced here.
    const auto expected = c.expected_key == "current" ? std::optional<std::string>(key) : c.expected_key;
    ASSERT_TRUE(apply_history_retention(app.core.app, expected).has_value());
    EXPECT_EQ(history_events(), 0);
    EXPECT_TRUE(record(1));
    EXPECT_TRUE(files_of(1));
  }
}

// Runs each Retention test once per storage, so both must behave alike. The last argument makes
// the test names end in Database or InFile instead of a number.
INSTANTIATE_TEST_SUITE_P(Storage, Retention,
                         ::testing::Values(history_commands_test::HistoryStorage::database,
                                           history_commands_test::HistoryStorage::in_file),
                         [](const auto& info) {
                           return info.param == history_commands_test::HistoryStorage::database ? "Database" : "InFile";
                         });

}  // namespace
}  // namespace velmora::recordings
