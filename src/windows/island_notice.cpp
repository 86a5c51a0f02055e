/*
 * Takes a notice from queueing to removal. present stores it in current_ with a short deadline and
 * sends it to the page; the page answers through presented, which checks the conditions again,
 * shows the window and sets a new deadline. An update offer waits in pending_update_version_ until
 * tick can present it, while a typing hint is presented at once or dropped. Nothing is queued
 * before the page has called subscribe. The mutex is released around window calls, so state read
 * before such a call may be out of date after it.
 */
#include "windows/island_notice.h"

#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"

namespace velmora::windows {

namespace {

constexpr std::string_view kTarget = "velmora_lib::island_notice";
constexpr double kIslandWidth = 380;
constexpr double kIslandHeight = 140;
constexpr double kIslandMargin = -20;
constexpr char kTyping[] = "typing";
constexpr char kUpdate[] = "update";

const char* flag(bool value) { return value ? "true" : "false"; }

// On overflow the wrapped result is discarded and the sign of b tells the direction: subtracting a
// negative number went too high, so the maximum is returned, otherwise the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Falls back to the primary monitor when none is found under the cursor. With no result,
// show_window still shows the window but registers no placement.
std::optional<shell::Monitor> island_monitor(shell::Shell& shell) {
  if (auto under = monitor_under_cursor(shell)) return under;
  auto monitors = shell.monitors();
  if (!monitors.has_value()) return std::nullopt;
  for (const auto& monitor : monitors.value()) {
    if (monitor.primary) return monitor;
  }
  return std::nullopt;
}

}  // namespace

std::string island_notice_json(const IslandNotice& notice) {
  nlohmann::ordered_json out;
  out["id"] = notice.id;
  out["kind"] = notice.kind;
  out["language"] = notice.language;
  out["shortcut"] = notice.shortcut;
  out["version"] = notice.version;
  return out.dump();
}

LocalDate local_date_of(std::int64_t unix_ms) {
  // Division truncates toward zero, so a negative remainder takes one second more off: -1 ms gives
  // 0 - 1 = -1 s, which belongs to the day before the epoch in UTC, not to the epoch's own day.
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  // localtime_r is not required to read TZ itself, so the zone is loaded first.
  tzset();
  localtime_r(&seconds, &local);
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

bool is_window_shown(shell::Shell& shell, const std::string& label) {
  if (!shell.has_window(label)) return false;
  auto state = shell.window_state(label);
  if (!state.has_value()) return false;
  return state.value().visible && !state.value().minimized;
}

IslandNotices::IslandNotices(shell::Shell& shell, IslandNeighbours neighbours) : shell_(shell), neighbours_(std::move(neighbours)) {}

std::optional<IslandNotice> IslandNotices::current() {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->notice;
}

std::optional<std::string> IslandNotices::pending_update() {
  std::lock_guard lock(mutex_);
  return pending_update_version_;
}

// Drops whichever notice is current, whatever its id. The state goes first, so a presented call
// still showing the window finds its notice gone. pending_update_version_ is left alone: an offer
// cleared before it was presented is tried again by a later tick.
void IslandNotices::clear() {
  {
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  if (!shell_.has_window(kIslandNoticeLabel)) return;
  (void)shell_.hide(kIslandNoticeLabel);
  (void)shell_.emit_to(kIslandNoticeLabel, kIslandNoticeChangedEvent, "null");
}

// The first condition that holds gives the reason. Only run_typing_hint_check logs the text;
// presented and tick just ask whether there is one.
std::optional<std::string> IslandNotices::suppression_reason() {
  if (!neighbours_.signed_in()) return "signed-out";
  if (neighbours_.session_busy()) return "recording-or-onboarding";
  for (const char* label : {kRecorderLabel, kHotWordToastLabel, "login", kLanguagePickerLabel, kAskResultLabel}) {
    if (is_window_shown(shell_, label)) return "auxiliary-window-visible";
  }
  return std::nullopt;
}

bool IslandNotices::typing_hint_blocked() {
  const auto facts = neighbours_.typing_hint_facts();
  // Compares calendar dates, not elapsed time: a dismissal at 23:50 stops blocking here ten
  // minutes later. The cooldown is a separate test.
  if (facts.dismissed_date && *facts.dismissed_date == local_date_of(neighbours_.now_unix_ms())) return true;
  // Any focused window of the program blocks the hint; a window whose state cannot be read counts
  // as unfocused.
  for (const auto& label : shell_.window_labels()) {
    auto state = shell_.window_state(label);
    if (state.has_value() && state.value().focused) return true;
  }
  return false;
}

// Measured on the wall clock, as the time is stored across runs. A hint shown at 0 may return at
// exactly 172,800,000 ms; if the clock was set back, the difference is negative and the cooldown
// still holds.
bool IslandNotices::typing_hint_cooldown_elapsed() {
  const auto facts = neighbours_.typing_hint_facts();
  if (!facts.last_shown_at_ms) return true;
  return saturating_sub(neighbours_.now_unix_ms(), *facts.last_shown_at_ms) >= kTypingHintCooldownMs;
}

// The posted job holds a plain pointer to this object, which must outlive it. If the post is
// refused, the check is dropped.
void IslandNotices::start_typing_hint_check() {
  (void)shell_.run_on_main([this] { run_typing_hint_check(); });
}

void IslandNotices::run_typing_hint_check() {
  if (auto reason = suppression_reason()) {
    core::log_info(kTarget, "[typing-hint] action=suppressed reason=" + *reason);
    return;
  }
  if (typing_hint_blocked() || !typing_hint_cooldown_elapsed()) {
    core::log_info(kTarget, "[typing-hint] action=suppressed reason=dismissed-cooldown-or-own-window");
    return;
  }
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    // A waiting update offer takes precedence over the hint. The lock is released before present
    // runs, so present tests current_ again for itself.
    busy = pending_update_version_.has_value() || current_.has_value();
  }
  if (busy) {
    core::log_info(kTarget, "[typing-hint] action=suppressed reason=cooldown-or-pending-notice");
    return;
  }
  present(kTyping, "");
}

void IslandNotices::present(const std::string& kind, const std::string& version) {
  const NoticeSettings settings = neighbours_.settings();
  IslandNotice notice;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A refused notice is not kept here: a typing hint is lost, while an update offer stays in
    // pending_update_version_ for the next tick.
    if (!renderer_ready_ || current_) {
      core::log_info(kTarget, "[popup] action=deferred kind=" + kind + " rendererReady=" + flag(renderer_ready_) +
                                 " active=" + flag(current_.has_value()));
      return;
    }
    const std::string shortcut = settings.first_polish_hotkey.value_or("");
    // A hint without a shortcut has nothing to tell, so it ends before an id is used up. An update
    // goes out even with an empty shortcut.
    if (kind == kTyping && shortcut.empty()) return;
    // Ids start at 1 and are not reused within a run, which lets presented, dismiss and
    // open_update ignore a late call about an earlier notice.
    notice = IslandNotice{++last_id_, kind, settings.ui_language, shortcut, version};
    // If the page never reports this notice, tick removes it at this deadline, so it cannot block
    // later ones for good.
    current_ = Active{notice, neighbours_.now() + kQueuedLifetime, false};
    wake = wake_ticking_locked();
  }
  if (wake) resume_ticking();
  if (!shell_.has_window(kIslandNoticeLabel)) {
    clear();
    return;
  }
  core::log_info(kTarget, "[popup] action=queued kind=" + kind + " id=" + std::to_string(notice.id));
  // A page that did not get the notice will not report it, so it is dropped now instead of holding
  // the place until its deadline.
  if (auto sent = shell_.emit_to(kIslandNoticeLabel, kIslandNoticeChangedEvent, island_notice_json(notice));
      !sent.has_value()) {
    core::log_warn(kTarget, "failed to send island notice: " + sent.error().message);
    clear();
  }
}

// Because present refuses until renderer_ready_ is set, the first call returns nothing. A repeated
// call, as from a reloaded page, gets the notice still current.
std::optional<IslandNotice> IslandNotices::subscribe() {
  std::lock_guard lock(mutex_);
  renderer_ready_ = true;
  core::log_info(kTarget, "[popup] action=renderer-ready");
  if (!current_) return std::nullopt;
  return current_->notice;
}

std::optional<std::string> IslandNotices::presented(std::uint64_t id) {
  std::string kind;
  {
    std::lock_guard lock(mutex_);
    // A second report for the same notice stops here, so it cannot push the deadline out.
    if (!current_ || current_->notice.id != id || current_->presented) return std::nullopt;
    kind = current_->notice.kind;
  }
  // Up to five seconds may have passed since queueing, so the conditions are tested again just
  // before the window appears.
  if (suppression_reason()) {
    clear();
    return std::nullopt;
  }
  if (kind == kUpdate && (is_window_shown(shell_, kMainLabel) || is_window_shown(shell_, kSettingsLabel))) {
    clear();
    return std::nullopt;
  }
  if (kind == kTyping && (typing_hint_blocked() || !typing_hint_cooldown_elapsed())) {
    clear();
    return std::nullopt;
  }
  if (auto shown = show_window(); !shown.has_value()) {
    clear();
    return shown.error().message;
  }
  bool marked = false;
  {
    std::lock_guard lock(mutex_);
    // The window was shown without the lock, so the notice may have been cleared or replaced
    // meanwhile; only the same one is marked.
    if (current_ && current_->notice.id == id && !current_->presented) {
      marked = true;
      current_->presented = true;
      // Counts from now and replaces the queue deadline: reported 1 s after queueing, a typing
      // hint ends at 4 s and an update at 13 s.
      current_->deadline = neighbours_.now() + (kind == kUpdate ? kPresentedUpdateLifetime : kPresentedTypingLifetime);
      if (kind == kUpdate) {
        presented_update_versions_.insert(current_->notice.version);
        // Reset only when equal, since another version may have been put there while the window
        // was being shown.
        if (pending_update_version_ == current_->notice.version) pending_update_version_.reset();
      }
    }
  }
  if (!marked) {
    // The notice went while its window was being shown, and its clear may
    // have hidden the window before the show: hide it again unless a newer
    // notice holds it, deciding and hiding in one step on the main thread.
    (void)shell_.run_on_main([this] {
      bool idle = false;
      {
        std::lock_guard lock(mutex_);
        idle = !current_.has_value();
      }
      if (idle && shell_.has_window(kIslandNoticeLabel)) (void)shell_.hide(kIslandNoticeLabel);
    });
  }
  if (marked && kind == kTyping) {
    // The cooldown starts only for a hint that was marked as presented, so one cleared while
    // queued does not use it up.
    if (auto saved = neighbours_.store_typing_hint_shown(neighbours_.now_unix_ms()); !saved.has_value()) {
      core::log_warn(kTarget, "[typing-hint] failed to persist cooldown: " + saved.error().message);
    }
  }
  core::log_info(kTarget, "[popup] action=presented kind=" + kind + " id=" + std::to_string(id));
  return std::nullopt;
}

void IslandNotices::dismiss(std::uint64_t id) {
  std::string kind;
  {
    std::lock_guard lock(mutex_);
    // A notice the page has not yet reported as presented cannot be dismissed, so no dismissal
    // date is stored for a hint nobody saw.
    if (!current_ || current_->notice.id != id || !current_->presented) return;
    kind = current_->notice.kind;
  }
  if (kind == kTyping) {
    if (auto saved = neighbours_.store_typing_hint_dismissed(local_date_of(neighbours_.now_unix_ms())); !saved.has_value()) {
      core::log_warn(kTarget, "[typing-hint] failed to persist daily dismissal: " + saved.error().message);
    }
  }
  clear();
}

std::optional<std::string> IslandNotices::open_update(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->notice.id != id || current_->notice.kind != kUpdate) return std::nullopt;
  }
  // Cleared before the main window is asked for, so the notice is gone even if showing that window
  // fails.
  clear();
  if (auto shown = neighbours_.show_main_window(); !shown.has_value()) return shown.error().message;
  if (!shell_.has_window(kMainLabel)) return std::nullopt;
  if (auto sent = shell_.emit_to(kMainLabel, kAppUpdateOpenEvent, "null"); !sent.has_value()) {
    return sent.error().message;
  }
  return std::nullopt;
}

// Only queues the offer; tick presents it. True means that an update exists and neither window is
// shown, not that something was queued: a version already presented in this run also gives true.
bool IslandNotices::present_update_notice() {
  if (is_window_shown(shell_, kMainLabel) || is_window_shown(shell_, kSettingsLabel)) return false;
  const auto version = neighbours_.pending_update_version();
  if (!version) return false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (presented_update_versions_.count(*version) == 0) {
      pending_update_version_ = *version;
      wake = wake_ticking_locked();
    }
  }
  if (wake) resume_ticking();
  return true;
}

void IslandNotices::reconcile_update_notice(const std::optional<std::string>& version) {
  bool stale = false;
  {
    std::lock_guard lock(mutex_);
    // Only removes. With "1.2" waiting and "1.3" passed in, the old offer is dropped, and "1.3" is
    // queued only by a later present_update_notice.
    if (pending_update_version_ && (!version || *version != *pending_update_version_)) pending_update_version_.reset();
    stale = current_ && current_->notice.kind == kUpdate && (!version || current_->notice.version != *version);
  }
  if (stale) clear();
}

bool IslandNotices::tick_needed() {
  std::lock_guard lock(mutex_);
  // Storing the answer matters: once it is false the loop stops, and wake_ticking_locked must see
  // that to start it again.
  ticking_ = current_.has_value() || pending_update_version_.has_value();
  return ticking_;
}

void IslandNotices::set_tick_resume(std::function<void()> resume) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    resume_ticking_ = std::move(resume);
    // A notice queued before the callback was set could not wake anything, so the need is tested
    // again here.
    wake = wake_ticking_locked();
  }
  if (wake) resume_ticking();
}

// True only on the change from resting to needed. It sets ticking_ itself, so a second caller gets
// false and no second loop runs beside the first.
bool IslandNotices::wake_ticking_locked() {
  if (ticking_ || !resume_ticking_) return false;
  ticking_ = current_.has_value() || pending_update_version_.has_value();
  return ticking_;
}

void IslandNotices::resume_ticking() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the call happens unlocked: the callback may lead back to tick_needed, which
    // takes this same non-recursive mutex.
    resume = resume_ticking_;
  }
  resume();
}

// Works on a snapshot taken under one lock, as the window queries that follow must run without it.
void IslandNotices::tick() {
  std::optional<std::string> kind;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::string> pending;
  {
    std::lock_guard lock(mutex_);
    if (current_) {
      kind = current_->notice.kind;
      deadline = current_->deadline;
    }
    pending = pending_update_version_;
  }
  if (!kind && !pending) return;
  const auto reason = suppression_reason();
  if (kind) {
    if (reason) {
      clear();
      return;
    }
    if (neighbours_.now() >= deadline) {
      clear();
    } else if (*kind == kUpdate && (is_window_shown(shell_, kMainLabel) || is_window_shown(shell_, kSettingsLabel))) {
      clear();
    } else if (*kind == kTyping && typing_hint_blocked()) {
      clear();
    }
  } else if (reason) {
    // The offer stays pending and is tried again on the next tick.
    return;
  }
  // Also reached after a clear above, so an offer that waited behind an expired typing hint is
  // queued in the same tick. If a notice still stands, present refuses because current_ is set.
  if (is_window_shown(shell_, kMainLabel) || is_window_shown(shell_, kSettingsLabel) || !pending) return;
  present(kUpdate, *pending);
}

Result<void> IslandNotices::show_window() {
  if (!shell_.has_window(kIslandNoticeLabel)) return make_error(ErrorCode::not_found, "提示窗口尚未创建。");
  if (auto monitor = island_monitor(shell_)) {
    auto placement = compute_overlay_placement(bottom_centre_placement(monitor_area(*monitor), kIslandMargin),
                                               kIslandWidth, kIslandHeight);
    if (!placement.has_value()) return placement.error();
    if (auto registered = register_overlay_placement(shell_, kIslandNoticeLabel, placement.value());
        !registered.has_value()) {
      return registered;
    }
  }
  // Shown on top without activation: the focus stays where the user works.
  return shell_.set_native_topmost_visible(kIslandNoticeLabel, true);
}

// Each delayed call posts one tick and then arms the next, so the first tick comes one interval
// after a wake, not at once. The loop holds plain pointers to the shell and the notices, which
// must outlive it.
void spawn_island_notice_task(shell::Shell& shell, IslandNotices& notices,
                              std::function<void(std::chrono::milliseconds, std::function<void()>)> after) {
  struct Loop : std::enable_shared_from_this<Loop> {
    shell::Shell* shell;
    IslandNotices* notices;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    void next() {
      // The callback owns the loop through self; while the task rests, the resume callback alone
      // keeps it alive.
      after(kIslandTick, [self = shared_from_this()] {
        if (!self->notices->tick_needed()) return;
        if (!self->shell->run_on_main([notices = self->notices] { notices->tick(); }).has_value()) return;
        self->next();
      });
    }
  };
  // Must be created as a shared_ptr, since next calls shared_from_this.
  auto loop = std::make_shared<Loop>();
  loop->shell = &shell;
  loop->notices = &notices;
  loop->after = std::move(after);
  // A refused post leaves the task marked as ticking, so nothing wakes it
  // again: the event loop has ended.
  notices.set_tick_resume([loop] { loop->next(); });
}

}  // namespace velmora::windows
