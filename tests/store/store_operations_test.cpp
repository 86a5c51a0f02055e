// Saving with its retry schedule and rollback, settings changes and the
// set_settings sequence, logins and account keys, attribution and counters.

#include <gtest/gtest.h>

#include "store/store_accounts.h"
#include "store/store_counters.h"
#include "store/store_repair.h"
#include "store/store_settings.h"
#include "tests/support/store_test_support.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

// These tests cover the writing side of the store: saves and their retries, settings changes,
// logins, attribution, counters and repairs. Fixture gives each test a store in its own folder and
// replaces the sleep with a recorder, so the retry schedule can be checked without waiting. To
// make a save fail, a test removes the folder; to prove that nothing was written, it checks that
// the settings file is absent. SetSettingsWorld adds a log of the calls made by set_settings, so
// their order can be compared. The sleep callback holds a pointer to the fixture, which must
// therefore not be copied or moved.
struct Fixture {
  testing::TempDir folder;
  testing::Credentials credentials;
  LocalStore store;
  std::vector<int> waits_ms;
  explicit Fixture(const std::string& name) : folder(name) {
    store.path = folder / "velmora-settings-v2.json";
    store.secrets = &credentials.form;
    store.seams = testing::test_seams();
    store.seams.sleep = [this](std::chrono::milliseconds wait) { waits_ms.push_back(static_cast<int>(wait.count())); };
    store.data.device_id = "dev";
  }
  // Counts every entry in the folder, so a temporary file left behind by a save would raise the
  // number.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(store.path.parent_path()), {}));
  }
};

TEST(StoreSave, RetriesOnlyTheThreeErrorsOnTheSchedule) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // per attempt; 0 = success
    bool saved;
    std::vector<int> waits_ms;
  };
  // Waits come between attempts only, so four refusals give three waits of 25, 100 and 200 ms.
  // Errors 5, 32 and 33 are tried again, while 2 ends the save after the first attempt.
  const Case cases[] = {
      {"sharing_then_free", {32, 32, 0}, true, {25, 100}},
      {"access_denied_four_times", {5, 5, 5, 5}, false, {25, 100, 200}},
      {"lock_violation_then_free", {33, 0}, true, {25}},
      {"not_found_is_final", {2}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.name);
    std::size_t attempt = 0;
    f.store.seams.replace_file = [&](const fs::path& from, const fs::path& to) -> std::optional<ReplaceFailure> {
      // Reading with at() throws if the save makes more attempts than the case lists. The later
      // comparison with the list size catches too few.
      const int error = c.errors.at(attempt++);
      if (error == 0) {
        // Success has to move the file for real, because the folder is counted afterwards.
        fs::rename(from, to);
        return std::nullopt;
      }
      return ReplaceFailure{error, "error " + std::to_string(error)};
    };
    auto saved = save_store(f.store);
    EXPECT_EQ(saved.has_value(), c.saved);
    EXPECT_EQ(attempt, c.errors.size());
    EXPECT_EQ(f.waits_ms, c.waits_ms);
    EXPECT_EQ(f.files_in_folder(), c.saved ? 1u : 0u);  // no temporary file stays
  }
}

TEST(StoreSave, TwoSavesUseTwoTemporaryNamesAndMissingFolderFailsAtOnce) {
  Fixture f("names");
  std::vector<std::string> names;
  // The source path of the replacement is the temporary file, so this is where its name can be
  // seen.
  f.store.seams.replace_file = [&](const fs::path& from, const fs::path& to) -> std::optional<ReplaceFailure> {
    names.push_back(from.filename().string());
    fs::rename(from, to);
    return std::nullopt;
  };
  ASSERT_TRUE(save_store(f.store).has_value());
  ASSERT_TRUE(save_store(f.store).has_value());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  EXPECT_TRUE(is_temporary_store_name(names[0]));

  // The parent folder does not exist now, so the save fails with error 2, and the empty wait list
  // shows that it was not retried.
  f.store.path = f.store.path.parent_path() / "missing" / "velmora-settings-v2.json";
  auto failed = save_store(f.store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("(os error 2)"), std::string::npos);
  EXPECT_TRUE(f.waits_ms.empty());
}

TEST(StoreSettings, FailedSaveRollsTheWholeDocumentBack) {
  Fixture f("rollback");
  // A profile is added so that the comparison below covers account data as well as settings.
  f.store.data.account_profiles["guest"] = AccountLocalData{};
  const StoreData before = f.store.data;
  // A store folder that no longer takes files.
  fs::remove_all(f.store.path.parent_path());
  records::DictationSettings next = f.store.data.settings;
  next.booked_words = "changed";
  auto updated = update_settings(f.store, next);
  ASSERT_FALSE(updated.has_value());
  // The whole document is compared, so any trace of the failed change, in whatever member, fails
  // the test.
  EXPECT_EQ(f.store.data, before);
}

TEST(StoreSettings, RetentionRulesAndUnchangedSettingsAreNotWritten) {
  Fixture f("retention");
  records::DictationSettings next = f.store.data.settings;
  next.history_retention_days = 14;
  EXPECT_EQ(update_settings(f.store, next).error().message, invalid_retention_message);
  // Settings equal to the current ones count as success without a save, so no file appears.
  ASSERT_TRUE(update_settings(f.store, f.store.data.settings).has_value());
  EXPECT_FALSE(fs::exists(f.store.path));

  records::LoginState other;
  other.logged_in = true;
  other.user_id = "u";
  // The caller passes the login it believes is current. The store has nobody logged in, so the
  // change is refused and cannot land in another account's profile.
  EXPECT_EQ(update_history_retention(f.store, false, std::nullopt, other).error().message,
            retention_login_changed_message);
  auto kept = update_history_retention(f.store, false, std::nullopt, records::LoginState{});
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(f.store.data.account_profiles.at("guest").history_retention->keep_history);
}

// Stands in for everything set_settings touches outside the store. The steps capture this object,
// so it has to outlive them. By default autostart succeeds and the helper step returns an empty
// optional; a test sets a failure before calling steps.
struct SetSettingsWorld {
  Fixture f{"set-settings"};
  std::vector<std::string> calls;
  Result<void> autostart_result = Result<void>();
  std::optional<Result<void>> helper_result;
  SetSettingsSteps steps() {
    SetSettingsSteps s;
    s.with_store = [this](const std::function<void(LocalStore&)>& work) { work(f.store); };
    s.validate_custom_endpoints = [](const records::DictationSettings&) -> Result<void> { return {}; };
    // Accepts the requested shortcuts unchanged, so the outcome of a test does not depend on
    // shortcut registration.
    s.register_mode_shortcuts = [](const records::DictationSettings& next, const records::DictationSettings&) -> Result<records::DictationSettings> {
      return next;
    };
    s.sync_autostart_registration = [this](bool on) {
      calls.push_back(std::string("autostart:") + (on ? "on" : "off"));
      return autostart_result;
    };
    s.apply_theme_preference = [this](const std::string& theme) { calls.push_back("theme:" + theme); };
    s.sync_helper_bindings = [this] {
      calls.push_back("helper");
      return helper_result;
    };
    s.refresh_tray_status = [this] { calls.push_back("tray"); };
    s.emit_all = [this](const std::string& event, const std::string&) { calls.push_back("emit:" + event); };
    return s;
  }
};

TEST(SetSettings, SavesBeforeAutostartAndRestoresWhenItFails) {
  SetSettingsWorld world;
  world.autostart_result = make_error(ErrorCode::io_failed, "registry refused");
  records::DictationSettings next = world.f.store.data.settings;
  // The stored value is true, so this change is what makes set_settings call the autostart step at
  // all.
  next.launch_at_startup = false;
  next.theme = "dark";
  auto result = set_settings(world.steps(), next);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "registry refused");
  EXPECT_TRUE(world.f.store.data.settings.launch_at_startup);
  EXPECT_EQ(world.f.store.data.settings.theme, "system");
  // The new settings had been saved before autostart refused, so the old ones must be written back
  // to the file too, not only restored in memory.
  EXPECT_NE(testing::read_text(world.f.store.path).find("\"theme\":\"system\""), std::string::npos);
  // The refusal ends the sequence: theme, helper, tray and event are not reached.
  EXPECT_EQ(world.calls, std::vector<std::string>{"autostart:off"});
}

TEST(SetSettings, HelperFailureStillReachesWindowsAndTray) {
  SetSettingsWorld world;
  world.helper_result = Result<void>(make_error(ErrorCode::unavailable, "helper gone"));
  records::DictationSettings next = world.f.store.data.settings;
  next.theme = "dark";
  // The other settings are taken over, but this value is dropped, and the retention limit stays
  // unset.
  next.history_retention_days = 3;  // never changed by this command
  auto result = set_settings(world.steps(), next);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(shortcuts_not_bound_message), std::string::npos);
  EXPECT_EQ(world.f.store.data.settings.theme, "dark");
  EXPECT_FALSE(world.f.store.data.settings.history_retention_days.has_value());
  // The helper's error is held back until the tray and the event have been served, and the new
  // theme stays saved. There is no autostart entry because that setting did not change.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"theme:dark", "helper", "tray", "emit:settings:changed"}));
}

TEST(AccountKeys, IdentityRulesAndStorageKeys) {
  records::LoginState a;
  a.logged_in = true;
  a.user_id = "  42 ";
  a.account = "first";
  records::LoginState b = a;
  b.user_id = "42";
  b.account = "second";
  // The user id is trimmed and takes precedence over the account name, so "  42 " with "first" and
  // "42" with "second" give one key.
  EXPECT_EQ(account_key(a), account_key(b));
  records::LoginState none;
  none.logged_in = true;
  EXPECT_EQ(account_key(none), "account-700633a1b0f65fa8456a18bd6053193c");  // MD5 of "authenticated"
  EXPECT_EQ(account_key(records::LoginState{}), "guest");
  EXPECT_TRUE(is_account_key_text(account_key(a)));
  // A key needs 32 characters after the prefix; this one has 31.
  EXPECT_FALSE(is_account_key_text("account-" + std::string(31, 'a')));

  Fixture f("audio-key");
  f.store.data.account_profiles["guest"].audio_storage_key = "account-" + std::string(31, 'a');
  // A malformed audio key falls back to "guest", whereas a missing history key is an error in the
  // next line.
  EXPECT_EQ(audio_storage_key(f.store), "guest");
  EXPECT_EQ(history_storage_key(f.store).error().message, missing_history_storage_key_message);
}

TEST(LoginState, GenerationProfileMoveAndFailedSave) {
  Fixture f("login");
  records::LoginState first;
  first.logged_in = true;
  first.logged_in_at = "2024-01-01T00:00:00Z";
  // Only the account name is known here, so the key is built from it. The login with a user id
  // further down gets a different key.
  first.account = "acc";
  f.store.data.settings.booked_words = "guest words";
  ASSERT_TRUE(store_login_state(f.store, first, false).has_value());
  EXPECT_EQ(f.store.login_generation, 1u);
  // The guest's words stay with the guest profile, and the new account starts with its own empty
  // settings.
  EXPECT_TRUE(f.store.data.settings.booked_words.empty());
  f.store.data.settings.booked_words = "acc words";
  ASSERT_TRUE(store_login_state(f.store, first, false).has_value());
  // Storing the same login again is no new login, so the generation does not move.
  EXPECT_EQ(f.store.login_generation, 1u);

  records::LoginState precise = first;
  precise.user_id = "u-1";
  ASSERT_TRUE(store_login_state(f.store, precise, false).has_value());
  // Once the user id is known, the profile moves from the key of the account name to the new key.
  // The old entry is gone, and the words arrive with it.
  EXPECT_FALSE(f.store.data.account_profiles.contains(account_key(first)));
  EXPECT_EQ(f.store.data.settings.booked_words, "acc words");

  f.store.data.account_session_token = "token";
  const StoreData before = f.store.data;
  fs::remove_all(f.store.path.parent_path());
  ASSERT_FALSE(reset_to_signed_out(f.store).has_value());
  EXPECT_EQ(f.store.data, before);
  // The generation lives in LocalStore, outside the StoreData that is rolled back, so it stands at
  // 3 although the data equals the earlier copy.
  EXPECT_EQ(f.store.login_generation, 3u);
}

TEST(Attribution, ObservationsMilestonesAndReceipts) {
  Fixture f("attribution");
  ensure_acquisition_state(f.store, true);
  // The test clock reads 1,700,000,000,000, which is before this start. Milestone times are raised
  // to the start, so both expectations below show 1,800,000,000,000.
  f.store.data.acquisition->install_started_at_ms = 1'800'000'000'000;  // later than the clock
  auto first = record_acquisition_observation(f.store, "voice_process", "success");
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.state.first_ready_at_ms, 1'800'000'000'000);
  // One successful voice observation fills both the ready time and the first use time.
  EXPECT_EQ(first.state.first_use_at_ms, 1'800'000'000'000);
  const std::string saved_text = testing::read_text(f.store.path);
  auto failed = record_acquisition_observation(f.store, "app_ready", "failed");
  EXPECT_TRUE(failed.saved);

  f.store.data.acquisition->receipt_status = ReceiptStatus::invalid_receipt;
  record_attribution_milestone(f.store, "first_voice");
  // With an invalid receipt the milestone is ignored and its time stays unset.
  EXPECT_FALSE(f.store.data.acquisition->first_voice_at_ms.has_value());

  fs::remove_all(f.store.path.parent_path());
  record_attribution_receipt(f.store, "new_active");
  EXPECT_FALSE(f.store.data.acquisition->new_active_reported);
}

TEST(Attribution, EligibilityChecksTheDownloadIdsBytes_NotTheCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> download_id;
    std::optional<std::string> ocpx_code;
    bool eligible;
  };
  // The download id may hold only letters, digits and the marks shown, so a space or a plus rules
  // it out. The code only has to be present and not empty, so a space, a question mark or Chinese
  // text is accepted.
  const Case cases[] = {
      {"plain", "a1b2", "abc", true},
      {"any code text", "a1b2", "ab? 码", true},
      {"download id with every allowed mark", "A-z.0_9~", "c", true},
      {"download id with a space", "a b", "abc", false},
      {"download id with a plus", "a+b", "abc", false},
      {"empty download id", "", "abc", false},
      {"no download id", std::nullopt, "abc", false},
      {"empty code", "a1b2", "", false},
      {"no code", "a1b2", std::nullopt, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    AcquisitionState state;
    state.cohort = AcquisitionCohort::new_install;
    state.receipt_status = ReceiptStatus::filename;
    state.download_id = entry.download_id;
    state.ocpx_code = entry.ocpx_code;
    EXPECT_EQ(is_attributed(state), entry.eligible);
    state.cohort = AcquisitionCohort::existing_install;
    // The cohort is checked as well: an existing installation is not attributed, even with ids
    // that passed a moment ago.
    EXPECT_FALSE(is_attributed(state));
  }
}

TEST(Counters, DailyDaySavesOnceAndPopupCounts) {
  Fixture f("counters");
  ASSERT_TRUE(record_daily_alive_day(f.store, "production", "2024-05-01").has_value());
  // The second call for the same day must succeed without saving, so the deleted file does not
  // come back.
  fs::remove(f.store.path);
  ASSERT_TRUE(record_daily_alive_day(f.store, "production", "2024-05-01").has_value());
  EXPECT_FALSE(fs::exists(f.store.path));
  ASSERT_TRUE(record_launch_popup_display(f.store, "t", 10).has_value());
  ASSERT_TRUE(record_launch_popup_display(f.store, "t", 20).has_value());
  // The record holds the number of displays and the latest time: two calls, the last one with 20.
  EXPECT_EQ(launch_popup_display_record(f.store, "t"), (LaunchPopupDisplayRecord{2, 20}));
}

TEST(Repairs, HotkeyListsMicrophoneAndDeviceIds) {
  // "Fn", "Ctrl+F5" and "Alt" are not accepted, and "rightalt" repeats "RightAlt" in another case.
  // Three entries survive in their order, so the fallback "x" is not used.
  EXPECT_EQ(sanitize_hotkey_list({"Fn", "RightAlt", "rightalt", "Ctrl+F5", "MouseX1", "Shift+Space", "Alt"}, "x"),
            (std::vector<std::string>{"RightAlt", "MouseX1", "Shift+Space"}));
  // Nothing in the list survives, so the fallback becomes its only entry.
  EXPECT_EQ(sanitize_hotkey_list({"Ctrl+F5"}, "Fn+Q"), std::vector<std::string>{"Fn+Q"});

  records::DictationSettings spaced;
  spaced.translate_hotkey = "ctrl + alt + t";
  spaced.translate_hotkeys = {"ctrl + alt + t"};
  spaced.microphone_device_id = "  communications ";
  StoreProbe probe;
  probe.settings = StoredSettingsProbe{};
  probe.settings->translate_hotkey = "ctrl + alt + t";
  repair_settings(spaced, probe);
  // The spaces inside the chord are kept as stored; the repair does not rewrite a chord for its
  // spacing alone.
  EXPECT_EQ(spaced.translate_hotkey, "ctrl + alt + t");
  // The device name is trimmed before it is compared, and "communications" is then replaced by
  // "auto".
  EXPECT_EQ(spaced.microphone_device_id, "auto");

  auto uuid = [] { return std::string("new"); };
  EXPECT_EQ(normalize_device_id(std::string(129, 'd'), uuid), "new");
  // The limit of 128 characters applies after trimming: 130 characters with a space at each end
  // pass, while 129 without spaces are replaced by a new id.
  EXPECT_EQ(normalize_device_id(" " + std::string(128, 'd') + " ", uuid), std::string(128, 'd'));
}

}  // namespace
}  // namespace velmora::store
