// The deletion and retention commands through the command table: which
// records, audio files and recordings go, what each command answers, and
// which events the windows get, also when the account changes half-way.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "diagnostics/log_facility.h"
#include "history_command_fixture.h"
#include "recording_files.h"
#include "recordings/audio_cleanup.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::history_commands_test {
namespace {

namespace fs = std::filesystem;
using recordings_test::uuid;

// Holds the thread that writes the first log line holding `text` until the
// test has acted (or five seconds passed): the test then acts while a
// command is between its locked steps.
class LogPause {
 public:
  // Hooks into the log through `extra_output`, which runs on the thread that writes the line. The
  // hook uses this object's members, so the object has to stay until the destructor has removed
  // the facility.
  explicit LogPause(std::string text) : text_(std::move(text)) {
    diagnostics::LogFacilityOptions options;
    options.directory = folder_.path();
    options.to_stdout = false;
    options.extra_output = [this](std::string_view line) {
      // Lines without the text leave before the mutex is taken, so ordinary logging never waits
      // here.
      if (line.find(text_) == std::string_view::npos) return;
      std::unique_lock lock(mutex_);
      // Just the first match pauses. A second line with the same text, from this or another
      // thread, passes straight through, even while the first is still held.
      if (reached_) return;
      reached_ = true;
      // Wakes wait_reached(), which sleeps on the same condition variable for the other flag;
      // hence notify_all and a predicate on both sides.
      changed_.notify_all();
      // wait_for gives up the mutex while it sleeps, so wait_reached() and release() can take it
      // meanwhile. If release() came first, the predicate is already true and the thread goes on
      // at once.
      changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
    };
    (void)diagnostics::install_log_facility(options);
  }
  // The order matters: a writer still held in the hook is let go first, then the facility is
  // removed, and only after this body are the mutex, flags and folder the hook relies on
  // destroyed. A test that leaves early through an ASSERT therefore needs no release of its own.
  ~LogPause() {
    release();
    diagnostics::remove_log_facility();
  }
  // False means that no matching line came within five seconds. A line written before this call
  // counts too, because the flag is tested before the wait.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return reached_; });
  }
  // The release is lasting, so the destructor may repeat it after a test has already called it.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  core_test::TempDir folder_;
  std::string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and go only from false to true, so one LogPause gives one
  // pause.
  bool reached_ = false;
  bool released_ = false;
};

// Fixture that signs in as "u1" and builds records by number, so that a test can name a record and
// its files by the same n. Record 1 is "h1" with audio file uuid(1) and recovery recording
// uuid(101). The storage argument picks whether history lives in the database or in the store
// file; the helpers work with either.
class DeleteCommands : public ::testing::Test {
 protected:
  explicit DeleteCommands(HistoryStorage storage = HistoryStorage::database) : app(storage) {}

  HistoryCommandApp app;
  // The sign-in that expected_login() writes into the arguments. A later app.sign_in() does not
  // change it unless the test assigns the result, so it can go on naming the earlier account.
  records::LoginState login;

  void SetUp() override { login = app.sign_in("u1"); }

  fs::path store_file() { return app.store_file(); }
  // Belongs to the account signed in at the moment of the call. A test that changes accounts saves
  // the key first, to find the earlier account's files afterwards.
  std::string audio_key() { return app.audio_key(); }

  // Record "h<n>" of the current account with the audio file of `audio` and
  // the recovery recording of utterance n.
  void add_record(int n, const std::string& created_at = "2023-11-14T00:00:00Z", int audio = 0) {
    const std::string key = audio_key();
    auto item = HistoryCommandApp::item("h" + std::to_string(n), created_at, "text " + std::to_string(n));
    // The recording hangs on the utterance id, not on the audio id: add_record(2, date, 1) names
    // audio uuid(1) but still gets its own recording uuid(102).
    item.utterance_id = uuid(100 + n);
    const std::string file_id = uuid(audio == 0 ? n : audio);
    std::string file_name = key + "/" + file_id + ".flac";
    // A file that an earlier record brought along is left as it is; this record then only names
    // it, which is how two records come to share one audio file.
    if (!fs::exists(recordings_test::history_audio_path(store_file(), key, file_id))) {
      file_name = recordings_test::write_history_audio(store_file(), key, file_id);
    }
    item.audio = records::HistoryAudio{file_name, "flac", 1000, 4, 32000, "00", created_at, false};
    recordings_test::write_recovery_recording(store_file(), key, uuid(100 + n), key);
    app.add_item(item);
  }
  // The lookup result has two layers: an error, which fails the test, and an empty optional, which
  // means that there is no such record. The ASSERT leaves only the lambda, so after an error this
  // still returns false.
  bool has_record(int n) {
    bool found = false;
    app.with_store([&](store::LocalStore& local) {
      auto item = store::find_history_item(local, "h" + std::to_string(n));
      ASSERT_TRUE(item.has_value()) << item.error().message;
      found = item.value().has_value();
    });
    return found;
  }
  bool has_audio(int audio, const std::string& key) {
    return fs::exists(recordings_test::history_audio_path(store_file(), key, uuid(audio)));
  }
  // A recording is a pair of files, the sound data and its JSON description, and counts as present
  // only when both exist.
  bool has_recording(int n, const std::string& key) {
    const fs::path folder = store_file().parent_path() / "audio" / "recovery" / key;
    return fs::exists(folder / (uuid(100 + n) + ".pcm.part")) && fs::exists(folder / (uuid(100 + n) + ".json"));
  }
  // Record n, its audio file and its recording are all there (or all gone).
  void expect_kept(int n, bool kept, const std::string& key) {
    // The record is looked up in the store as it stands now, the files under the given key. Tests
    // that switched accounts therefore sign in as the first one again before they call this. The
    // audio checked is uuid(n), so it does not suit a record that shares another one's file.
    EXPECT_EQ(has_record(n), kept) << "record h" << n;
    EXPECT_EQ(has_audio(n, key), kept) << "audio of h" << n;
    EXPECT_EQ(has_recording(n, key), kept) << "recording of h" << n;
  }
  // The events the main window got, by name.
  std::vector<std::string> events() {
    // The list grows over the whole test in the order of sending, so a test with several cases
    // compares against a running count.
    std::vector<std::string> names;
    for (const auto& event : app.core.shell.emitted_to("main")) names.push_back(event.event);
    return names;
  }
  std::vector<std::string> payloads(const std::string& name) { return app.payloads(name); }
  // Renders the records held in the store file itself, as the expected text for answers and events
  // of the in-file fixtures.
  std::string in_file_list() {
    std::string list;
    app.with_store([&](store::LocalStore& local) { list = records::write_history_list_json(local.data.history); });
    return list;
  }
  std::string expected_login() { return HistoryCommandApp::login_json(login); }
  // The store file is written `good` more times, then its replacement fails.
  void fail_saves_after(int good) {
    app.with_store([good](store::LocalStore& local) {
      // The previous function is kept and called for the saves that should succeed, so those
      // really replace the file.
      auto rename = local.seams.replace_file;
      // The count is shared through a pointer because the lambda may be copied along with its
      // std::function; copies with counters of their own would lose track.
      auto saves = std::make_shared<int>(0);
      local.seams.replace_file = [rename, saves, good](const fs::path& from,
                                                       const fs::path& to) -> std::optional<store::ReplaceFailure> {
        // The count is raised before the comparison. With good = 1 the first save gives 1 <= 1 and
        // goes through, the second gives 2 and fails, as do those after it; with good = 0 the
        // first one fails already.
        if (++*saves <= good) return rename(from, to);
        return store::ReplaceFailure{5, "Access is denied. (os error 5)"};
      };
    });
  }
};

// Runs the same helpers with history in the store file. Here the answers list the real remaining
// records, and a deletion can be made to fail through the file's replacement.
class DeleteCommandsInFile : public DeleteCommands {
 protected:
  DeleteCommandsInFile() : DeleteCommands(HistoryStorage::in_file) {}
};

TEST_F(DeleteCommands, DeleteHistory_RemovesTheRecordWithItsFilesAndSendsTheStoreFilesList) {
  add_record(1);
  add_record(2);
  auto answer = app.call("delete_history", R"({"id":"h1","expectedLogin":)" + expected_login() + "}");
  ASSERT_TRUE(answer->ok) << answer->json;
  // With the database the store file keeps no records of its own.
  EXPECT_EQ(answer->json, "[]");
  EXPECT_EQ(payloads("history:changed"), std::vector<std::string>{"[]"});
  expect_kept(1, false, audio_key());
  expect_kept(2, true, audio_key());
}

// The id h1 stands twice in the list. The repeat must neither fail the batch nor touch h2, the one
// record not named.
TEST_F(DeleteCommandsInFile, DeleteHistoryBatch_AnswersWhatRemainsAndDeletesARepeatedIdOnce) {
  add_record(1);
  add_record(2);
  add_record(3);
  auto answer =
      app.call("delete_history_batch", R"({"ids":["h1","h3","h1"],"expectedLogin":)" + expected_login() + "}");
  ASSERT_TRUE(answer->ok) << answer->json;
  // Without this check the comparison with in_file_list() would also hold if both lists were
  // empty.
  EXPECT_NE(answer->json.find("\"id\":\"h2\""), std::string::npos) << answer->json;
  EXPECT_EQ(answer->json, in_file_list());
  EXPECT_EQ(payloads("history:changed"), std::vector<std::string>{answer->json});
  expect_kept(1, false, audio_key());
  expect_kept(2, true, audio_key());
  expect_kept(3, false, audio_key());
}

TEST_F(DeleteCommandsInFile, AFailedSave_TouchesNoFileAndSendsNothing) {
  add_record(1);
  // The count starts here, after the record is in place, so the deletion's own save is the first
  // to fail.
  fail_saves_after(0);
  auto answer = app.call("delete_history", R"({"id":"h1"})");
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("(os error 5)"), std::string::npos) << answer->json;
  // The files may go only once the shortened list is saved. Removed earlier, they would leave a
  // stored record naming audio that no longer exists.
  expect_kept(1, true, audio_key());
  EXPECT_TRUE(events().empty());
}

TEST_F(DeleteCommands, NothingToDelete_StillSendsHistoryChanged) {
  add_record(1);
  struct Case {
    const char* command;
    std::string args;
  } cases[] = {
      {"delete_history", R"({"id":"no-such-record","expectedLogin":)" + expected_login() + "}"},
      // An empty list is not "all".
      {"delete_history_batch", R"({"ids":[],"expectedLogin":)" + expected_login() + "}"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = app.call(c.command, c.args);
    ASSERT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(answer->json, "[]");
    // Each case must add exactly one event: the total is 1 after the first and 2 after the second.
    EXPECT_EQ(payloads("history:changed").size(), ++sent);
    expect_kept(1, true, audio_key());
  }
}

// For delete_history and clear_history a missing or null expectedLogin means that no account is
// compared; the command then acts on whoever is signed in. The batch command refuses the same
// arguments, as RefusedArguments_DeleteNothing shows.
TEST_F(DeleteCommands, WithoutAnAccountTest_DeletesOnlyTheCurrentAccountsRecords) {
  add_record(1);
  const std::string first_key = audio_key();
  login = app.sign_in("u2", "2026-02-02T00:00:00Z");
  const std::string second_key = audio_key();
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"delete_history", R"({"id":"h2"})"},
      {"delete_history", R"({"id":"h3","expectedLogin":null})"},
      {"clear_history", "{}"},
      {"clear_history", R"({"expectedLogin":null})"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The numbers have to fit the ids written in the table: the first case adds h2 and the second
    // h3, which their arguments name. The two clear cases add h4 and h5. Reordering the cases
    // would break this.
    add_record(++n);
    auto answer = app.call(c.command, c.args);
    ASSERT_TRUE(answer->ok) << answer->json;
    expect_kept(n, false, second_key);
  }
  // The first account's record, files and recording are untouched.
  app.sign_in("u1");
  expect_kept(1, true, first_key);
}

TEST_F(DeleteCommands, AnotherAccountsExpectedLogin_ChangesNothing) {
  add_record(1);
  // A copy that differs only in user id and account name, so the refusal comes from those and not
  // from a malformed login.
  records::LoginState other = login;
  other.user_id = "u9";
  other.account = "account-u9";
  const std::string other_login = HistoryCommandApp::login_json(other);
  struct Case {
    const char* command;
    std::string args;
  } cases[] = {
      {"delete_history", R"({"id":"h1","expectedLogin":)" + other_login + "}"},
      {"delete_history_batch", R"({"ids":["h1"],"expectedLogin":)" + other_login + "}"},
      {"clear_history", R"({"expectedLogin":)" + other_login + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = app.call(c.command, c.args);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, "\"ACCOUNT_SESSION_CHANGED\"");
  }
  expect_kept(1, true, audio_key());
  // A refused command sends no event at all, unlike an accepted one that finds nothing to delete.
  EXPECT_TRUE(events().empty());
}

// The batch command insists on an expectedLogin, while clear_history accepts null but not a login
// of the wrong shape, here a string for loggedIn. The rejection has to name the argument.
TEST_F(DeleteCommands, RefusedArguments_DeleteNothing) {
  add_record(1);
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"delete_history_batch", R"({"ids":["h1"]})"},
      {"delete_history_batch", R"({"ids":["h1"],"expectedLogin":null})"},
      {"clear_history", R"({"expectedLogin":{"loggedIn":"yes"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = app.call(c.command, c.args);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->json.find("expectedLogin"), std::string::npos) << answer->json;
  }
  expect_kept(1, true, audio_key());
  EXPECT_TRUE(events().empty());
}

TEST_F(DeleteCommands, AnAudioFileAnotherRecordNames_StaysUntilTheLastOneGoes) {
  add_record(1);
  // Record h2 names the audio of h1, uuid(1), and has a recording of its own.
  add_record(2, "2023-11-14T00:00:00Z", 1);
  auto first = app.call("delete_history", R"({"id":"h1"})");
  ASSERT_TRUE(first->ok) << first->json;
  EXPECT_TRUE(has_audio(1, audio_key()));
  // Recordings are not shared, so that of h1 goes with its record although the audio stays for h2.
  EXPECT_FALSE(has_recording(1, audio_key()));
  auto second = app.call("delete_history", R"({"id":"h2"})");
  ASSERT_TRUE(second->ok) << second->json;
  EXPECT_FALSE(has_audio(1, audio_key()));
}

// The same rule with the records in the store file, where the last user of the audio goes through
// clear_history instead of a single deletion.
TEST_F(DeleteCommandsInFile, AnAudioFileAnotherRecordNames_StaysUntilTheLastOneGoes) {
  add_record(1);
  add_record(2, "2023-11-14T00:00:00Z", 1);
  auto first = app.call("delete_history_batch", R"({"ids":["h1"],"expectedLogin":)" + expected_login() + "}");
  ASSERT_TRUE(first->ok) << first->json;
  EXPECT_TRUE(has_audio(1, audio_key()));
  auto second = app.call("clear_history", "{}");
  ASSERT_TRUE(second->ok) << second->json;
  EXPECT_EQ(second->json, "[]");
  EXPECT_FALSE(has_audio(1, audio_key()));
}

TEST_F(DeleteCommands, ASignInDuringTheFileRemoval_AnswersAnEmptyListWithoutEvent) {
  add_record(1);
  add_record(2);
  const std::string key = audio_key();
  // A file that cannot be removed makes the removal log, which pauses it.
  recordings_test::make_unremovable(recordings_test::history_audio_path(store_file(), key, uuid(1)));
  LogPause pause("history deletion pending");
  // Started with invoke, which returns before the command has settled, because this thread must
  // sign in while the command is held at the log line.
  auto answer = app.core.shell.invoke("main", "delete_history_batch",
                                      R"({"ids":["h1"],"expectedLogin":)" + expected_login() + "}");
  ASSERT_TRUE(pause.wait_reached());
  // The store lock is free while files are removed, or this would wait.
  app.sign_in("u2", "2026-02-02T00:00:00Z");
  pause.release();
  // The command can settle only after the release, so this wait has to follow it.
  ASSERT_TRUE(core_test::wait_until([&] { return app.core.shell.outcome(*answer).settled; }));
  const auto outcome = app.core.shell.outcome(*answer);
  ASSERT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(outcome.json, "[]");
  EXPECT_TRUE(events().empty());
  // The rows stay deleted, and the removal went on after the pause.
  app.sign_in("u1");
  // The three parts are not checked with expect_kept here: the audio file of h1 was made
  // unremovable, so only its record and recording can be gone.
  EXPECT_FALSE(has_record(1));
  EXPECT_FALSE(has_recording(1, key));
  expect_kept(2, true, key);
}

// --- set_history_retention ---------------------------------------------------
// The store's clock stands at 2023-11-14T22:13:20Z.

class RetentionCommand : public DeleteCommands {
 protected:
  explicit RetentionCommand(HistoryStorage storage = HistoryStorage::database) : DeleteCommands(storage) {}

  // Both values are pasted in as raw JSON, so "7", "true" and "null" arrive as a number, a boolean
  // and null, not as strings.
  std::shared_ptr<shell::CallRecord> set_retention(const std::string& keep, const std::string& days) {
    return app.call("set_history_retention", R"({"keepHistory":)" + keep + R"(,"historyRetentionDays":)" + days +
                                                 R"(,"expectedLogin":)" + expected_login() + "}");
  }
  // Returns a copy taken inside with_store, so the caller can compare it without holding the
  // store.
  records::DictationSettings settings() {
    records::DictationSettings current;
    app.with_store([&](store::LocalStore& local) { current = local.data.settings; });
    return current;
  }
};

// Seven days before the store's clock is 2023-11-07T22:13:20Z. Record h1 of 1 November is older
// and goes; h2 of 13 November is newer and stays.
TEST_F(RetentionCommand, SevenDays_DeletesOlderRecordsWithTheirFilesBeforeTheSettingsEvent) {
  add_record(1, "2023-11-01T00:00:00Z");
  add_record(2, "2023-11-13T00:00:00Z");
  auto answer = set_retention("true", "7");
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_NE(answer->json.find("\"historyRetentionDays\":7"), std::string::npos) << answer->json;
  EXPECT_EQ(settings().history_retention_days, 7);
  expect_kept(1, false, audio_key());
  expect_kept(2, true, audio_key());
  // Compared as a whole list, so the order counts as well: the windows hear of the shorter history
  // before they hear of the new setting.
  EXPECT_EQ(events(), (std::vector<std::string>{"history:changed", "settings:changed"}));
  EXPECT_EQ(payloads("settings:changed"), std::vector<std::string>{answer->json});
}

TEST_F(RetentionCommand, RefusedPolicies_ChangeNothing) {
  add_record(1, "2023-11-01T00:00:00Z");
  records::LoginState other = login;
  // Same user, other sign-in time: this alone makes it a different sign-in.
  other.logged_in_at = "2026-05-05T00:00:00Z";
  // The number cases fail at two points. 70000 and -1 do not fit the 16-bit unsigned day count (0
  // to 65535), and the rejection names the argument; 14 fits but is not an accepted period, and
  // gets the policy's own message.
  struct Case {
    const char* name;
    std::string args;
    const char* answer;  // contained in the rejection
  } cases[] = {
      {"14 days", R"({"keepHistory":true,"historyRetentionDays":14,"expectedLogin":)" + expected_login() + "}",
       "\"历史记录保存期限无效\""},
      {"70000 days", R"({"keepHistory":true,"historyRetentionDays":70000,"expectedLogin":)" + expected_login() + "}",
       "historyRetentionDays"},
      {"-1 days", R"({"keepHistory":true,"historyRetentionDays":-1,"expectedLogin":)" + expected_login() + "}",
       "historyRetentionDays"},
      {"another sign-in",
       R"({"keepHistory":true,"historyRetentionDays":7,"expectedLogin":)" + HistoryCommandApp::login_json(other) + "}",
       "\"保存期限设置失败，请重试\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = app.call("set_history_retention", c.args);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->json.find(c.answer), std::string::npos) << answer->json;
  }
  EXPECT_EQ(settings().history_retention_days, std::nullopt);
  EXPECT_TRUE(settings().keep_history);
  // Record h1 is old enough to go under a seven-day limit, so its survival shows that no refused
  // policy was applied even in part.
  expect_kept(1, true, audio_key());
  EXPECT_TRUE(events().empty());
}

// A day count deletes nothing while keepHistory is false: the 7 is stored, yet h1, almost 14 days
// old, stays.
TEST_F(RetentionCommand, PoliciesWithoutALimit_SaveAndDeleteNothing) {
  add_record(1, "2023-11-01T00:00:00Z");
  struct Case {
    const char* keep;
    const char* days;
    std::optional<std::uint16_t> stored_days;
  } cases[] = {
      {"false", "7", 7},
      {"true", "null", std::nullopt},
      // Already in force: nothing is written, yet the windows hear of it.
      {"true", "null", std::nullopt},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keep) + " " + c.days);
    auto answer = set_retention(c.keep, c.days);
    ASSERT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(settings().keep_history, std::string(c.keep) == "true");
    EXPECT_EQ(settings().history_retention_days, c.stored_days);
    EXPECT_EQ(payloads("settings:changed").size(), ++sent);
    EXPECT_TRUE(payloads("history:changed").empty());
    expect_kept(1, true, audio_key());
  }
}

TEST_F(RetentionCommand, ASignInDuringTheCleanUp_SendsNoEvents) {
  add_record(1, "2023-11-01T00:00:00Z");
  const std::string key = audio_key();
  recordings_test::make_unremovable(recordings_test::history_audio_path(store_file(), key, uuid(1)));
  LogPause pause("history deletion pending");
  std::shared_ptr<shell::CallRecord> answer;
  // The call returns only when the command has settled, so it needs a thread of its own while this
  // one signs in during the pause.
  std::thread caller([&] { answer = set_retention("true", "7"); });
  // Kept in a variable and asserted only after the join: an ASSERT that left the test here would
  // destroy a joinable std::thread, which ends the whole program.
  const bool reached = pause.wait_reached();
  if (reached) app.sign_in("u2", "2026-02-02T00:00:00Z");
  pause.release();
  caller.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(answer->ok) << answer->json;
  // The policy was saved before the clean-up began, so the caller still gets it as a success; only
  // the events, meant for windows that now show another account, are held back.
  EXPECT_NE(answer->json.find("\"historyRetentionDays\":7"), std::string::npos) << answer->json;
  EXPECT_TRUE(events().empty());
  app.sign_in("u1");
  EXPECT_FALSE(has_record(1));
  EXPECT_FALSE(has_recording(1, key));
}

class RetentionCommandInFile : public RetentionCommand {
 protected:
  RetentionCommandInFile() : RetentionCommand(HistoryStorage::in_file) {}
};

TEST_F(RetentionCommandInFile, AFailedCleanUp_IsLoggedAndThePolicyStaysSaved) {
  add_record(1, "2023-11-01T00:00:00Z");
  core_test::LogCapture log;
  // The policy's save goes through; the purge's save (and so the purge) fails.
  fail_saves_after(1);
  auto answer = set_retention("true", "7");
  // The command answers for the policy, not for the clean-up: the failed purge shows only in the
  // log and in the absence of history:changed.
  ASSERT_TRUE(answer->ok) << answer->json;
  EXPECT_EQ(settings().history_retention_days, 7);
  EXPECT_EQ(log.count("[history] retention cleanup after policy change failed: "), 1);
  expect_kept(1, true, audio_key());
  EXPECT_EQ(events(), std::vector<std::string>{"settings:changed"});
}

}  // namespace
}  // namespace velmora::history_commands_test
