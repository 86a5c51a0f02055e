/*
 * Runs the helper as a child process: spawn() starts it and gives it two reader threads,
 * send_line() writes to its input, and the end of its output leads to a delayed restart unless
 * stop() was called. Each child has a number, stored with its input and its handle, by which a
 * late reader can tell whether the running child is its own. Threads started here are counted and
 * joined under threads_mutex_, and threads_done_ signals thread ends, opened lines and shutdown
 * alike. Where spawn_mutex_ and threads_mutex_ are both needed, spawn_mutex_ is taken first.
 * Preparation waiters are slots in a map, filled by status lines or by the child's end.
 */
#include "native_helper/native_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/line_reader.h"
#include "common/text.h"
#include "core/log.h"
#include "native_helper/event_loop.h"

namespace velmora::native_helper {
namespace {

constexpr std::string_view kTarget = "velmora_lib::native_helper";
constexpr std::string_view kHookNotice =
    "Windows 快捷键监听启动失败，请重启Velmora；若仍失败，请检查安全软件是否阻止全局键盘监听。";

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view hotkey_mode_name(HotkeyMode mode) {
  switch (mode) {
    case HotkeyMode::dictate:
      return "dictate";
    case HotkeyMode::translate:
      return "translate";
    case HotkeyMode::ask:
      return "ask";
  }
  // Reached only by a value cast from outside the enumeration.
  return "";
}

std::optional<HotkeyMode> parse_hotkey_mode(std::string_view text) {
  if (text == "dictate") return HotkeyMode::dictate;
  if (text == "translate") return HotkeyMode::translate;
  if (text == "ask") return HotkeyMode::ask;
  return std::nullopt;
}

void PreparationSlot::fill(std::string value) {
  std::lock_guard lock(mutex_);
  // The first value wins, and a closed slot takes none. Nothing is signalled, so whoever holds the
  // slot has to ask again; closing after a fill keeps the value.
  if (!value_.has_value() && !closed_) value_ = std::move(value);
}

void PreparationSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool PreparationSlot::prepared() const {
  std::lock_guard lock(mutex_);
  return value_.has_value() && *value_ == "prepared";
}

std::optional<std::string> PreparationSlot::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool PreparationSlot::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

NativeHelper::NativeHelper(HelperNeighbours neighbours, platform::ProcessStarter& starter, HelperLimits limits,
                           ThreadStart thread_start)
    : neighbours_(std::move(neighbours)), starter_(starter), limits_(limits), thread_start_(std::move(thread_start)) {
  if (!thread_start_) thread_start_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // O_CLOEXEC keeps a started child from inheriting either end, and O_NONBLOCK keeps the write in
  // shut_down() from blocking.
  int fds[2] = {-1, -1};
  // Without it the readers only end with their pipes, as before.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = platform::OwnedFd(fds[0]);
    wake_write_ = platform::OwnedFd(fds[1]);
  }
}

// Waits without a limit, because the threads hold `this` and must be over before the members go.
NativeHelper::~NativeHelper() {
  (void)shut_down(std::chrono::steady_clock::time_point::max());
}

bool NativeHelper::has_child() {
  std::lock_guard lock(child_mutex_);
  // True while the handle is held, even if the process has already ended: the handle goes in
  // handle_exit(), in stop() or in a failed spawn().
  return child_ != nullptr;
}

Result<void> NativeHelper::start_thread(std::function<void()> body) {
  std::lock_guard lock(threads_mutex_);
  // Joins the threads that have ended (their flag is set as their last act),
  // so a child that keeps ending leaves no pile of them.
  for (auto owned = threads_.begin(); owned != threads_.end();) {
    if (!owned->done.load()) {
      ++owned;
      continue;
    }
    // Joining under the lock cannot deadlock: a thread sets its flag while holding this same
    // mutex, so once the flag is seen here the thread has already let go of it.
    owned->thread.join();
    owned = threads_.erase(owned);
  }
  // Read under the lock that shut_down() sets it with, so no thread is added after shutdown has
  // begun.
  if (shutting_down_) return make_error(ErrorCode::unavailable, "原生 helper 已停止。");
  // The thread keeps a reference to its entry, so threads_ must be a container whose entries stay
  // in place when others are added or erased.
  auto& owned = threads_.emplace_back();
  try {
    owned.thread = thread_start_([this, &owned, body = std::move(body)] {
      body();
      std::lock_guard done(threads_mutex_);
      owned.done.store(true);
      --running_threads_;
      threads_done_.notify_all();
    });
  } catch (const std::system_error& error) {
    threads_.pop_back();
    core::log_warn(kTarget, std::string("[native-helper] thread could not be started: ") + error.what());
    return make_error(ErrorCode::unavailable, error.what());
  }
  // Counted after the start without a race: a thread that finishes at once needs threads_mutex_ to
  // count itself out, and it is held here until the return.
  ++running_threads_;
  return {};
}

// False means the work was not taken and will not run, because of shutdown or because no thread
// could be made.
bool NativeHelper::run_in_background(std::function<void()> work) { return start_thread(std::move(work)).has_value(); }

// Holds back the handling of output lines, not the reading of the error stream. The output thread
// stops at its next line until open_lines() or shutdown.
void NativeHelper::hold_lines() {
  std::lock_guard lock(threads_mutex_);
  lines_held_ = true;
}

void NativeHelper::open_lines() {
  {
    std::lock_guard lock(threads_mutex_);
    lines_held_ = false;
  }
  threads_done_.notify_all();
}

bool NativeHelper::wait_for_open_lines() {
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return !lines_held_ || shutting_down_; });
  // When shutdown ends the wait while lines are still held, this is false and the caller drops its
  // line.
  return !lines_held_;
}

// Waits for the count to reach zero but joins nothing. Called from one of the counted threads, it
// would wait for itself until the timeout.
bool NativeHelper::wait_for_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(threads_mutex_);
  return threads_done_.wait_for(lock, timeout, [this] { return running_threads_ == 0; });
}

// Refuses new threads, ends the child, wakes the readers and joins what has finished by the
// deadline. False means some threads are still running; they stay in the list, and a later call
// waits for them again.
bool NativeHelper::shut_down(std::chrono::steady_clock::time_point deadline) {
  {
    // Taken with the start's own lock: a start under way finishes first, so
    // the stop below finds its child.
    std::lock_guard serial(spawn_mutex_);
    std::lock_guard lock(threads_mutex_);
    shutting_down_ = true;
  }
  // Wakes a restart sitting out its delay and an output thread waiting for its lines to be opened.
  threads_done_.notify_all();
  stop();
  if (wake_write_.valid()) {
    // The readers poll for this byte but do not read it, so the pipe stays readable and one byte
    // wakes both of them.
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  std::unique_lock lock(threads_mutex_);
  const bool ended = threads_done_.wait_until(lock, deadline, [this] { return running_threads_ == 0; });
  for (auto owned = threads_.begin(); owned != threads_.end();) {
    if (!owned->done.load()) {
      ++owned;
      continue;
    }
    owned->thread.join();
    owned = threads_.erase(owned);
  }
  return ended;
}

Result<void> NativeHelper::spawn() {
  // Held for the whole start, so of two callers at once the second finds the first one's child and
  // succeeds without starting another.
  std::lock_guard serial(spawn_mutex_);
  if (has_child()) return {};
  {
    std::lock_guard lock(threads_mutex_);
    if (shutting_down_) return make_error(ErrorCode::unavailable, "原生 helper 已停止。");
  }
  // Cleared for the new child; left set by an earlier stop(), it would keep handle_exit() from
  // scheduling a restart.
  stop_requested.store(false);
  fn_notice_shown.store(false);

  auto directory = neighbours_.resource_directory();
  if (!directory.has_value()) return directory.error();
  const std::filesystem::path program = directory.value() / "travik.exe";
  if (!platform::check_program_file(program).has_value()) {
    return make_error(ErrorCode::not_found, "原生快捷键监听器缺失：" + program.string());
  }

  platform::ChildCommand command;
  command.program = program;
  // The hook is optional, and its failure is only logged: the child starts all the same.
  if (neighbours_.hotkey_helper_crash_env) {
    if (auto adjusted = neighbours_.hotkey_helper_crash_env(command); !adjusted.has_value()) {
      core::log_warn(kTarget, "travik Crashpad configuration failed: " + adjusted.error().message);
    }
  }
  auto started = starter_.start(command);
  if (!started.has_value()) {
    return make_error(ErrorCode::unavailable, "原生快捷键监听启动失败：" + started.error().message);
  }
  std::unique_ptr<platform::ChildProcess> child = std::move(started.value());
  platform::OwnedFd input = child->take_input();
  platform::OwnedFd output = child->take_output();
  platform::OwnedFd error = child->take_error();
  // At this point the child is not yet stored in child_, so it has to be ended here.
  auto missing = [&](std::string text) -> Result<void> {
    (void)child->terminate();
    return make_error(ErrorCode::io_failed, std::move(text));
  };
  if (!input.valid()) return missing("无法打开 helper stdin。");
  if (!output.valid()) return missing("无法打开 helper stdout。");
  if (!error.valid()) return missing("无法打开 helper stderr。");

  const std::uint64_t number = ++started_children_;
  {
    std::lock_guard lock(input_mutex_);
    input_ = std::move(input);
    input_number_ = number;
  }
  {
    std::lock_guard lock(child_mutex_);
    child_ = std::move(child);
    child_number_ = number;
  }
  // Must come before the output reader starts; later, it could wipe out the flag set by a quick
  // ready line.
  helper_ready.store(false);
  // std::function needs a callable that can be copied, so the move-only descriptors travel in
  // shared pointers and are moved out once the thread runs.
  auto output_fd = std::make_shared<platform::OwnedFd>(std::move(output));
  auto error_fd = std::make_shared<platform::OwnedFd>(std::move(error));
  // Unread, the child would never be heard, set ready or restarted: a start
  // whose readers cannot be made ends its child and fails. The error reader
  // comes first, as only the output reader's end schedules a restart.
  auto reading = start_thread([this, error_fd] { watch_errors(std::move(*error_fd)); });
  if (reading.has_value()) {
    reading = start_thread([this, output_fd, number] { watch_output(std::move(*output_fd), number); });
  }
  if (!reading.has_value()) {
    {
      std::lock_guard lock(input_mutex_);
      if (input_number_ == number) input_.reset();
    }
    // The handle is taken out under the lock but ended outside it, so has_child() and others need
    // not wait for the exit.
    std::unique_ptr<platform::ChildProcess> unread;
    {
      std::lock_guard lock(child_mutex_);
      if (child_number_ == number) unread = std::move(child_);
    }
    // Reaped here: the reaper a dropped child gets is a thread too.
    if (unread != nullptr) {
      (void)unread->terminate();
      (void)unread->wait_exit();
    }
    return make_error(ErrorCode::unavailable, "原生快捷键监听启动失败：" + reading.error().message);
  }
  return {};
}

void NativeHelper::read_lines(platform::OwnedFd fd, const std::function<void(const std::string&)>& handle) {
  LineReader reader(limits_.max_line_bytes);
  std::vector<char> buffer(limits_.read_buffer_bytes);
  // False once the reading must end: a read error, an over-long line or one
  // that is not UTF-8 counts as the end of the stream.
  auto deliver = [&](Result<std::string>& entry) {
    if (!entry.has_value() || !text::is_valid_utf8(entry.value())) return false;
    handle(entry.value());
    return true;
  };
  for (;;) {
    // Polls without a timeout; what ends the wait is data, the end of the stream or the wake byte.
    pollfd ready[2] = {{fd.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The program is ending: what the child still writes is not read.
    if (ready[1].revents != 0) return;
    if (ready[0].revents == 0) continue;
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream and a negative result an error; both leave the loop, so a last
    // line without a newline is still handed on below.
    if (got <= 0) break;
    // One read may complete several lines or none. After "abc\nde" the first line is handled and
    // "de" waits in the reader for more.
    for (auto& entry : reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      if (!deliver(entry)) return;
    }
  }
  if (auto last = reader.finish(); last.has_value()) (void)deliver(*last);
}

void NativeHelper::watch_output(platform::OwnedFd output, std::uint64_t child) {
  read_lines(std::move(output), [this](const std::string& line) {
    if (!wait_for_open_lines()) return;
    native_helper_event_loop(*this, text::trim_white_space(line));
  });
  // Runs on the same thread once the last line has been handled, so lines and exit cannot overlap
  // for one child.
  handle_exit(child);
}

void NativeHelper::handle_exit(std::uint64_t child) {
  {
    // A child given up earlier (stopped, and a new one started since) whose
    // output ends only now: the running child is not its to close, nor its
    // restart to schedule.
    std::lock_guard lock(child_mutex_);
    if (child != child_number_) {
      core::log_info(kTarget, "[native-helper] output of an earlier helper ended; the running one is kept");
      return;
    }
  }
  helper_ready.store(false);
  {
    std::lock_guard lock(input_mutex_);
    // The number is compared again because the locks were released in between: stop() and spawn()
    // may have put a newer child's input in place.
    if (input_number_ == child) input_.reset();
  }
  {
    // Neither waited for nor killed here: the child was asked to end by its
    // closed input, and its handle reaps it whenever it does.
    std::lock_guard lock(child_mutex_);
    if (child_number_ == child) child_.reset();
  }
  // Waiting preparations get this text as their value, so they end as not prepared instead of
  // waiting on.
  fail_preparation_waiters("原生 helper 已退出。");
  neighbours_.emit_all("permissions:backend-changed", "null");
  if (stop_requested.load()) return;
  (void)start_thread([this] { restart(); });
}

void NativeHelper::restart() {
  {
    std::unique_lock lock(threads_mutex_);
    // True here means shutdown cut the delay short. The block releases threads_mutex_ before
    // spawn(), which locks it again and would otherwise deadlock.
    if (threads_done_.wait_for(lock, limits_.restart_delay, [this] { return shutting_down_; })) return;
  }
  // A stop() during the delay cancels the restart. If someone else has started a child by then,
  // spawn() finds it and does nothing; a failed spawn is logged and not repeated.
  if (stop_requested.load()) return;
  if (auto started = spawn(); !started.has_value()) {
    core::log_warn(kTarget, "native helper restart failed: " + started.error().message);
  }
}

void NativeHelper::watch_errors(platform::OwnedFd error) {
  read_lines(std::move(error), [this](const std::string& line) { handle_error_line(line); });
}

void NativeHelper::handle_error_line(const std::string& line) {
  if (starts_with(line, "typing_probe:status=")) {
    // 20 is the length of the prefix "typing_probe:status=", so only the status itself is logged;
    // the 27 below matches the longer prefix in the same way.
    core::log_info(kTarget, "[typing-hint][native-probe] status=" + line.substr(20));
    return;
  }
  if (starts_with(line, "correction_snapshot:status=")) {
    core::log_warn(kTarget, "[personalization][native-probe] status=" + line.substr(27));
    return;
  }
  core::log_warn(kTarget, "[native-helper] " + line);
  // The marker may stand anywhere in the line. The flag is touched only when it is found, so other
  // errors do not use up the notice.
  if (line.find("keyboard_hook_unavailable") != std::string::npos && !hook_notice_shown.exchange(true)) {
    neighbours_.emit_app_notice_text(std::string(kHookNotice));
  }
}

void NativeHelper::stop() {
  // Set before the input is closed: the child's end may reach handle_exit() at once, and it must
  // already see that no restart is wanted.
  stop_requested.store(true);
  helper_ready.store(false);
  {
    std::lock_guard lock(input_mutex_);
    // Closing its input is what asks the child to end; the loop below gives it stop_grace to do
    // so.
    input_.reset();
  }
  {
    std::lock_guard lock(child_mutex_);
    // child_mutex_ stays held for the whole wait, so has_child() and the reader's handle_exit()
    // block until the child is gone.
    if (child_ != nullptr) {
      const auto deadline = std::chrono::steady_clock::now() + limits_.stop_grace;
      bool ended = false;
      for (;;) {
        auto exited = child_->try_exit();
        // If the state cannot be read, the wait is given up and the child is terminated as if the
        // time had run out.
        if (!exited.has_value()) break;
        if (exited.value().has_value()) {
          ended = true;
          break;
        }
        // Tested after the exit check, so even a grace of zero looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(limits_.stop_poll);
      }
      if (!ended) {
        core::log_warn(kTarget, "[native-helper] graceful Windows input hook shutdown timed out");
        (void)child_->terminate();
        (void)child_->wait_exit();
      }
      child_.reset();
    }
  }
  fail_preparation_waiters("原生 helper 已停止。");
}

Result<void> NativeHelper::send_line(std::string_view line) {
  std::lock_guard lock(input_mutex_);
  if (!input_.valid()) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
  std::string framed(line);
  // Line and newline go out in one write call under the lock, so lines from different threads
  // cannot mix. The line itself must hold no newline.
  framed += '\n';
  return platform::write_all(input_.get(), framed);
}

std::shared_ptr<PreparationSlot> NativeHelper::register_preparation_waiter(const std::string& generation_id) {
  auto slot = std::make_shared<PreparationSlot>();
  std::shared_ptr<PreparationSlot> previous;
  {
    std::lock_guard lock(waiters_mutex_);
    auto& entry = waiters_[generation_id];
    // One waiter per id: a second registration replaces the first, whose slot is closed so that
    // its holder does not wait for a value that now goes elsewhere.
    previous = std::exchange(entry, slot);
  }
  if (previous) previous->close();
  return slot;
}

std::shared_ptr<PreparationSlot> NativeHelper::take_preparation_waiter(const std::string& generation_id) {
  std::lock_guard lock(waiters_mutex_);
  auto found = waiters_.find(generation_id);
  if (found == waiters_.end()) return nullptr;
  // Taking the slot out under the lock means that of a fill, a removal and a general failure, just
  // one gets it.
  auto slot = std::move(found->second);
  waiters_.erase(found);
  return slot;
}

void NativeHelper::remove_pending_helper_request(const std::string& generation_id) {
  if (auto slot = take_preparation_waiter(generation_id)) slot->close();
}

void NativeHelper::fill_preparation_waiter(const std::string& generation_id, std::string value) {
  if (auto slot = take_preparation_waiter(generation_id)) slot->fill(std::move(value));
}

void NativeHelper::fail_preparation_waiters(const std::string& text) {
  std::map<std::string, std::shared_ptr<PreparationSlot>> taken;
  {
    std::lock_guard lock(waiters_mutex_);
    // Empties the map in one step, so a waiter registered after this is not failed by it, and the
    // slots are filled without holding the map's lock.
    taken.swap(waiters_);
  }
  for (auto& [id, slot] : taken) slot->fill(text);
}

}  // namespace velmora::native_helper
