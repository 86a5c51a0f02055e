/*
 * Runs history retention followed by the orphan sweep, once after a start delay and then on a
 * fixed period. The timer chain keeps itself going: each fired wait cleans up, moves the due time
 * on and asks for the next wait, and the shared task lives through the callbacks that hold it. The
 * sweep copies the store path and account key under the store lock, walks the folder without it,
 * and takes it again briefly for each old archive to ask whether a record still names it. Failures
 * end in a log line, so the next wait is still scheduled.
 */
#include "recordings/cleanup_task.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "common/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "recordings/audio_cleanup.h"
#include "recordings/recording_store.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

Error system_failure(const std::error_code& error) {
  return make_error(ErrorCode::io_failed, store::os_error_text(error.value()));
}

// The name ".tmp" itself matches, as does ".a.flac.tmp"; "a.tmp" does not, for want of the leading
// dot.
bool is_stale_temporary_name(std::string_view name) {
  return name.size() >= 4 && name.front() == '.' && name.ends_with(".tmp");
}

// The default timer: one Asio timer per wait on the runtime's threads.
CleanupTimer runtime_timer(const state::App& app) {
  asio::io_context* io = &app.runtime().io();
  return {[] { return std::chrono::steady_clock::now(); },
          [io](std::chrono::steady_clock::time_point due, std::function<void()> fire) {
            auto timer = std::make_shared<asio::steady_timer>(*io, due);
            // The handler holds the timer because destroying it would cancel the wait. A cancelled
            // wait arrives with an error and does not fire, which ends the chain.
            timer->async_wait([timer, fire = std::move(fire)](const std::error_code& error) {
              if (!error) fire();
            });
          }};
}

void clean_up_once(const state::App& app, std::string_view when) {
  // A failed retention does not skip the sweep. With retention first, audio whose record has just
  // gone is already unreferenced when the sweep asks about it.
  if (auto retained = apply_history_retention(app, std::nullopt); !retained.has_value()) {
    core::log_warn(local_audio_log_target,
                  "[history] " + std::string(when) + " retention cleanup failed: " + retained.error().message);
  }
  if (auto swept = cleanup_orphan_audio(app); !swept.has_value()) {
    core::log_warn(local_audio_log_target, "[local-audio] " + std::string(when) + " cleanup failed: " + swept.error().message);
  }
}

struct CleanupTask : std::enable_shared_from_this<CleanupTask> {
  // Not owned: the app must outlive the waits still pending.
  const state::App* app;
  CleanupTimer timer;
  std::chrono::steady_clock::time_point next_tick;

  void schedule_tick() {
    // A due time already past fires without delay. With ticks due at 24, 48 and 72 hours and a
    // wake-up at 73, three runs follow each other and the next wait is for 96.
    timer.at(next_tick, [self = shared_from_this()] {
      clean_up_once(*self->app, "scheduled");
      // Counted from the ticks, not from now: a late tick is followed at
      // once by the ones it missed.
      self->next_tick += kCleanupPeriod;
      self->schedule_tick();
    });
  }
};

}  // namespace

Result<std::uint32_t> cleanup_orphan_audio(const state::App& app, const std::function<fs::file_time_type()>& now,
                                           const NextEntry& next_entry) {
  state::AppState& app_state = state::app_state(app);
  struct Start {
    fs::path store_file;
    std::string account_key;
  };
  auto start = app_state.with_store([](state::StoreAccess& access) -> Result<Start> {
    const store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the local store is not loaded");
    return Start{local->path, store::audio_storage_key(*local)};
  });
  if (!start.has_value()) return start.error();
  auto root = audio_root_directory(start.value().store_file);
  if (!root.has_value()) return root.error();
  const std::string& key = start.value().account_key;
  const fs::path folder = root.value() / "history" / key;
  std::error_code error;
  // An account without a history folder has nothing to sweep, which is success and not an error.
  if (!fs::is_directory(folder, error)) return 0u;

  std::uint32_t removed = 0;
  fs::directory_iterator entries(folder, error);
  if (error) return system_failure(error);
  const fs::file_time_type current = now();
  for (;; next_entry(entries, error)) {
    // A step that fails leaves the listing at its end: that end is the
    // error's, not the folder's.
    if (error) return system_failure(error);
    if (entries == fs::directory_iterator()) break;
    const fs::directory_entry& entry = *entries;
    const fs::file_status status = entry.symlink_status(error);
    if (error) return system_failure(error);
    const std::string name = entry.path().filename().string();
    // The status is the entry's own, so a symbolic link is passed over, not followed.
    if (!fs::is_regular_file(status) || !text::is_valid_utf8(name)) continue;
    // A regular file: its own time is the one a link would have led to.
    const fs::file_time_type written = fs::last_write_time(entry.path(), error);
    if (error) return system_failure(error);
    // The limit is inclusive: 86,400 seconds is old, 86,399 is not. A file dated in the future is
    // kept.
    const bool old = written <= current && current - written >= kOrphanAge;
    if (!old) continue;

    bool remove = false;
    if (is_stale_temporary_name(name)) {
      remove = true;
    } else if (name.size() >= 5 && name.ends_with(".flac") &&
               history_audio_file_path(start.value().store_file, key, key + "/" + name).has_value()) {
      auto named = app_state.with_store([&](state::StoreAccess& access) -> Result<bool> {
        store::LocalStore* local = store::local_store_of(access);
        if (local == nullptr) return make_error(ErrorCode::unavailable, "the local store is not loaded");
        return store::history_refers_to_audio_file(*local, key + "/" + name);
      });
      // Without an answer from the store the sweep stops and keeps the file; files removed before
      // that stay removed, though their count is not reported.
      if (!named.has_value()) return named.error();
      remove = !named.value();
    }
    if (!remove) continue;
    // A separate error code keeps a failed removal apart from `error`, which would end the sweep.
    // A file that vanished meanwhile sets no error and is counted as removed.
    std::error_code failed;
    fs::remove(entry.path(), failed);
    if (failed) {
      core::log_warn(local_audio_log_target, "[local-audio] orphan cleanup pending path=" + entry.path().string() +
                                                " error=" + store::os_error_text(failed.value()));
    } else {
      ++removed;
    }
  }
  return removed;
}

void run_history_cleanup_task(const state::App& app, CleanupTimer timer) {
  if (!timer.at) timer = runtime_timer(app);
  auto task = std::make_shared<CleanupTask>();
  task->app = &app;
  task->timer = std::move(timer);
  task->timer.at(task->timer.now() + kCleanupStartDelay, [task] {
    clean_up_once(*task->app, "startup");
    // The period's first tick is due at once and only starts the count.
    task->next_tick = task->timer.now() + kCleanupPeriod;
    task->schedule_tick();
  });
}

}  // namespace velmora::recordings
