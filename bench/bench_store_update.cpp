// update_settings on a realistic store: five account profiles with booked
// words and retention, heartbeat days and launch pop-up counters, protected
// credentials, no history in the file (it lives in the database). Each run
// changes one setting, so every call saves: temporary file, fsync of file
// and folder, rename. The store lies in the system's temporary folder.
//
// Prints: store_update_file_bytes, store_update_settings_ms (median of 200),
// store_update_settings_p95_ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "history_store/history_database.h"
#include "platform/data_protection.h"
#include "store/credential_form.h"
#include "store/store_accounts.h"
#include "store/store_settings.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

store::StoreData realistic_store() {
  store::StoreData data;
  data.device_id = store::new_uuid_v4();
  data.install_channel = "direct";
  data.login.logged_in = true;
  data.login.user_id = "user-1";
  data.login.account = "someone@example.com";
  data.login.pci = "pci-credential-value";
  data.login.pc = "pc-credential-value";
  data.login.tp = "tp-credential-value";
  data.login.logged_in_at = "2026-02-03T04:05:06.789+00:00";
  data.account_session_token = std::string(160, 't');
  for (int i = 0; i < 5; ++i) {
    store::AccountLocalData profile;
    // Steps of 1,000 per profile with only 200 words each keep the words of the profiles apart:
    // word 15 of profile 2 gets the number 2015.
    for (int w = 0; w < 200; ++w) profile.booked_words += "热词" + std::to_string(i * 1000 + w) + "\n";
    profile.audio_storage_key = "guest";
    profile.history_storage_key = store::new_uuid_v4();
    profile.history_retention = store::HistoryRetentionPolicy{true, 30};
    // 31 letters and one digit make a 32-character key part, which holds only while i has a single
    // digit.
    data.account_profiles["account-" + std::string(31, 'a') + std::to_string(i)] = profile;
  }
  for (int i = 0; i < 20; ++i) {
    data.sentry_daily_alive_days["key-" + std::to_string(i)] = "2026-02-03";
    data.launch_popup_displays["popup-token-" + std::to_string(i)] = {static_cast<std::uint64_t>(i), 1770000000000};
  }
  data.acquisition = store::AcquisitionState{};
  return data;
}

}  // namespace

int main() {
  // The folder name is fixed, so leftovers of an interrupted run are removed first. For the same
  // reason two runs must not overlap: one would delete the other's store.
  const auto folder = std::filesystem::temp_directory_path() / "velmora-bench-store-update";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto protection = platform::make_key_file_data_protection(folder / "data-protection.key");
  store::CredentialForm credentials(*protection, nullptr);

  store::LocalStore store;
  store.path = folder / "velmora-settings-v2.json";
  store.secrets = &credentials;
  store.seams = store::default_store_seams();
  // This comes after the default seams are assigned, since that assignment would overwrite it.
  store.seams.count_visible_characters = history_store::count_visible_characters;
  store.data = realistic_store();
  store::activate_account_profile(store, store::account_key(store.data.login));
  // The first save stays out of the timing and puts the file in place, so each timed update
  // replaces an existing store.
  if (!store::save_store(store).has_value()) return 1;

  std::vector<double> times_ms;
  for (int run = 0; run < 200; ++run) {
    // Starts from the settings now in the store and changes only the theme. Run 0 sets dark, run 1
    // light, and so on, so from the second run on the value differs from the one just saved. The
    // copy is made before the clock starts.
    records::DictationSettings next = store.data.settings;
    next.theme = run % 2 == 0 ? "dark" : "light";
    const auto start = Clock::now();
    auto updated = store::update_settings(store, next);
    const auto end = Clock::now();
    // Checked after the end time is taken. A failed update stops the bench, because its time would
    // not stand for a complete save.
    if (!updated.has_value()) {
      std::fprintf(stderr, "update_settings failed: %s\n", updated.error().message.c_str());
      return 1;
    }
    times_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times_ms.begin(), times_ms.end());
  std::printf("store_update_file_bytes %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size(store.path)));
  std::printf("store_update_settings_ms %.3f ms\n", times_ms[times_ms.size() / 2]);
  // Of 200 sorted samples this is index 190, with nine slower ones above it; the median above is
  // index 100.
  std::printf("store_update_settings_p95_ms %.3f ms\n", times_ms[times_ms.size() * 95 / 100]);
  std::filesystem::remove_all(folder);
  return 0;
}
