/*
 * Deletes history records and changes the retention policy, keeping slow file work out of the
 * store lock. Both paths change the store under the lock, copy out what later steps need, clean up
 * files with the lock released, then lock again to announce the new state. Because the account may
 * change during the gap, the second locked step compares it with the copied values before sending
 * anything. The store change is not undone when that comparison fails.
 */
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "app/command_tasks.h"
#include "app/history_commands.h"
#include "core/log.h"
#include "recordings/audio_cleanup.h"
#include "shell/reply.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"
#include "store/store_settings.h"

namespace velmora::app {
namespace {

constexpr std::string_view commands_log_target = "velmora_lib::commands";
constexpr std::string_view store_not_loaded_message = "the local store is not loaded";


// Runs `work` on the LocalStore under the store lock.
template <typename F>
auto with_local_store(state::AppState& app_state, F&& work) {
  // The pointer handed to `work` may be null, so each caller tests it. It must not be kept after
  // `work` returns, because the lock ends there and another command may change the store.
  return app_state.with_store([&](state::StoreAccess& access) { return work(store::local_store_of(access)); });
}

// Copies taken under the first lock. The file removal then uses the path and audio key of the
// account whose records went, even if another account signs in meanwhile.
struct DeletionStart {
  std::filesystem::path store_file;
  std::string audio_key;
  records::LoginState login;  // after the deletion, for the second account test
  store::RemovedHistoryRefs removed;
};

// The body of the three deletions: `ids` none means every record of the
// current account, a list (even an empty one) exactly those. Answers the
// store file's history list as JSON, or "[]" when the account changed while
// the files were removed.
Result<std::string> clear_account_history(const state::App& app, state::AppState& app_state,
                                          const std::optional<std::vector<std::string>>& ids,
                                          const std::optional<records::LoginState>& expected_login) {
  auto started = with_local_store(app_state, [&](store::LocalStore* local) -> Result<DeletionStart> {
    if (local == nullptr) return make_error(ErrorCode::unavailable, std::string(store_not_loaded_message));
    // Tested under the same lock as the deletion, so no account switch can fall between the two.
    // With no expected login the test is skipped.
    if (expected_login.has_value() && !store::matches_current_login(*local, *expected_login)) {
      return make_error(ErrorCode::invalid_argument, std::string(store::account_session_changed_code));
    }
    auto removed = store::delete_history_items(*local, ids);
    if (!removed.has_value()) return removed.error();
    // Must come after the deletion and before the lock is released: it then sees the store as the
    // deletion left it, with only the surviving records able to name a file.
    recordings::keep_files_still_named(*local, removed.value());
    return DeletionStart{local->path, store::audio_storage_key(*local), local->data.login, std::move(removed).value()};
  });
  if (!started.has_value()) return started.error();
  const DeletionStart& start = started.value();

  // Outside the lock: file work must not hold up every other command.
  recordings::delete_removed_history_files(start.store_file, start.audio_key, start.removed);

  return with_local_store(app_state, [&](store::LocalStore* local) -> Result<std::string> {
    // The records are already gone, so a changed account is no error here. An empty list is
    // answered and no event is sent, which keeps the other account's records from a page that
    // asked for the former one.
    if (local == nullptr || !store::matches_current_login(*local, start.login)) return std::string("[]");
    return recordings::emit_history_changed(app, *local);
  });
}

}  // namespace

void delete_history_command(CommandCall& call, const std::string& id,
                            const std::optional<records::LoginState>& expected_login) {
  // A list of one id takes the same path as a batch. File removal runs within this call, unlike
  // the batch, which moves it to the blocking pool.
  settle(call.reply,
         clear_account_history(*call.app, call.app_state(), std::vector<std::string>{id}, expected_login));
}

void clear_history_command(CommandCall& call, const std::optional<records::LoginState>& expected_login) {
  settle(call.reply, clear_account_history(*call.app, call.app_state(), std::nullopt, expected_login));
}

void delete_history_batch_command(CommandCall& call, std::vector<std::string> ids, records::LoginState expected_login) {
  // The task can outlive the call, so it owns the ids and the login. Wrapping the login in an
  // optional means the account test always runs for a batch.
  answer_from_blocking_pool(call, [ids = std::move(ids), expected = std::optional(std::move(expected_login))](
                                      state::App& app) { return clear_account_history(app, state::app_state(app), ids, expected); });
}

void set_history_retention_command(CommandCall& call, bool keep_history, std::optional<std::uint16_t> retention_days,
                                   const records::LoginState& expected_login) {
  state::AppState& app_state = call.app_state();

  struct Saved {
    records::DictationSettings settings;
    std::string audio_key;
  };
  // The policy and the audio key are read under one lock, so the cleanup below works on the
  // account whose policy was stored.
  auto saved = with_local_store(app_state, [&](store::LocalStore* local) -> Result<Saved> {
    if (local == nullptr) return make_error(ErrorCode::unavailable, std::string(store_not_loaded_message));
    auto stored = store::update_history_retention(*local, keep_history, retention_days, expected_login);
    if (!stored.has_value()) return stored.error();
    return Saved{std::move(stored).value(), store::audio_storage_key(*local)};
  });
  // A failed update ends the command before any cleanup, so a refused policy deletes nothing.
  if (!saved.has_value()) {
    call.reply.reject_message(saved.error().message);
    return;
  }

  // Also when nothing changed: a policy already in force is applied again.
  if (auto applied = recordings::apply_history_retention(*call.app, saved.value().audio_key); !applied.has_value()) {
    // Only logged: the policy is already stored, so rejecting would tell the page that its change
    // was lost.
    core::log_warn(commands_log_target, "[history] retention cleanup after policy change failed: " + applied.error().message);
  }

  with_local_store(app_state, [&](store::LocalStore* local) {
    // After a switch the windows show the other account's settings.
    if (local == nullptr || store::audio_storage_key(*local) != saved.value().audio_key) return;
    // Sends the settings as they are now, not the saved copy, so a change made by another command
    // during the cleanup is included.
    call.app->shell().emit_all("settings:changed", records::write_dictation_settings_json(local->data.settings));
  });
  // The caller gets the settings its own update produced, even when the account has changed since
  // and no event went out.
  call.resolve(records::write_dictation_settings_json(saved.value().settings));
}

}  // namespace velmora::app
