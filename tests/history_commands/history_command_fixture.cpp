/*
 * Runs the real command handler and a real loaded store inside one object, so a test can act both
 * as a window and as the store's owner. Commands enter through the shell and may settle on other
 * threads, while sign-in, records and inspection reach the store directly through with_store. The
 * helpers report a store failure to gtest and carry on, so a failed one still returns a default
 * value.
 */
#include "history_command_fixture.h"

#include <gtest/gtest.h>

#include "history_store/store_port.h"
#include "app/commands.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"
#include "store/store_load.h"

namespace velmora::history_commands_test {

HistoryCommandApp::HistoryCommandApp(HistoryStorage storage) {
  // The handler keeps `this`, so the fixture has to stay at the address where it was built for as
  // long as commands can arrive.
  core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
  core.add_window("main");
  core.add_window("settings");
  app_data_ = core.folder.path() / "com.velmora";
  // The null opener is what selects the in-file mode: without an opener the store has no history
  // database to write to.
  auto access = store::testing::open_test_store(
      core.folder.path(), {holder_, &holder_->form},
      storage == HistoryStorage::database ? history_store::make_store_history_opener() : nullptr);
  if (access) core.app.manage(state::new_app_state(std::move(access)));
}

void HistoryCommandApp::with_store(const std::function<void(store::LocalStore&)>& work) {
  state::app_state(core.app).with_store([&](state::StoreAccess& access) { work(*store::local_store_of(access)); });
}

std::filesystem::path HistoryCommandApp::store_file() {
  std::filesystem::path path;
  // The path is copied out inside the callback, so the returned value no longer depends on the
  // store or its lock.
  with_store([&](store::LocalStore& local) { path = local.path; });
  return path;
}

std::string HistoryCommandApp::audio_key() {
  std::string key;
  with_store([&](store::LocalStore& local) { key = store::audio_storage_key(local); });
  return key;
}

// Polls until the outcome settles or `timeout` passes. A timeout is an EXPECT failure and not an
// exception, so the caller then receives an unsettled record.
std::shared_ptr<shell::CallRecord> HistoryCommandApp::call(const std::string& command, const std::string& args_json,
                                                           const std::string& label,
                                                           std::chrono::milliseconds timeout) {
  auto record = core.shell.invoke(label, command, args_json);
  EXPECT_TRUE(core_test::wait_until([&] { return core.shell.outcome(*record).settled; }, timeout))
      << command << " did not answer";
  // Most commands settle on the runtime's threads: what the test reads is a copy taken under the lock.
  return std::make_shared<shell::CallRecord>(core.shell.outcome(*record));
}

// Repeating the call with the same arguments builds an identical login, which the
// sign-out-and-in-again test depends on.
records::LoginState HistoryCommandApp::sign_in(const std::string& user_id, const std::string& logged_in_at) {
  records::LoginState login;
  login.logged_in = true;
  login.method = "phone";
  login.account = "account-" + user_id;
  login.user_id = user_id;
  login.logged_in_at = logged_in_at;
  records::LoginState stored;
  with_store([&](store::LocalStore& local) {
    auto result = store::store_login_state(local, login, false);
    // ASSERT_TRUE leaves only this lambda. After a failure sign_in still returns, with `stored`
    // left at its default.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    stored = result.value();
  });
  return stored;
}

records::LoginState HistoryCommandApp::sign_out() {
  records::LoginState stored;
  with_store([&](store::LocalStore& local) {
    auto result = store::reset_to_signed_out(local);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    stored = result.value();
  });
  return stored;
}

records::LoginState HistoryCommandApp::current_login() {
  records::LoginState login;
  with_store([&](store::LocalStore& local) { login = local.data.login; });
  return login;
}

std::string HistoryCommandApp::login_json(const records::LoginState& login) { return records::write_login_state_json(login); }

std::vector<std::string> HistoryCommandApp::payloads(const std::string& event) {
  std::vector<std::string> found;
  for (const auto& emitted : core.shell.emitted_to("main")) {
    if (emitted.event == event) found.push_back(emitted.payload_json);
  }
  return found;
}

void HistoryCommandApp::add_item(const records::HistoryItem& item) {
  with_store([&](store::LocalStore& local) {
    auto saved = store::save_history_item(local, item, true);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  });
}

records::HistoryItem HistoryCommandApp::item(const std::string& id, const std::string& created_at,
                                           const std::string& text) {
  records::HistoryItem record;
  record.id = id;
  record.created_at = created_at;
  record.mode = "dictate";
  record.source = text;
  record.result = text;
  // Counts bytes, which equals characters for ASCII text: "hello" gives 5. The sums expected by
  // the read tests build on this.
  record.character_count = static_cast<std::uint32_t>(text.size());
  record.duration_ms = 1000;
  return record;
}

}  // namespace velmora::history_commands_test
