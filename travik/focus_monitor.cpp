/*
 * Classifies the focused element at a session's start and stop on one detached thread, reports the
 * result through the sink, and at the stop can return the focus to the text box remembered from
 * the start. The public methods queue a FocusRequest under the mutex; serve takes requests in
 * order and makes its automation calls without that lock. The generation ties both sides together:
 * start, cancel and reset raise it, stop reuses it, and serve drops a request whose number is no
 * longer current.
 */
#include "travik/focus_monitor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/helper_line.h"

namespace travik {
namespace {

// A copy of all that serve needs, so a later start can replace the shared trace id and sink
// without affecting it. With neither start nor cancel set, it is a stop.
struct FocusRequest {
  std::uint64_t generation = 0;
  std::string trace_id;
  bool start = false;
  bool cancel = false;
  std::uint64_t window = 0;
  LineSink sink;
};

struct FocusShared {
  FocusMonitorSystem system;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<FocusRequest> queue;  // guarded by mutex
  std::string trace_id;            // guarded by mutex
  LineSink sink;                   // guarded by mutex
  bool stop_queued = false;        // guarded by mutex
  bool thread_started = false;     // guarded by mutex
  bool stopping = false;           // guarded by mutex
  // Changed under the mutex; the monitor thread reads it without, around a
  // classification, so that a newer command drops an answer in progress.
  std::atomic<std::uint64_t> generation{0};

  void serve();
};

// Owned by the monitor thread alone.
struct Remembered {
  // The text box focused at the start, or null when the start found none.
  std::unique_ptr<mirelle::AutomationElement> element;
  std::uint64_t generation = 0;
  std::uint64_t window = 0;  // in front at the session's start
};

void FocusShared::serve() {
  // Opened on the thread that uses it. scope is declared before remembered, so the remembered
  // element is released before the scope closes.
  std::unique_ptr<AutomationScope> scope = system.open_automation ? system.open_automation() : nullptr;
  mirelle::Automation* automation = scope ? scope->automation() : nullptr;
  Remembered remembered;
  for (;;) {
    FocusRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || !queue.empty(); });
      // Stopping wins over requests still queued, which are left unserved.
      if (stopping) return;
      request = std::move(queue.front());
      queue.pop_front();
    }
    if (request.generation != generation.load() || request.cancel) {
      // An outdated cancellation can skip this, because the newer start or cancellation behind it
      // releases the element itself.
      if (request.cancel && request.generation == generation.load()) remembered.element.reset();
      continue;
    }
    if (request.start) {
      // Cleared before the window checks below, so a start abandoned there leaves no element from
      // an earlier session.
      remembered.element.reset();
      remembered.generation = request.generation;
      remembered.window = request.window;
    }
    // The window was recorded when the command was given. If another one is in front by now, the
    // focused element would belong to the wrong window.
    if (system.foreground_window() != request.window) continue;
    // A stop in another window than the session's says nothing about its
    // text box, and must never pull the focus back behind the user's back.
    if (!request.start && request.window != remembered.window) continue;
    const std::uint64_t started_ms = system.now_ms();
    std::unique_ptr<mirelle::AutomationElement> focused;
    const FocusState state = classify_focused_element(automation, request.window, system.classifier, focused);
    // Checked again because the classification takes time, in which a new command or a window
    // switch can make its answer stale. A stop queued meanwhile does not void its start, as both
    // carry the same generation.
    if (request.generation != generation.load() || system.foreground_window() != request.window) continue;

    bool restored = false;
    if (request.start) {
      // The generation comparison rules out an element from any other session, and an unknown
      // state leaves the focus where it is.
      if (state == FocusState::in_textbox) remembered.element = std::move(focused);
    } else if (remembered.element && remembered.generation == request.generation &&
               state == FocusState::not_in_textbox) {
      restored = remembered.element->set_focus();
    }
    if (request.sink) {
      // Called without the mutex, so the sink may call back into the monitor. The milliseconds
      // include the time spent restoring the focus.
      request.sink(velmora::helper_line::format_event(
          velmora::helper_line::EventKind::input_focus_status,
          {request.trace_id, request.start ? "start" : "stop", focus_state_word(state),
           restored ? "restored" : "unchanged", std::to_string(system.now_ms() - started_ms)}));
    }
    if (!request.start) remembered.element.reset();
  }
}

class QueuedFocusMonitor final : public FocusMonitor {
 public:
  explicit QueuedFocusMonitor(FocusMonitorSystem system) : shared_(std::make_shared<FocusShared>()) {
    shared_->system = std::move(system);
  }
  // Does not wait for the thread: a request being served may still run to its end and call its
  // sink after the monitor is gone.
  ~QueuedFocusMonitor() override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->changed.notify_all();
  }

  void start(std::string_view trace_id, LineSink sink) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->trace_id.assign(trace_id);
    shared_->sink = std::move(sink);
    shared_->stop_queued = false;
    // fetch_add returns the old value, so adding 1 gives the number now stored: the first session
    // gets 1.
    const std::uint64_t generation = shared_->generation.fetch_add(1) + 1;
    shared_->queue.clear();
    // foreground_window runs here with the mutex held, so it must not call back into this monitor.
    shared_->queue.push_back(FocusRequest{generation, std::string(trace_id), true, false,
                                          shared_->system.foreground_window(), shared_->sink});
    if (!shared_->thread_started) {
      // The thread keeps the shared state alive; nothing joins it.
      std::thread(&FocusShared::serve, shared_).detach();
      // Set after the thread exists, so that if its creation throws, the next start tries again.
      shared_->thread_started = true;
    }
    lock.unlock();
    shared_->changed.notify_one();
  }

  void stop(std::string_view trace_id) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Ignores a stop for another session and a second stop for the same one. A session started
    // with an empty trace id cannot be stopped or cancelled by id; reset or a new start ends it.
    if (shared_->trace_id.empty() || shared_->trace_id != trace_id || shared_->stop_queued) return;
    shared_->queue.push_back(FocusRequest{shared_->generation.load(), std::string(trace_id), false, false,
                                          shared_->system.foreground_window(), shared_->sink});
    shared_->stop_queued = true;
    lock.unlock();
    shared_->changed.notify_one();
  }

  void cancel(std::string_view trace_id) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (shared_->trace_id.empty() || shared_->trace_id != trace_id) return;
    queue_cancellation(std::string(trace_id));
    lock.unlock();
    shared_->changed.notify_one();
  }

  void reset() override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Ends whatever session is current, without comparing trace ids.
    queue_cancellation(std::string());
    lock.unlock();
    shared_->changed.notify_one();
  }

 private:
  // Under the mutex.
  void queue_cancellation(std::string trace_id) {
    // Raising the generation makes serve drop a classification in progress, and clearing the trace
    // id makes a later stop for that session do nothing. The queued request is still needed,
    // because the remembered element belongs to the thread and has to be released there.
    const std::uint64_t generation = shared_->generation.fetch_add(1) + 1;
    shared_->queue.clear();
    shared_->trace_id.clear();
    shared_->queue.push_back(FocusRequest{generation, std::move(trace_id), false, true, 0, nullptr});
  }

  std::shared_ptr<FocusShared> shared_;
};

}  // namespace

// focused may be set whatever the result, so callers go by the returned state. Once the element is
// known, a failed read of a property needed for the decision gives unknown rather than a guess.
FocusState classify_focused_element(mirelle::Automation* automation, std::uint64_t window,
                                    const ClassifierSystem& classifier,
                                    std::unique_ptr<mirelle::AutomationElement>& focused) {
  if (automation == nullptr) return FocusState::unknown;
  // Our interface cannot tell a failed call from no element: both are
  // "unknown", which never moves the user's focus.
  focused = automation->focused_element();
  if (!focused) return FocusState::unknown;
  const std::optional<std::int32_t> type = focused->control_type();
  if (!type) return FocusState::unknown;
  std::unique_ptr<mirelle::AutomationValuePattern> value = focused->value_pattern();
  std::unique_ptr<mirelle::AutomationTextPattern> text = focused->text_pattern();
  bool read_only = false;
  if (value) {
    const std::optional<bool> value_read_only = value->is_read_only();
    if (!value_read_only) return FocusState::unknown;
    read_only = *value_read_only;
  }
  // A missing legacy state is no failure; it can add read-only but not remove it.
  if (const std::optional<mirelle::LegacyAccessibleState> legacy = focused->legacy_accessible()) {
    read_only = read_only || (legacy->state & mirelle::kLegacyStateReadOnly) != 0;
  }
  const bool text_box_type = *type == mirelle::kControlTypeComboBox || *type == mirelle::kControlTypeEdit;
  // Having a value or text pattern is enough, whatever the control type. A read-only document with
  // a text pattern skips this block and is judged by its application and site, as is a disabled,
  // offscreen or unfocusable box.
  if ((text_box_type || value || text) && !read_only) {
    const std::optional<bool> enabled = focused->is_enabled();
    const std::optional<bool> offscreen = focused->is_offscreen();
    const std::optional<bool> focusable = focused->is_keyboard_focusable();
    if (!enabled || !offscreen || !focusable) return FocusState::unknown;
    if (*enabled && !*offscreen && *focusable) return FocusState::in_textbox;
  }
  return classify_focus_fallback(*automation, window, classifier);
}

std::shared_ptr<FocusMonitor> make_focus_monitor(FocusMonitorSystem system) {
  return std::make_shared<QueuedFocusMonitor>(std::move(system));
}

}  // namespace travik
