/*
 * Sends one-line requests to a child process over its standard streams and turns the answer lines
 * into results. The public calls go through request, which holds mutex_ for the whole exchange,
 * starts the child on demand, writes the line and waits in next_answer. Answers come in the order
 * of the requests, so owed_ counts those still unread, and a stopped request leaves its answer for
 * the next one to skip. After a failed write, a missed deadline or an ended stream, drop clears
 * this state and the next request starts a new child.
 */
#include "platform/win32_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

namespace velmora::platform {
namespace {

// The whole text must be a decimal number: from_chars stops at the first other character, so "12x"
// parses 12 but is refused because the end was not reached.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Win32Host::Win32Host(ProcessStarter& starter, std::filesystem::path program, Win32HostDeadlines deadlines)
    : starter_(starter), program_(std::move(program)), deadlines_(deadlines) {
  // This pipe lets a stop interrupt poll. Its non-blocking ends keep the drain loop in next_answer
  // from hanging on an empty pipe and the stop callback from hanging on a full one. If it cannot
  // be made, a stop is noticed once poll returns for another reason.
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = OwnedFd(fds[0]);
    wake_write_ = OwnedFd(fds[1]);
  }
}

Win32Host::~Win32Host() {
  std::lock_guard lock(mutex_);
  input_.reset();  // the host ends at the end of its input
  if (child_ != nullptr) (void)child_->try_exit();
}

// Needs mutex_ held. Unread answers, a half-read line and the owed count belong to the old child;
// if kept, they would be matched to requests sent to the next one. Events created in the old host
// are gone as well, so a later set_event for one of them gets an error.
void Win32Host::drop() {
  input_.reset();
  output_.reset();
  if (child_ != nullptr) (void)child_->terminate();
  child_.reset();
  pending_.clear();
  reader_ = LineReader(1 << 20);
  owed_ = 0;
  answered_since_start_ = false;
}

Result<void> Win32Host::ensure_started() {
  if (child_ != nullptr) return {};
  if (auto present = check_program_file(program_); !present.has_value()) return present.error();
  ChildCommand command;
  command.program = program_;
  command.error = StreamSetup::null;
  auto started = starter_.start(command);
  if (!started.has_value()) return started.error();
  child_ = std::move(started.value());
  input_ = child_->take_input();
  output_ = child_->take_output();
  return {};
}

Win32Host::Waited Win32Host::next_answer(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                                         std::string& answer) {
  char buffer[4096];
  while (pending_.empty()) {
    if (stop.stop_requested()) return Waited::stopped;
    // Rounded up so that a remainder below one millisecond is still waited for: 0.3 ms gives 1,
    // where rounding down would give 0 and report too_late early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Waited::too_late;
    pollfd watched[2] = {{output_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, wake_read_.valid() ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Waited::ended;
    if (wake_read_.valid() && watched[1].revents != 0) {
      // A stop of this request or a late one of an earlier request: the
      // token says which.
      while (::read(wake_read_.get(), buffer, sizeof buffer) > 0) {
      }
      continue;
    }
    if (watched[0].revents == 0) continue;
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Waited::ended;
    // One read can bring several lines or a part of one. Whole lines queue in pending_, so a later
    // call may return without polling.
    for (auto& entry : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      if (entry.has_value()) pending_.push_back(std::move(entry.value()));
    }
  }
  answer = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return Waited::answered;
}

Result<std::string> Win32Host::request(std::string_view line, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  if (stop.stop_requested()) return make_error(ErrorCode::unavailable, "the Win32 host request was stopped");
  if (auto started = ensure_started(); !started.has_value()) return started.error();
  std::string framed(line);
  framed += '\n';
  if (auto written = write_all(input_.get(), framed); !written.has_value()) {
    drop();
    return make_error(ErrorCode::unavailable, "the Win32 host is not running: " + written.error().message);
  }
  // Counted as soon as the line is written. If one stopped request left owed_ at 1, it is now 2:
  // the loop reads two answers and the second, ours, overwrites the first.
  ++owed_;
  // The first_answer limit holds until the child has answered once. The one deadline covers all
  // the answers owed, not each of them.
  const auto wait = answered_since_start_ ? deadlines_.answer : deadlines_.first_answer;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto wake = [fd = wake_write_.get()] {
    if (fd >= 0) (void)!::write(fd, "x", 1);
  };
  const std::stop_callback<decltype(wake)> wake_on_stop(stop, wake);
  // The answers of cut requests come first, in order; ours is the last owed.
  std::string answer;
  while (owed_ > 0) {
    switch (next_answer(deadline, stop, answer)) {
      case Waited::answered:
        --owed_;
        answered_since_start_ = true;
        continue;
      case Waited::stopped:
        // The host goes on; the next request reads the answer still owed.
        return make_error(ErrorCode::unavailable, "the Win32 host request was stopped");
      case Waited::too_late:
        drop();
        return make_error(ErrorCode::unavailable,
                          "the Win32 host did not answer within " + std::to_string(wait.count()) + " ms; it was ended");
      case Waited::invalid:
      case Waited::ended: break;
    }
    drop();
    return make_error(ErrorCode::unavailable, "the Win32 host ended");
  }
  if (answer == "ok") return std::string();
  if (answer.rfind("ok\t", 0) == 0) return answer.substr(3);
  if (answer.rfind("error\t", 0) == 0) return make_error(ErrorCode::io_failed, answer.substr(6));
  return make_error(ErrorCode::io_failed, "unexpected answer from the Win32 host: " + answer);
}

Result<void> Win32Host::create_event(const std::string& name) {
  auto answered = request("event_create\t" + name);
  if (!answered.has_value()) return answered.error();
  return {};
}

Result<void> Win32Host::set_event(const std::string& name) {
  auto answered = request("event_set\t" + name);
  if (!answered.has_value()) return answered.error();
  return {};
}

void Win32Host::close_event(const std::string& name) { (void)request("event_close\t" + name); }

Result<std::optional<ForegroundWindow>> Win32Host::foreground_window(std::stop_token stop) {
  auto answered = request("foreground", std::move(stop));
  if (!answered.has_value()) return answered.error();
  const std::string& text = answered.value();
  const auto tab = text.find('\t');
  auto window = parse_number(std::string_view(text).substr(0, tab));
  auto pid = tab == std::string::npos ? std::nullopt : parse_number(std::string_view(text).substr(tab + 1));
  if (!window.has_value() || !pid.has_value()) return make_error(ErrorCode::io_failed, "bad foreground answer");
  // The host's "ok, 0, 0" arrives here as "0", tab, "0" and means that no window is in front,
  // which is a success without a value.
  if (*window == 0) return std::optional<ForegroundWindow>();
  return std::optional<ForegroundWindow>(ForegroundWindow{*window, static_cast<std::uint32_t>(*pid)});
}

Result<std::string> Win32Host::image_path(std::uint32_t process_id, std::stop_token stop) {
  return request("image_path\t" + std::to_string(process_id), std::move(stop));
}

}  // namespace velmora::platform
