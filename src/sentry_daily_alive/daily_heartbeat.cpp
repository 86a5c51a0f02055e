/*
 * Reports once per Beijing day that this installation is alive and keeps the last reported day in
 * the local store. Starting spawns cycle_forever, which runs one cycle and hands it a done
 * callback that arms the timer for the next. Within a cycle, due_today decides under the store
 * lock, the send runs on the reporting lane, and record_day takes the lock again only after a
 * successful flush. Each way out of a cycle has to call done, because nothing else schedules the
 * next one.
 */
#include "sentry_daily_alive/daily_heartbeat.h"

#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.h"
#include "crash_reporting/error_reporting.h"
#include "crash_reporting/native_crash.h"
#include "state/app_state.h"
#include "store/calendar_date.h"
#include "store/local_store_access.h"
#include "store/store_counters.h"
#include "store/store_load.h"

namespace velmora::sentry_daily_alive {
namespace {

constexpr std::string_view log_target = "velmora_lib::sentry_daily_alive";
constexpr std::string_view alive_environment = "production";
// Also the retry delay: a day that could not be sent is tried again an hour later.
constexpr std::chrono::seconds cycle_period{3600};

struct Due {
  std::string device_id;
};

// Under the store lock: the device id when today's transaction is due.
std::optional<Due> due_today(state::AppState& app_state, const store::CalendarDate& today) {
  return app_state.with_store([&today](state::StoreAccess& access) -> std::optional<Due> {
    store::LocalStore* local = store::local_store_of(access);
    // Without a local store there is nowhere to remember the day, so the cycle is skipped.
    if (local == nullptr) return std::nullopt;
    const auto& days = local->data.sentry_daily_alive_days;
    if (const auto found = days.find(std::string(alive_environment)); found != days.end()) {
      // A day that does not read, or an earlier one, leaves today due.
      if (auto stored = store::parse_calendar_date(found->second); stored.has_value()) {
        const auto& day = stored.value();
        // The tuples compare year, then month, then day. Using >= rather than == also covers a
        // clock that was set back: with 2025-03-02 stored and 2025-03-01 as today, nothing is sent
        // until 2025-03-03.
        if (std::tie(day.year, day.month, day.day) >= std::tie(today.year, today.month, today.day))
          return std::nullopt;
      }
    }
    // Reached only when today is due, so a day already reported does not touch the device id. A
    // failure here counts as not due, and the next cycle tries again.
    auto device_id = store::ensure_device_id(*local);
    if (!device_id.has_value()) {
      core::log_warn(log_target, "failed to read device id for Sentry daily heartbeat: " + device_id.error().message);
      return std::nullopt;
    }
    return Due{std::move(device_id).value()};
  });
}

// Takes the day text fixed at the start of the cycle, so a send that runs past midnight is
// recorded under the day it reported.
void record_day(state::AppState& app_state, const std::string& day) {
  app_state.with_store([&day](state::StoreAccess& access) {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return;
    if (auto recorded = store::record_daily_alive_day(*local, std::string(alive_environment), day);
        !recorded.has_value()) {
      core::log_warn(log_target, "failed to persist Sentry daily heartbeat date: " + recorded.error().message);
    } else {
      core::log_info(log_target, "Sentry daily heartbeat sent for Beijing calendar day " + day);
    }
  });
}

store::CalendarDate beijing_day(std::chrono::system_clock::time_point now) {
  // Shifting by 8 hours before cutting to whole days makes the UTC calendar yield the Beijing
  // date: 2025-03-01 17:30 UTC becomes 01:30 on 2025-03-02.
  const auto shifted = std::chrono::floor<std::chrono::days>(now + std::chrono::hours(8));
  const std::chrono::year_month_day date{shifted};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

// Each callback holds its own share of seams, which keeps them alive between cycles. The app is
// held by reference and must outlive the chain.
void cycle_forever(state::App& app, std::shared_ptr<const HeartbeatSeams> seams) {
  run_heartbeat_cycle(app, *seams, [&app, seams] {
    seams->after(cycle_period, [&app, seams] { cycle_forever(app, seams); });
  });
}

}  // namespace

std::string beijing_day_text(std::chrono::system_clock::time_point now) {
  return store::format_calendar_date(beijing_day(now));
}

HeartbeatSeams default_heartbeat_seams(state::App& app) {
  HeartbeatSeams seams;
  seams.now = [] { return std::chrono::system_clock::now(); };
  seams.send = [](const std::string& user_id, const std::string& day) {
    return crash_reporting::report_daily_alive(user_id, day);
  };
  core::Runtime* runtime = &app.runtime();
  seams.after = [runtime](std::chrono::seconds delay, std::function<void()> next) {
    // The timer keeps itself alive through its own handler.
    auto timer = std::make_shared<asio::steady_timer>(runtime->io(), delay);
    timer->async_wait([timer, next = std::move(next)](const std::error_code& error) {
      // A cancelled wait arrives as an error and drops next, which ends the chain of cycles.
      if (!error) next();
    });
  };
  return seams;
}

void run_heartbeat_cycle(state::App& app, const HeartbeatSeams& seams, std::function<void()> done) {
  const store::CalendarDate today = beijing_day(seams.now());
  const std::string day = store::format_calendar_date(today);
  state::AppState& app_state = state::app_state(app);
  const auto due = due_today(app_state, today);
  if (!due.has_value()) {
    done();
    return;
  }
  const std::string user_id = crash_reporting::md5_hex_upper(due->device_id);
  // The flush waits on the collector: on the best-effort network lane.
  app.runtime().spawn_network(core::NetworkLane::reporting, [&app_state, send = seams.send, user_id, day,
                                                            done = std::move(done)] {
    bool flushed = false;
    try {
      flushed = send(user_id, day);
    } catch (const std::exception& failure) {
      core::log_warn(log_target, std::string("Sentry daily heartbeat task failed: ") + failure.what());
      done();
      return;
    } catch (...) {
      core::log_warn(log_target, "Sentry daily heartbeat task failed: task panicked");
      done();
      return;
    }
    // The day stays unrecorded after a failed flush, so the next cycle still finds it due.
    if (!flushed) {
      core::log_warn(log_target, "Sentry daily heartbeat was not flushed; it will retry later");
    } else {
      record_day(app_state, day);
    }
    done();
  });
}

void start_sentry_daily_heartbeat(state::App& app) { start_sentry_daily_heartbeat(app, default_heartbeat_seams(app)); }

void start_sentry_daily_heartbeat(state::App& app, HeartbeatSeams seams) {
  auto held = std::make_shared<const HeartbeatSeams>(std::move(seams));
  state::App* handle = &app;
  app.runtime().spawn([handle, held] { cycle_forever(*handle, held); });
}

}  // namespace velmora::sentry_daily_alive
