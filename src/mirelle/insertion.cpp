#include "mirelle/insertion.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/line_reader.h"
#include "common/text.h"
#include "common/worker_line.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/win32_host.h"

namespace velmora::mirelle {
namespace {

constexpr std::string_view kTarget = "velmora_lib::mirelle";
using Clock = std::chrono::steady_clock;

// Lines from the reader thread to the run.
class LineQueue {
 public:
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  std::deque<std::string> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The first line, or nothing when the reader ended, time ran out or the
  // program is ending.
  std::optional<std::string> wait_first(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, core::current_stop_token(), timeout, [this] { return !lines_.empty() || finished_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  void stop_taking() { taking_.store(false); }
  bool taking() const { return taking_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> lines_;
  bool finished_ = false;
  std::atomic<bool> taking_{true};
};

void read_clipboard_worker_output(platform::OwnedFd output, LineQueue& queue, std::size_t buffer_bytes) {
  LineReader reader(1 << 24);
  std::vector<char> buffer(buffer_bytes);
  auto deliver = [&](Result<std::string>& entry) {
    if (!entry.has_value() || !text::is_valid_utf8(entry.value()) || !queue.taking()) return false;
    queue.push(std::move(entry.value()));
    return true;
  };
  bool going = true;
  while (going) {
    const ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (auto last = reader.finish(); last.has_value()) (void)deliver(*last);
      break;
    }
    for (auto& entry : reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      if (!deliver(entry)) {
        going = false;
        break;
      }
    }
  }
  output.reset();
  queue.finish();
}

void write_clipboard_worker_request(platform::OwnedFd input, const std::string& text) {
  const std::string header = std::to_string(text.size()) + "\n";
  if (platform::write_all(input.get(), header).has_value()) (void)platform::write_all(input.get(), text);
  input.reset();
}

std::string render_exit_code(int code) {
  const auto unsigned_code = static_cast<std::uint32_t>(code);
  if (unsigned_code & 0x80000000u) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", unsigned_code);
    return text;
  }
  return std::to_string(code);
}

Result<std::unique_ptr<platform::ChildProcess>> build_clipboard_worker_command(
    const InsertionNeighbours& neighbours, std::uint64_t target, const std::string& event_name,
    const std::filesystem::path& program, bool fallback) {
  if (auto present = platform::check_program_file(program); !present.has_value()) return present.error();
  platform::ChildCommand command;
  command.program = program;
  if (fallback) command.arguments.push_back("--mirelle");
  command.arguments.insert(command.arguments.end(),
                           {"--flow", std::to_string(target), "--cancel-event", event_name});
  command.error = platform::StreamSetup::null;
  return neighbours.starter->start(command);
}

Result<std::unique_ptr<platform::ChildProcess>> start_clipboard_worker(const InsertionNeighbours& neighbours,
                                                                      const std::filesystem::path& primary,
                                                                      const std::filesystem::path& fallback,
                                                                      std::uint64_t target,
                                                                      const std::string& event_name) {
  auto started = build_clipboard_worker_command(neighbours, target, event_name, primary, false);
  if (started.has_value()) return started;
  const std::string first = started.error().message;
  if (target != 0 && neighbours.foreground_window() == std::optional<std::uint64_t>(target)) {
    core::log_warn(kTarget, "[mirelle] fallback=isolated-compatible-worker reason=" + first);
    auto second = build_clipboard_worker_command(neighbours, target, event_name, fallback, true);
    if (second.has_value()) return second;
    return make_error(ErrorCode::unavailable, first + "; " + second.error().message);
  }
  return make_error(ErrorCode::unavailable, "clipboard worker did not start: " + first);
}

// The exit once the cancel event was set, waited for within the bound; then
// the worker is terminated.
Result<int> wait_exit_bounded(platform::ChildProcess& child, const InsertionLimits& limits) {
  const auto until = Clock::now() + limits.cancel_exit_bound;
  while (Clock::now() < until) {
    auto exited = child.try_exit();
    if (exited.has_value() && exited.value().has_value()) return *exited.value();
    std::this_thread::sleep_for(limits.poll);
  }
  core::log_warn(kTarget, "[mirelle] worker did not exit after its cancel event; terminating it");
  (void)child.terminate();
  return child.wait_exit();
}

// Leaving a transaction by an exception (a thread that cannot start, an
// allocation, a line handler): the waiting insertion is answered at once by
// closing its channel, the worker is ended and the threads are joined before
// the exception goes on, with the insertion lock still held meanwhile. A
// joinable std::thread destroyed while unwinding would end velmora, and a
// worker left running would still own the clipboard when the next insertion
// takes its turn.
class FailedTransactionCleanup {
 public:
  FailedTransactionCleanup(platform::ChildProcess& child, CancelEvent& cancel, const WorkerLineContext& context,
                           const InsertionLimits& limits, LineQueue& queue, platform::OwnedFd& input,
                           std::thread& reader, std::thread& writer)
      : child_(child), cancel_(cancel), context_(context), limits_(limits), queue_(queue), input_(input),
        reader_(reader), writer_(writer) {}
  FailedTransactionCleanup(const FailedTransactionCleanup&) = delete;
  FailedTransactionCleanup& operator=(const FailedTransactionCleanup&) = delete;
  ~FailedTransactionCleanup() {
    if (std::uncaught_exceptions() == exceptions_on_entry_) return;
    context_.channel->close();
    queue_.stop_taking();
    input_.reset();
    end_worker();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  // A worker that never had the text is ended at once, as after a failed
  // handshake; one that had it is asked through its cancel event to give
  // the user's clipboard back first.
  void end_worker() noexcept {
    try {
      if (writer_.joinable()) {
        (void)cancel_.set();
        (void)wait_exit_bounded(child_, limits_);
        return;
      }
    } catch (...) {
    }
    (void)child_.terminate();
    try {
      (void)child_.wait_exit();
    } catch (...) {
    }
  }

  platform::ChildProcess& child_;
  CancelEvent& cancel_;
  const WorkerLineContext& context_;
  const InsertionLimits& limits_;
  LineQueue& queue_;
  platform::OwnedFd& input_;
  std::thread& reader_;
  std::thread& writer_;
  const int exceptions_on_entry_ = std::uncaught_exceptions();
};

Result<void> run_clipboard_worker_transaction(const InsertionNeighbours& neighbours, platform::ChildProcess& child,
                                              const std::string& text, CancelEvent& cancel,
                                              const WorkerLineContext& context, const InsertionLimits& limits) {
  const auto started_at = Clock::now();
  platform::OwnedFd input = child.take_input();
  platform::OwnedFd output = child.take_output();
  if (!input.valid()) return make_error(ErrorCode::io_failed, "missing worker stdin");
  if (!output.valid()) return make_error(ErrorCode::io_failed, "missing worker stdout");

  LineQueue queue;
  std::thread reader;
  std::thread writer;
  FailedTransactionCleanup cleanup(child, cancel, context, limits, queue, input, reader, writer);
  // A thread body is a copyable function, so the pipe ends travel in
  // shared holders; each is closed by its thread, or with the holder when
  // the thread never starts.
  auto output_end = std::make_shared<platform::OwnedFd>(std::move(output));
  reader = neighbours.start_thread([output_end, &queue, bytes = limits.read_buffer_bytes] {
    read_clipboard_worker_output(std::move(*output_end), queue, bytes);
  });
  // The program's end cuts the run short (a handshake still awaited fails
  // at once): the exit waits for this thread only a bounded while, and a
  // worker left running would keep the user's clipboard after velmora has
  // gone.
  const std::stop_token ending = core::current_stop_token();
  auto first = queue.wait_first(limits.handshake);
  if (!first.has_value() || worker_event(*first) != worker_line::event_name(worker_line::Event::ready)) {
    input.reset();
    queue.stop_taking();
    (void)child.terminate();
    (void)child.wait_exit();
    reader.join();
    handle_clipboard_worker_line(context, complete_line("worker_protocol_unavailable"));
    return make_error(ErrorCode::unavailable, "clipboard worker handshake failed before any input");
  }
  auto input_end = std::make_shared<platform::OwnedFd>(std::move(input));
  writer = neighbours.start_thread(
      [input_end, text] { write_clipboard_worker_request(std::move(*input_end), text); });

  WorkerProgress progress;
  auto drain = [&] {
    for (auto& line : queue.take_all()) {
      track_worker_progress(progress, line);
      handle_clipboard_worker_line(context, line);
    }
  };
  std::optional<int> exit_code;
  std::optional<std::string> wait_error;
  bool deadline_fired = false;
  std::optional<Clock::time_point> cancelled_at;
  for (;;) {
    drain();
    auto exited = child.try_exit();
    if (!exited.has_value()) {
      (void)cancel.set();
      handle_clipboard_worker_line(context, wait_failed_line());
      auto waited = wait_exit_bounded(child, limits);
      if (waited.has_value()) exit_code = waited.value();
      else wait_error = exited.error().message + "; " + waited.error().message;
      break;
    }
    if (exited.value().has_value()) {
      exit_code = *exited.value();
      break;
    }
    if (!deadline_fired) {
      const auto now = Clock::now();
      const bool extended = !progress.read_seen && progress.dispatch_time.has_value() &&
                            now - *progress.dispatch_time < limits.dispatch_freshness;
      // At the program's end the deadline comes at once: the worker is asked
      // to give the clipboard back, and ended if it does not within its bound.
      if ((now - started_at >= limits.deadline && !extended) || ending.stop_requested()) {
        deadline_fired = true;
        const bool signalled = cancel.set().has_value();
        handle_clipboard_worker_line(context, timeout_line(progress, signalled));
        cancelled_at = now;
      }
    } else if (Clock::now() - *cancelled_at >= limits.cancel_exit_bound) {
      // The worker restores the clipboard and exits on its own; one that
      // ignores its cancel event is ended, or it would hold the lock.
      core::log_warn(kTarget, "[mirelle] worker did not exit after its cancel event; terminating it");
      (void)child.terminate();
      auto waited = child.wait_exit();
      if (waited.has_value()) exit_code = waited.value();
      else wait_error = waited.error().message;
      break;
    }
    std::this_thread::sleep_for(limits.poll);
  }
  reader.join();
  drain();
  writer.join();

  if (progress.complete_seen) {
    if (wait_error.has_value()) return make_error(ErrorCode::io_failed, *wait_error);
    if (exit_code == 0) return {};
    return make_error(ErrorCode::io_failed, "clipboard worker failed: exit code: " + render_exit_code(*exit_code));
  }
  handle_clipboard_worker_line(
      context, diagnostic_line(progress.read_seen ? owner_exited_before_restore : transaction_incomplete));
  const std::string status = wait_error.has_value() ? *wait_error : "exit code: " + render_exit_code(exit_code.value_or(-1));
  return make_error(ErrorCode::io_failed, "worker exited without a final clipboard outcome: " + status);
}

}  // namespace

namespace {

// The worker's cancel event, made and set by the Win32 host.
class HostCancelEvent final : public CancelEvent {
 public:
  HostCancelEvent(platform::Win32Host& host, std::string name) : host_(host), name_(std::move(name)) {}
  ~HostCancelEvent() override { host_.close_event(name_); }
  const std::string& name() const override { return name_; }
  Result<void> set() override { return host_.set_event(name_); }

 private:
  platform::Win32Host& host_;
  std::string name_;
};

}  // namespace

void use_win32_host(InsertionNeighbours& neighbours, platform::Win32Host& host) {
  neighbours.create_cancel_event = [&host]() -> Result<std::unique_ptr<CancelEvent>> {
    std::string name = new_cancel_event_name();
    if (auto created = host.create_event(name); !created.has_value()) return created.error();
    return std::unique_ptr<CancelEvent>(std::make_unique<HostCancelEvent>(host, std::move(name)));
  };
  neighbours.foreground_window = [&host]() -> std::optional<std::uint64_t> {
    auto front = host.foreground_window();
    if (!front.has_value() || !front.value().has_value()) return std::nullopt;
    return front.value()->window;
  };
}

std::string new_cancel_event_name() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text = "Local\\VelmoraPaste-";
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  return text;
}

InsertionLock::Guard& InsertionLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void InsertionLock::Guard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

InsertionLock::Guard InsertionLock::try_lock_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool got = changed_.wait_for(lock, timeout, [&] { return !held_ && waiting_.front() == ticket; });
  if (!got) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    lock.unlock();
    changed_.notify_all();  // the next in line may be free to go now
    return Guard();
  }
  waiting_.pop_front();
  held_ = true;
  return Guard(this);
}

void InsertionLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

namespace {

// The background half of one insertion, on the blocking pool: it holds the
// insertion lock and the channel to the waiting insertion. However the run
// ends (an error, an exception, or not at all because the pool refused the
// work or dropped it unrun), the channel is closed, so the insertion gets its
// answer, and the lock released, so later insertions get their turn.
class InsertionTask {
 public:
  InsertionTask(InsertionNeighbours neighbours, InsertionRequest request, WorkerLineContext context,
                InsertionLimits limits, InsertionLock::Guard guard)
      : neighbours_(std::move(neighbours)), request_(std::move(request)), context_(std::move(context)),
        limits_(limits), guard_(std::move(guard)) {}
  InsertionTask(const InsertionTask&) = delete;
  InsertionTask& operator=(const InsertionTask&) = delete;
  ~InsertionTask() {
    context_.channel->close();
    if (!ran_) {
      try {
        core::log_warn(kTarget,
                      "[mirelle] traceId=" + request_.trace_id + " error=clipboard worker run was not started");
      } catch (...) {
      }
    }
    guard_.release();
  }

  void run() {
    ran_ = true;
    auto ran = run_contained();
    context_.channel->close();
    if (!ran.has_value()) {
      core::log_warn(kTarget, "[mirelle] traceId=" + request_.trace_id + " error=" + ran.error().message);
    }
    guard_.release();
  }

 private:
  Result<void> run_contained() {
    try {
      return run_clipboard_insertion(neighbours_, request_, context_, limits_);
    } catch (const std::exception& error) {
      return make_error(ErrorCode::internal, std::string("clipboard worker run failed: ") + error.what());
    } catch (...) {
      return make_error(ErrorCode::internal, "clipboard worker run failed");
    }
  }

  InsertionNeighbours neighbours_;
  InsertionRequest request_;
  WorkerLineContext context_;
  InsertionLimits limits_;
  InsertionLock::Guard guard_;
  bool ran_ = false;
};

}  // namespace

Result<void> run_clipboard_insertion(const InsertionNeighbours& neighbours, const InsertionRequest& request,
                                     const WorkerLineContext& context, const InsertionLimits& limits) {
  auto directory = neighbours.resource_directory();
  if (!directory.has_value()) return directory.error();
  if (neighbours.prepared != nullptr) {
    if (auto prepared = neighbours.prepared->take(request.target)) {
      return run_clipboard_worker_transaction(neighbours, *prepared->child, request.text, *prepared->cancel, context,
                                              limits);
    }
  }
  auto cancel = neighbours.create_cancel_event();
  if (!cancel.has_value()) {
    context.channel->send(complete_line("cancel_setup_failed"));
    return cancel.error();
  }
  auto child = start_clipboard_worker(neighbours, directory.value() / "mirelle.exe", directory.value() / "travik.exe",
                                      request.target, cancel.value()->name());
  if (!child.has_value()) {
    context.channel->send(complete_line("broker_unavailable"));
    return child.error();
  }
  return run_clipboard_worker_transaction(neighbours, *child.value(), request.text, *cancel.value(), context, limits);
}

void PreparedWorker::prepare(const InsertionNeighbours& neighbours, InsertionLock& insertions, std::uint64_t target,
                             const std::function<bool()>& wanted) {
  // One worker process at a time, as the insertions keep it: while an
  // insertion holds its turn (its worker may still be restoring the user's
  // clipboard) this waits for it, as an insertion would, in short slices so
  // that the dictation's end or the program's ends the wait. Holding the turn
  // through the start keeps an insertion from starting a worker beside it.
  const auto ending = [this] {
    std::lock_guard lock(mutex_);
    return closed_ || core::current_stop_token().stop_requested();
  };
  const auto until = std::chrono::steady_clock::now() + InsertionLimits{}.queue_wait;
  InsertionLock::Guard turn = insertions.try_lock_for(std::chrono::milliseconds(50));
  while (!turn.held()) {
    if (std::chrono::steady_clock::now() >= until || ending() || !wanted()) return;
    turn = insertions.try_lock_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(mutex_);
  if (held_.has_value() && target_ == target) {
    auto exited = held_->child->try_exit();
    if (exited.has_value() && !exited.value().has_value()) return;
  }
  // The one held before is gone before another starts.
  if (auto replaced = std::exchange(held_, std::nullopt)) end(std::move(*replaced));
  if (target == 0 || closed_ || core::current_stop_token().stop_requested() || !wanted()) return;
  // Failures are left to the insertion, which starts its own worker and
  // reports them as it always does.
  auto directory = neighbours.resource_directory();
  if (!directory.has_value()) return;
  auto cancel = neighbours.create_cancel_event();
  if (!cancel.has_value()) return;
  auto child = start_clipboard_worker(neighbours, directory.value() / "mirelle.exe", directory.value() / "travik.exe",
                                      target, cancel.value()->name());
  if (!child.has_value()) return;
  held_ = Worker{std::move(child.value()), std::move(cancel.value())};
  target_ = target;
}

std::optional<PreparedWorker::Worker> PreparedWorker::take(std::uint64_t target) {
  std::optional<Worker> taken;
  std::uint64_t taken_target = 0;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(held_, std::nullopt);
    taken_target = target_;
  }
  if (!taken.has_value()) return std::nullopt;
  // One that ended early (a failed start) is replaced by a fresh start.
  auto exited = taken->child->try_exit();
  if (taken_target == target && exited.has_value() && !exited.value().has_value()) return taken;
  end(std::move(*taken));
  return std::nullopt;
}

void PreparedWorker::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  discard();
}

void PreparedWorker::discard() {
  // Ended under the lock: a preparation that follows waits until this one is
  // gone, so two never run side by side.
  std::lock_guard lock(mutex_);
  if (auto held = std::exchange(held_, std::nullopt)) end(std::move(*held));
}

// The worker has had no text and owns nothing, so it is ended at once rather
// than asked through its cancel event.
void PreparedWorker::end(Worker worker) {
  (void)worker.child->terminate();
  (void)worker.child->wait_exit();
}

PasteDelivery insert_text_via_clipboard_worker(const InsertionNeighbours& neighbours, InsertionLock& lock,
                                               const InsertionRequest& request, const InsertionLimits& limits) {
  const auto recorder = neighbours.recorder_window_handle();
  std::optional<std::string> refused;
  if (request.target == 0) refused = "target_missing";
  else if (recorder.has_value() && *recorder == request.target) refused = "recorder_target";
  if (refused.has_value()) {
    core::log_info(kTarget, "[mirelle] traceId=" + request.trace_id + " notDispatched=" + *refused +
                               " targetHwnd=" + std::to_string(request.target));
    return PasteDelivery::not_dispatched(*refused);
  }
  InsertionLock::Guard guard = lock.try_lock_for(limits.queue_wait);
  if (!guard.held()) return PasteDelivery::not_dispatched("queue_timeout");
  if (neighbours.current_session().trace_id != request.trace_id) return PasteDelivery::not_dispatched("superseded");
  if (request.text.empty() || request.text.size() > 0x7FFFFFFFu || request.text.find('\0') != std::string::npos) {
    return PasteDelivery::not_dispatched("invalid_text");
  }

  auto channel = std::make_shared<LineChannel>();
  WorkerLineContext context{request.generation_id, request.trace_id, channel, neighbours.emit_app_notice_text,
                            neighbours.send_previous_clipboard};
  // The work holds the only reference, so work the pool refuses or drops
  // unrun ends the task, and with it the wait below.
  neighbours.spawn_blocking(
      [task = std::make_shared<InsertionTask>(neighbours, request, context, limits, std::move(guard))] {
        task->run();
      });

  bool dispatch_notified = false;
  for (;;) {
    auto line = channel->receive();
    if (!line.has_value()) return {};
    const auto event = worker_event(*line);
    using worker_line::Event;
    using worker_line::event_name;
    if (event == event_name(Event::diagnostic) || event == event_name(Event::progress) ||
        event == event_name(Event::ready)) {
      continue;
    }
    if (!dispatch_notified && is_complete_paste_dispatch_line(*line)) {
      dispatch_notified = true;
      const SessionNow session = neighbours.current_session();
      if (session.trace_id == request.trace_id && session.processing) {
        (void)neighbours.emit_paste_dispatched(nlohmann::json{{"traceId", request.trace_id}}.dump());
      }
      if (request.generation_id.has_value()) {
        if (auto sent = neighbours.send_correction_paste_dispatched(*request.generation_id); !sent.has_value()) {
          core::log_warn(kTarget, "[personalization] early dispatch notification failed generationId=" +
                                     *request.generation_id + " error=" + sent.error().message);
        }
      }
    }
    if (is_dispatch_progress_line(*line)) continue;
    channel->drop_receiver();
    return parse_clipboard_worker_outcome(*line);
  }
}

}  // namespace velmora::mirelle
