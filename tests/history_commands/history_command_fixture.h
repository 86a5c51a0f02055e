#pragma once

// What the history command tests share: an application over the headless
// shell whose store was loaded from a fresh folder, with the real history
// database ("velmora-history.sqlite3") or, on request, with the history kept
// in the store file; calls that wait for their answer; sign-in and records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/core_test_support.h"
#include "records/history_item.h"
#include "store/local_store.h"
#include "records/login_state.h"
#include "tests/support/store_test_support.h"

namespace velmora::history_commands_test {

enum class HistoryStorage { database, in_file };

class HistoryCommandApp {
 public:
  explicit HistoryCommandApp(HistoryStorage storage = HistoryStorage::database);

  core_test::CoreApp core;

  // Under the application state lock.
  void with_store(const std::function<void(store::LocalStore&)>& work);
  const std::filesystem::path& app_data() const { return app_data_; }
  // The store file and the current account's audio key, read under the lock.
  std::filesystem::path store_file();
  std::string audio_key();

  // Invokes from `label` and waits until the reply settles.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args_json = "{}",
                                          const std::string& label = "main",
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stores a signed-in login of `user_id` (logged in at `logged_in_at`) and
  // answers it; sign_out stores the signed-out login.
  records::LoginState sign_in(const std::string& user_id, const std::string& logged_in_at = "2026-01-02T03:04:05Z");
  records::LoginState sign_out();
  records::LoginState current_login();
  static std::string login_json(const records::LoginState& login);

  // The payloads of `event` sent to the main window, in order.
  std::vector<std::string> payloads(const std::string& event);

  // A new record of the current account, saved through the store.
  void add_item(const records::HistoryItem& item);
  // A dictation record with the usual fields filled.
  static records::HistoryItem item(const std::string& id, const std::string& created_at, const std::string& text);

 private:
  std::shared_ptr<store::testing::Credentials> holder_ = std::make_shared<store::testing::Credentials>();
  std::filesystem::path app_data_;
};

}  // namespace velmora::history_commands_test
