/*
 * Joins the island notices to the rest of the program. The notices reach the login, the dictation
 * session, the settings, the pending update and the clocks through a set of closures, and write
 * the typing-hint facts back to the local store the same way. register_island_notices has to run
 * before spawn_island_notice_task, which looks the registered state up and gives up quietly
 * without it. The page's commands look up the same state and turn its answers into replies.
 */
#include "app/island_wiring.h"
#include "updates/pending_update.h"

#include <memory>

#include "app/dictation_commands.h"
#include "app/services.h"
#include "commands/asio_timers.h"
#include "commands/dictation_control.h"
#include "state/app_state.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "windows/island_notice.h"
#include "windows/main_window.h"

namespace velmora::app {

namespace {

// A type of its own lets these timers be kept in the app's registry under their own state name.
struct IslandTimers {
  static constexpr std::string_view kStateName = "velmora_lib::windows::IslandTimers";
  explicit IslandTimers(core::Runtime& runtime) : timers(runtime) {}
  commands::AsioTimers timers;
};

// Runs the change and the save inside one with_store call, so both work on the same open store.
// Without an open store the change is not run and the caller gets an unavailable error; otherwise
// the result is that of the save, which comes after the change in memory.
Result<void> change_local_store(state::App& app, const std::function<void(store::LocalStore&)>& change) {
  return state::app_state(app).with_store([&](state::StoreAccess& access) -> Result<void> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the store is not open");
    change(*local);
    return store::save_store(*local);
  });
}

// The closures keep a reference to the app, not a copy, so the app must outlive the notices that
// hold them. They look their state up when called, so a module registered later is still found.
windows::IslandNeighbours program_island_neighbours(state::App& app) {
  windows::IslandNeighbours neighbours;
  neighbours.signed_in = [&app] {
    return state::app_state(app).with_store([](const state::StoreAccess& store) { return store.login().logged_in; });
  };
  // Busy covers more than a running recording: onboarding, hotkey capture, connecting and
  // processing count too. A session that is still connecting, with the other flags off, therefore
  // answers true. Without dictation control there is no session, and the answer is false.
  neighbours.session_busy = [&app] {
    auto* control = dictation_control(app);
    if (control == nullptr) return false;
    return control->with_session([](const commands::DictationSession& s) {
      return s.active || s.onboarding_active || s.hotkey_capture_active ||
             s.status == records::RecorderStatus::connecting || s.status == records::RecorderStatus::recording ||
             s.status == records::RecorderStatus::processing;
    });
  };
  neighbours.settings = [&app] {
    return state::app_state(app).with_store([](state::StoreAccess& access) {
      windows::NoticeSettings settings;
      if (store::LocalStore* local = store::local_store_of(access)) {
        settings.ui_language = local->data.settings.ui_language;
        // Calling front() on an empty vector is undefined, so the hotkey keeps its default when
        // the list is empty.
        if (!local->data.settings.polish_hotkeys.empty()) {
          settings.first_polish_hotkey = local->data.settings.polish_hotkeys.front();
        }
      }
      return settings;
    });
  };
  neighbours.typing_hint_facts = [&app] {
    return state::app_state(app).with_store([](state::StoreAccess& access) {
      windows::TypingHintFacts facts;
      if (store::LocalStore* local = store::local_store_of(access)) {
        // The store and the notices have separate date types, so the date is carried over field by
        // field here and back again when a dismissal is stored. With no stored date the fact keeps
        // its default.
        if (const auto& date = local->data.typing_hint_dismissed_date) {
          facts.dismissed_date = windows::LocalDate{date->year, date->month, date->day};
        }
        facts.last_shown_at_ms = local->data.typing_hint_last_shown_at_ms;
      }
      return facts;
    });
  };
  neighbours.store_typing_hint_shown = [&app](std::int64_t unix_ms) {
    return change_local_store(app, [unix_ms](store::LocalStore& local) {
      local.data.typing_hint_last_shown_at_ms = unix_ms;
    });
  };
  neighbours.store_typing_hint_dismissed = [&app](windows::LocalDate date) {
    return change_local_store(app, [date](store::LocalStore& local) {
      local.data.typing_hint_dismissed_date = store::CalendarDate{date.year, date.month, date.day};
    });
  };
  // No registered update state gives the same empty answer as having no version to offer.
  neighbours.pending_update_version = [&app]() -> std::optional<std::string> {
    auto* pending = app.try_state<updates::PendingUpdate>();
    if (pending == nullptr) return std::nullopt;
    return updates::snapshot_pending_update(*pending);
  };
  neighbours.show_main_window = [&app] { return windows::show_main_window(app, windows::call_site()); };
  // Two clocks on purpose: the steady one does not jump when the system time is set, so it suits
  // measuring delays, while the Unix time below still means something after a restart and can be
  // compared with the stored last-shown time.
  neighbours.now = [] { return std::chrono::steady_clock::now(); };
  neighbours.now_unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return neighbours;
}

// The optional holds an error, not a value: a filled one rejects the call with that message, an
// empty one means success and resolves with JSON null.
void answer(CommandCall& call, const std::optional<std::string>& error) {
  if (error) {
    call.reply.reject_message(*error);
  } else {
    call.resolve("null");
  }
}

}  // namespace

void register_island_notices(state::App& app) {
  app.manage(std::make_shared<windows::IslandNotices>(app.shell(), program_island_neighbours(app)));
}

void spawn_island_notice_task(state::App& app) {
  auto* notices = app.try_state<windows::IslandNotices>();
  if (notices == nullptr) return;
  // The registry holds the timers, and the closure below keeps a reference to them, so they must
  // stay registered for as long as the task can ask for a delay.
  auto& timers = app.manage(std::make_shared<IslandTimers>(app.runtime()));
  windows::spawn_island_notice_task(app.shell(), *notices,
                                    [&timers](std::chrono::milliseconds delay, std::function<void()> task) {
                                      timers.timers.after(delay, std::move(task));
                                    });
}

void clear_island_notice(state::App& app) {
  if (auto* notices = app.try_state<windows::IslandNotices>()) notices->clear();
}

void start_typing_hint_check(state::App& app) {
  if (auto* notices = app.try_state<windows::IslandNotices>()) notices->start_typing_hint_check();
}

void reconcile_update_notice(state::App& app, const std::optional<std::string>& version) {
  if (auto* notices = app.try_state<windows::IslandNotices>()) notices->reconcile_update_notice(version);
}

// Subscribing also hands back the notice of the moment, so the page need not wait for the next
// one. With no notice the reply is the JSON text null. When the state is missing, the early return
// relies on state_or_reject having answered the call.
void island_notice_subscribe_command(CommandCall& call) {
  auto* notices = state_or_reject<windows::IslandNotices>(call, "island notice");
  if (notices == nullptr) return;
  const auto notice = notices->subscribe();
  call.resolve(notice ? windows::island_notice_json(*notice) : "null");
}

void island_notice_presented_command(CommandCall& call, std::uint64_t id) {
  if (auto* notices = state_or_reject<windows::IslandNotices>(call, "island notice")) answer(call, notices->presented(id));
}

// Resolves with null whatever the id was, because dismiss gives nothing back to report; the
// presented and open commands, by contrast, can reject with a message.
void dismiss_island_notice_command(CommandCall& call, std::uint64_t id) {
  if (auto* notices = state_or_reject<windows::IslandNotices>(call, "island notice")) {
    notices->dismiss(id);
    call.resolve("null");
  }
}

void open_island_update_command(CommandCall& call, std::uint64_t id) {
  if (auto* notices = state_or_reject<windows::IslandNotices>(call, "island notice")) answer(call, notices->open_update(id));
}

void present_update_notice_command(CommandCall& call) {
  if (auto* notices = state_or_reject<windows::IslandNotices>(call, "island notice")) call.resolve(notices->present_update_notice() ? "true" : "false");
}

}  // namespace velmora::app
