// Opening the store: each predecessor, each database version against the
// presence of the settings file, the mended states, and the repairs.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store/store_accounts.h"
#include "store/store_data.h"
#include "store/store_load.h"
#include "history_store/history_database.h"
#include "history_store/store_port.h"
#include "tests/support/store_test_support.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::Credentials;
using testing::read_fake_database;
using testing::read_text;
using testing::write_fake_database;
using testing::write_text;

// These tests lay out an application folder by hand, with a settings file, a history database or
// an older store file, run open_store on it, and inspect both the loaded data and the files left
// behind. Env names the paths, and load() performs one start with a fake database and fixed test
// seams, returning the result with the phases it marked. The LoadStates table covers the
// combinations of files, and the single tests cover repairs, credentials, set-aside copies and
// stray files. Credentials come from the caller, so several starts in a test share the same
// protection state. The last test uses the real database opener instead of the fake one.
const fs::path kFixtures = fs::path(STORE_FIXTURE_DIR) / "load";

// The store may hold an error, so check has_value() before reading it. The phases are filled in
// either case, in the order they were marked.
struct Loaded {
  Result<LocalStore> store;
  std::vector<std::string> phases;
};

// The paths are only computed here; nothing below the temporary folder exists until a test creates
// it. The roaming member is initialized from folder and therefore has to follow it.
struct Env {
  testing::TempDir folder{"load"};
  fs::path roaming = folder.path();
  fs::path app() const { return roaming / "com.velmora"; }
  fs::path settings() const { return app() / "velmora-settings-v2.json"; }
  fs::path database() const { return app() / "velmora-history.sqlite3"; }
};

Loaded load(const Env& env, Credentials& credentials) {
  LoadStoreOptions options;
  options.open_history_database = testing::fake_database_opener();
  options.credentials = &credentials.form;
  options.seams = testing::test_seams();
  // The callback moves into open_store together with the options. Shared ownership keeps the list
  // alive, so it can still be read here once the options are gone.
  auto phases = std::make_shared<std::vector<std::string>>();
  options.mark_phase = [phases](std::string_view phase) { phases->emplace_back(phase); };
  auto store = open_store(env.roaming, std::move(options));
  return {std::move(store), *phases};
}

// A repaired store file (so that only the token calls for a rewrite) with the
// session token added in plain text, last: the member order does not matter
// to the reader.
void write_plain_credential(const Env& env, Credentials& credentials) {
  fs::create_directories(env.app());
  write_fake_database(env.database(), {2, {}});
  // An empty object parses but lacks its members, so the following load repairs it and writes a
  // full document. Without that step a later start would rewrite the file for the repair, and the
  // token would not be the only cause.
  write_text(env.settings(), "{}");
  // A failed ASSERT leaves only this helper, not the calling test, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(load(env, credentials).store.has_value());
  std::string text = read_text(env.settings());
  // The insertion point is just before the last character, so the file has to end in its closing
  // brace with no newline after it. The leading comma needs at least one member in front of it,
  // which the repaired document has.
  text.insert(text.size() - 1, ",\"accountSessionToken\":\"secret-token\"");
  write_text(env.settings(), text);
}

// Builds the text through the store's own writer, so the table rows get a settings file in the
// current format without a fixture.
std::string minimal_store() {
  Credentials credentials;
  StoreData data;
  data.device_id = "dev";
  data.install_channel = "direct";
  return store_json_text(data, credentials.form).value();
}

struct StateCase {
  const char* name;
  std::function<void(const Env&)> arrange;
  const char* error;  // substring; null: the load succeeds
  // A negative number skips the version check, for rows that make no statement about the database.
  int database_version_after;
  std::function<void(const Env&, const Loaded&)> check;
};

class LoadStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(LoadStates, FollowsTheStateTable) {
  const StateCase& c = GetParam();
  Env env;
  fs::create_directories(env.app());
  // The application folder already exists at this point, so a row can copy or write straight into
  // it.
  c.arrange(env);
  Credentials credentials;
  Loaded loaded = load(env, credentials);
  if (c.error != nullptr) {
    ASSERT_FALSE(loaded.store.has_value());
    EXPECT_NE(loaded.store.error().message.find(c.error), std::string::npos) << loaded.store.error().message;
  } else {
    ASSERT_TRUE(loaded.store.has_value()) << loaded.store.error().message;
    EXPECT_TRUE(fs::exists(env.settings()));
  }
  if (c.database_version_after >= 0) {
    EXPECT_EQ(read_fake_database(env.database()).version, c.database_version_after);
  }
  // The check also runs for rows that expect an error. Such a row may look at the files but must
  // not call value() on the store.
  if (c.check) c.check(env, loaded);
}

// A row gives its name, the files to lay out, the expected error text, the database version
// afterwards and an optional closer check. The rows differ mainly in whether the settings file
// exists, since that decides if a database is migrated, raised or kept as it is.
const StateCase kStates[] = {
    {"no_files", [](const Env&) {}, nullptr, 2,
     [](const Env&, const Loaded& loaded) {
       // With no files at all the start counts as a new installation: it makes a fresh device id,
       // and no migration phase is marked.
       const StoreData& data = loaded.store.value().data;
       EXPECT_EQ(data.install_channel, "direct");
       EXPECT_TRUE(is_uuid_text(data.device_id));
       ASSERT_TRUE(data.acquisition.has_value());
       EXPECT_EQ(data.acquisition->cohort, AcquisitionCohort::new_install);
       EXPECT_FALSE(data.acquisition->acquisition_dirty);
       EXPECT_TRUE(loaded.phases.empty());
     }},
    {"previous_store",
     [](const Env& env) { fs::copy_file(kFixtures / "previous_store.json", env.app() / "velmora-store.json"); },
     nullptr, 2,
     [](const Env& env, const Loaded& loaded) {
       const StoreData& data = loaded.store.value().data;
       EXPECT_EQ(data.device_id, "prev-device");
       EXPECT_FALSE(data.legacy_installation);
       // The migrated record goes to the database and not into the settings document, so the
       // in-memory list is empty while the database has one row.
       EXPECT_TRUE(data.history.empty());
       EXPECT_EQ(data.settings.booked_words, "alpha");
       const auto rows = read_fake_database(env.database()).rows;
       ASSERT_EQ(rows.size(), 1u);
       // A row is the storage key, a tab and then the record. "legacy:guest" has 12 characters,
       // and the tab makes 13.
       EXPECT_EQ(rows[0].substr(0, 13), "legacy:guest\t");
       EXPECT_EQ(data.account_profiles.at("guest").history_storage_key, "legacy:guest");
       EXPECT_TRUE(fs::exists(env.app() / "velmora-store.json"));  // the source is only read
       EXPECT_EQ(loaded.phases, (std::vector<std::string>{"history-migration-start", "history-migration-complete"}));
     }},
    {"legacy_store_second_folder",
     [](const Env& env) { write_text(env.roaming / "lumetra-nimbra" / "nimbra-store.json", read_text(kFixtures / "legacy_store.json")); },
     nullptr, 2,
     [](const Env&, const Loaded& loaded) {
       const StoreData& data = loaded.store.value().data;
       EXPECT_TRUE(data.legacy_installation);
       // A migrated store is no new installation: no attribution state until
       // the first usage observation.
       EXPECT_FALSE(data.acquisition.has_value());
       EXPECT_EQ(data.settings.booked_words, "beta");
       EXPECT_EQ(loaded.phases.size(), 2u);
     }},
    {"version1_without_settings_reruns_migration",
     [](const Env& env) {
       fs::copy_file(kFixtures / "previous_store.json", env.app() / "velmora-store.json");
       // Version 1 without a settings file means the migration runs again. Two rows already sit
       // under the key it writes to, and one is left afterwards, so the rerun replaces old rows
       // and does not add to them.
       write_fake_database(env.database(), {1, {"legacy:guest\th1", "legacy:guest\th1"}});
     },
     nullptr, 2, [](const Env& env, const Loaded&) { EXPECT_EQ(read_fake_database(env.database()).rows.size(), 1u); }},
    {"version1_with_settings_is_raised",
     [](const Env& env) {
       write_text(env.settings(), minimal_store());
       // With a settings file present, the same version 1 is only raised to 2 and its row stays.
       write_fake_database(env.database(), {1, {"k\tx"}});
     },
     nullptr, 2, [](const Env& env, const Loaded&) { EXPECT_EQ(read_fake_database(env.database()).rows.size(), 1u); }},
    {"version2_with_settings_normal",
     [](const Env& env) {
       write_text(env.settings(), minimal_store());
       write_fake_database(env.database(), {2, {"k\tx"}});
     },
     nullptr, 2, nullptr},
    {"version2_without_settings_keeps_database",
     [](const Env& env) {
       fs::copy_file(kFixtures / "previous_store.json", env.app() / "velmora-store.json");
       write_fake_database(env.database(), {2, {"k\tx", "k\ty"}});
     },
     nullptr, 2,
     [](const Env& env, const Loaded& loaded) {
       EXPECT_EQ(read_fake_database(env.database()).rows.size(), 2u);  // nothing migrated or deleted
       // The older store file is present but not consulted: a version 2 database rules out the
       // migration, so the device id is a different one.
       EXPECT_NE(loaded.store.value().data.device_id, "prev-device");
       EXPECT_TRUE(loaded.phases.empty());
     }},
    {"settings_without_database_starts_empty_one",
     [](const Env& env) { write_text(env.settings(), minimal_store()); }, nullptr, 2,
     [](const Env& env, const Loaded&) { EXPECT_TRUE(read_fake_database(env.database()).rows.empty()); }},
    {"unsupported_version",
     [](const Env& env) {
       write_text(env.settings(), minimal_store());
       // The version expected afterwards is still 3, because a refused database must be left as it
       // was found.
       write_fake_database(env.database(), {3, {}});
     },
     "本地历史数据库操作失败：不支持的数据库版本 3", 3, nullptr},
    {"unreadable_settings_set_aside",
     [](const Env& env) {
       // The second closing brace makes the text invalid JSON. The start must still succeed, with
       // the damaged text kept in a copy.
       write_text(env.settings(), "{\"deviceId\":\"x\"}}");
       write_fake_database(env.database(), {2, {"k\tx"}});
     },
     nullptr, 2,
     [](const Env& env, const Loaded&) {
       bool found = false;
       for (const auto& entry : fs::directory_iterator(env.app())) {
         const std::string name = entry.path().filename().string();
         // Finding the text at position 0 makes this a prefix test, which leaves room for a suffix
         // after the time. The time is that of the fixed test clock.
         if (name.rfind("velmora-settings-v2.json.unreadable-20231114T221320Z", 0) == 0) {
           found = true;
           EXPECT_EQ(read_text(entry.path()), "{\"deviceId\":\"x\"}}");
         }
       }
       EXPECT_TRUE(found);
       // Replacing the settings file must not cost the history: the row that was there is still
       // there.
       EXPECT_EQ(read_fake_database(env.database()).rows.size(), 1u);
     }},
    {"unreadable_previous_store_fails",
     [](const Env& env) { write_text(env.app() / "velmora-store.json", "{\"history\":[}"); },
     "旧数据迁移失败，原文件已保留：", -1,
     [](const Env& env, const Loaded&) {
       EXPECT_EQ(read_text(env.app() / "velmora-store.json"), "{\"history\":[}");
       // A settings file must not appear after a failed migration, since its presence would make a
       // later start treat the folder as already migrated.
       EXPECT_FALSE(fs::exists(env.settings()));
     }},
};

// The row name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Store, LoadStates, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreLoad, WritesBackOnlyWhenARepairChangedSomething) {
  Env env;
  fs::create_directories(env.app());
  Credentials credentials;
  write_fake_database(env.database(), {2, {}});
  write_text(env.settings(), "{}");
  ASSERT_TRUE(load(env, credentials).store.has_value());
  const std::string repaired = read_text(env.settings());
  EXPECT_NE(repaired, "{}");

  const auto time_before = fs::last_write_time(env.settings());
  ASSERT_TRUE(load(env, credentials).store.has_value());
  // Comparing the text alone would miss a rewrite with identical content. The unchanged write time
  // shows that the second start did not touch the file.
  EXPECT_EQ(fs::last_write_time(env.settings()), time_before);
  EXPECT_EQ(read_text(env.settings()), repaired);
}

TEST(StoreLoad, OutdatedPolishChordBecomesRightAltAndIsWritten) {
  Env env;
  fs::create_directories(env.app());
  write_fake_database(env.database(), {2, {}});
  fs::copy_file(kFixtures / "outdated_polish.json", env.settings());
  Credentials credentials;
  auto loaded = load(env, credentials);
  ASSERT_TRUE(loaded.store.has_value());
  EXPECT_EQ(loaded.store.value().data.settings.polish_hotkey, "RightAlt");
  // The single value and the list are both converted, so the two stay in agreement.
  EXPECT_EQ(loaded.store.value().data.settings.polish_hotkeys, std::vector<std::string>{"RightAlt"});
  EXPECT_NE(read_text(env.settings()).find("\"polishHotkey\":\"RightAlt\""), std::string::npos);
}

TEST(StoreLoad, PlainCredentialIsRewrittenProtectedOnce) {
  Env env;
  Credentials credentials;
  ASSERT_NO_FATAL_FAILURE(write_plain_credential(env, credentials));
  auto loaded = load(env, credentials);
  ASSERT_TRUE(loaded.store.has_value());
  EXPECT_EQ(loaded.store.value().data.account_session_token, "secret-token");
  const std::string rewritten = read_text(env.settings());
  // The loaded data holds the token in plain text, but the file must not: there it appears in its
  // protected form, marked by the "vmprot1:" prefix.
  EXPECT_EQ(rewritten.find("secret-token"), std::string::npos);
  EXPECT_NE(rewritten.find("vmprot1:"), std::string::npos);
}

TEST(StoreLoad, RefusedProtectionKeepsThePlainFileAndStarts) {
  Env env;
  Credentials credentials;
  ASSERT_NO_FATAL_FAILURE(write_plain_credential(env, credentials));

  // From here on protecting a value fails, and the start has to go on without it.
  credentials.protection.fail_protect(true);
  const auto plain_member = [](const std::string& file) {
    const auto at = file.find("\"accountSessionToken\":");
    return at == std::string::npos ? std::string("<none>") : file.substr(at, file.find(',', at) - at);
  };
  auto loaded = load(env, credentials);
  ASSERT_TRUE(loaded.store.has_value()) << loaded.store.error().message;
  EXPECT_EQ(loaded.store.value().data.account_session_token, "secret-token");
  EXPECT_EQ(plain_member(read_text(env.settings())), "\"accountSessionToken\":\"secret-token\"");

  // A repair still has to be written: it is, with the credential as it was read.
  std::string outdated = read_text(env.settings());
  // The 12 characters replaced are the member name with its quotes, the colon and the opening
  // quote of the value. Two spaces now lead the device id, which the next start has to repair.
  outdated.replace(outdated.find("\"deviceId\":\""), 12, "\"deviceId\":\"  ");
  write_text(env.settings(), outdated);
  auto repaired = load(env, credentials);
  ASSERT_TRUE(repaired.store.has_value()) << repaired.store.error().message;
  const std::string written = read_text(env.settings());
  EXPECT_EQ(written.find("\"deviceId\":\"  "), std::string::npos) << written;
  EXPECT_EQ(plain_member(written), "\"accountSessionToken\":\"secret-token\"");
  EXPECT_EQ(written.find("vmprot1:"), std::string::npos);

  // Once protection works again, the next save protects it.
  credentials.protection.fail_protect(false);
  repaired.store.value().data.settings.theme = "dark";
  // The same store object is saved again without a new start, so the credential it loaded in plain
  // text must now go out protected.
  ASSERT_TRUE(save_store(repaired.store.value()).has_value());
  EXPECT_EQ(read_text(env.settings()).find("secret-token"), std::string::npos);
}

TEST(StoreLoad, SettingAsideNeverReplacesAnEarlierCopy) {
  Env env;
  fs::create_directories(env.app());
  write_fake_database(env.database(), {2, {}});
  Credentials credentials;
  // The test clock stands still, so both starts fall in the same second.
  for (const char* damaged : {"{\"deviceId\":1}", "{\"deviceId\":2}"}) {
    // The previous start left a readable settings file here, so it is damaged anew on each pass. A
    // number as device id is valid JSON of the wrong type, and that also counts as unreadable.
    write_text(env.settings(), damaged);
    ASSERT_TRUE(load(env, credentials).store.has_value());
  }
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(env.app())) {
    if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
      copies.insert(read_text(entry.path()));
  }
  // The copies are compared by content, because their names depend on how the clash within one
  // second is resolved.
  EXPECT_EQ(copies, (std::set<std::string>{"{\"deviceId\":1}", "{\"deviceId\":2}"}));
}

TEST(StoreLoad, AFolderInPlaceOfTheSettingsFileIsNamedAndLeftAlone) {
  Env env;
  // Creating the inner folder turns the settings path itself into a folder that is not empty, so
  // moving or deleting it would lose something.
  fs::create_directories(env.settings() / "inside");
  write_fake_database(env.database(), {2, {}});
  Credentials credentials;
  auto loaded = load(env, credentials);
  ASSERT_FALSE(loaded.store.has_value());
  EXPECT_NE(loaded.store.error().message.find("velmora-settings-v2.json is a folder, not a settings file"),
            std::string::npos)
      << loaded.store.error().message;
  EXPECT_TRUE(fs::is_directory(env.settings() / "inside"));
}

TEST(StoreLoad, RemovesOnlyStrayTemporaryFilesOfTheSavePattern) {
  Env env;
  fs::create_directories(env.app());
  const auto stray = env.app() / ".velmora-settings-v2.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  // This name differs from the stray one only in the part between the file name and ".tmp". Only a
  // UUID there marks a leftover of a save.
  const auto other = env.app() / ".velmora-settings-v2.json.not-a-uuid.tmp";
  write_text(stray, "{");
  write_text(other, "{");
  Credentials credentials;
  ASSERT_TRUE(load(env, credentials).store.has_value());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(other));
}

TEST(StoreLoad, MigratesIntoTheRealHistoryDatabaseAndRestartsNormally) {
  Env env;
  fs::create_directories(env.app());
  fs::copy_file(kFixtures / "previous_store.json", env.app() / "velmora-store.json");
  Credentials credentials;
  auto open = [&] {
    LoadStoreOptions options;
    options.open_history_database = history_store::make_store_history_opener();
    options.credentials = &credentials.form;
    options.seams = testing::test_seams();
    return open_store(env.roaming, std::move(options));
  };
  {
    // The block ends the life of the loaded store, so its hold on the database is released before
    // the test opens the same file itself.
    auto loaded = open();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  }
  {
    auto database = history_store::open_history_connection(env.database(), false);
    ASSERT_TRUE(database.has_value());
    EXPECT_EQ(history_store::read_history_schema_version(database.value()).value(), 2);
    EXPECT_TRUE(history_store::has_account_history(database.value(), "legacy:guest").value());
  }
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The second start finds both the settings file and a version 2 database, so it loads normally.
  // The migrated device id shows that it did not begin as a new installation.
  EXPECT_EQ(again.value().data.device_id, "prev-device");
  EXPECT_EQ(history_storage_key(again.value()).value(), "legacy:guest");
}

}  // namespace
}  // namespace velmora::store
