#pragma once

// The island notice: at most one short notice at a time in the
// "island-notice" window over whatever the user works in. Two kinds: the
// typing hint (the dictation shortcut, at most once in 48 hours and never
// again on a day it was dismissed) and the update offer (once per version
// and run, while neither the main nor the settings window is on screen).
//
// The host decides everything: a notice is queued here, sent to the page,
// and the window is shown only once the page reports it laid out; it goes
// when its time is up, on dismissal, when the update is opened, when the
// conditions that allowed it no longer hold, or when another module clears
// it. While a notice is current or an update offer waits, a task looks at
// the state ten times a second on the main thread; otherwise it rests until
// one of them begins, as an idle program has nothing to look at.
//
// Locks: the notice state's mutex is held for field reads and writes only:
// never across a window operation, an emit, a store save, or while a port
// takes another lock. The neighbours take the application state's and the
// dictation session's locks one after the other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/shell.h"

namespace velmora::windows {

inline constexpr char kIslandNoticeChangedEvent[] = "island-notice:changed";
inline constexpr char kAppUpdateOpenEvent[] = "app-update:open";
inline constexpr std::chrono::milliseconds kIslandTick{100};
inline constexpr std::chrono::milliseconds kQueuedLifetime{5'000};
inline constexpr std::chrono::milliseconds kPresentedUpdateLifetime{12'000};
inline constexpr std::chrono::milliseconds kPresentedTypingLifetime{3'000};
inline constexpr std::int64_t kTypingHintCooldownMs = 172'800'000;

struct IslandNotice {
  std::uint64_t id = 0;
  std::string kind;  // "typing" or "update"
  std::string language;
  std::string shortcut;
  std::string version;
  friend bool operator==(const IslandNotice&, const IslandNotice&) = default;
};
std::string island_notice_json(const IslandNotice& notice);

struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};
// The calendar date of `unix_ms` in the system's time zone (TZ).
LocalDate local_date_of(std::int64_t unix_ms);

struct TypingHintFacts {
  std::optional<LocalDate> dismissed_date;
  std::optional<std::int64_t> last_shown_at_ms;
};

struct NoticeSettings {
  std::string ui_language;
  std::optional<std::string> first_polish_hotkey;
};

// The login, the session, the settings and the updater; the two clocks ride
// along.
struct IslandNeighbours {
  std::function<bool()> signed_in;
  // A dictation active, onboarding, shortcut capture, or status connecting,
  // recording or processing.
  std::function<bool()> session_busy;
  std::function<NoticeSettings()> settings;
  std::function<TypingHintFacts()> typing_hint_facts;
  // Set in memory and save; the error is the save's (the value stays).
  std::function<Result<void>(std::int64_t unix_ms)> store_typing_hint_shown;
  std::function<Result<void>(LocalDate date)> store_typing_hint_dismissed;
  // The pending update's version, none when there is none.
  std::function<std::optional<std::string>()> pending_update_version;
  std::function<Result<void>()> show_main_window;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::int64_t()> now_unix_ms;
};

// A window with `label` exists, is visible and is not minimized; a failed
// query counts as not visible, resp. not minimized.
bool is_window_shown(shell::Shell& shell, const std::string& label);

class IslandNotices {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::windows::IslandNotices";

  IslandNotices(shell::Shell& shell, IslandNeighbours neighbours);

  // Commands of the island-notice page.
  std::optional<IslandNotice> subscribe();
  // Nothing, or the error text of showing the window.
  std::optional<std::string> presented(std::uint64_t id);
  void dismiss(std::uint64_t id);
  std::optional<std::string> open_update(std::uint64_t id);
  bool present_update_notice();

  // For other modules.
  void clear();
  // The update offer the updater settled on (none: it holds none).
  void reconcile_update_notice(const std::optional<std::string>& version);
  // For each typing report of the input helper: posts the check.
  void start_typing_hint_check();
  void run_typing_hint_check();
  void tick();
  void present(const std::string& kind, const std::string& version);
  // For the task: whether the next tick is due. Answering false rests the
  // task; `resume` (any thread) is called once a notice or an update offer
  // needs it again.
  bool tick_needed();
  void set_tick_resume(std::function<void()> resume);

  std::optional<std::string> suppression_reason();
  bool typing_hint_blocked();
  bool typing_hint_cooldown_elapsed();
  Result<void> show_window();

  // For tests.
  std::optional<IslandNotice> current();
  std::optional<std::string> pending_update();

 private:
  struct Active {
    IslandNotice notice;
    std::chrono::steady_clock::time_point deadline;
    bool presented = false;
  };

  shell::Shell& shell_;
  IslandNeighbours neighbours_;
  std::mutex mutex_;
  std::optional<Active> current_;
  std::optional<std::string> pending_update_version_;
  std::set<std::string> presented_update_versions_;
  std::uint64_t last_id_ = 0;
  bool renderer_ready_ = false;
  // Decided under the mutex together with the fields the tick looks at, so
  // a notice queued while the task goes to rest still wakes it.
  bool ticking_ = false;
  std::function<void()> resume_ticking_;

  // Under the lock: whether the task must be woken (the caller does so
  // after unlocking).
  bool wake_ticking_locked();
  void resume_ticking();
};

// Posts a tick to the main thread every 100 ms while the notices need one,
// until a post is refused.
void spawn_island_notice_task(shell::Shell& shell, IslandNotices& notices,
                              std::function<void(std::chrono::milliseconds, std::function<void()>)> after);

}  // namespace velmora::windows
