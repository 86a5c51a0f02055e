/*
 * Carries out one clipboard insertion into a live target window under Wine and records what came
 * of it. The target is started first and reports its window handle on its output; once that window
 * is in front, the insertion runs with callbacks that count events and collect notices. The
 * target's own "read" line then tells what it found on the clipboard. Failures to start the
 * target, learn its handle or see it in front are returned as errors before any insertion.
 */
#include "real_insertion.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "mirelle/insertion.h"
#include "platform/child_process.h"
#include "platform/win32_host.h"

namespace velmora::native_helper::testing {
namespace {

using namespace std::chrono_literals;

// Lines of a child's output, read with a deadline.
class OutputLines {
 public:
  explicit OutputLines(platform::OwnedFd fd) : fd_(std::move(fd)) {}
  // Returns the first line with the prefix and discards those before it, so callers must ask in
  // the order the child prints. With "a\nhwnd 12\n" pending, asking for "hwnd " drops "a" and
  // returns "hwnd 12". Gives nothing on timeout, end of output or a read error.
  std::optional<std::string> next_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are searched before waiting, since one read may have brought several.
      for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd wait{fd_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time is worked out
      // afresh.
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      // A chunk may end in mid-line; the rest stays pending until its newline arrives.
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  platform::OwnedFd fd_;
  std::string pending_;
};

Error failed(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

}  // namespace

std::string utf16le_hex(const std::u16string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (char16_t unit : text) {
    // Low byte first: U+00FC becomes "fc00".
    for (unsigned byte : {static_cast<unsigned>(unit & 0xFF), static_cast<unsigned>(unit >> 8)}) {
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
  }
  return hex;
}

Result<RealInsertion> run_real_insertion(const RealInsertionPrograms& programs, const std::filesystem::path& resources,
                                         const std::string& text) {
  std::error_code ignored;
  // A link left by an earlier run in the same folder would make create_symlink throw.
  std::filesystem::remove(resources / "mirelle.exe", ignored);
  std::filesystem::create_symlink(programs.mirelle, resources / "mirelle.exe");

  platform::WineStarter wine(platform::WineSettings{});
  platform::Win32Host host(wine, programs.host);
  platform::ChildCommand target_command;
  target_command.program = programs.target;
  target_command.arguments = {"target", "at-once"};
  target_command.error = platform::StreamSetup::null;
  auto target = wine.start(target_command);
  if (!target.has_value()) return target.error();
  platform::OwnedFd target_input = target.value()->take_input();
  OutputLines target_output(target.value()->take_output());
  // The target ends when its input closes, whatever happens below.
  struct EndTarget {
    platform::OwnedFd& input;
    platform::ChildProcess& child;
    // Closing the input has to come before the wait, or the wait would have no end. Being declared
    // after the things it refers to, the guard runs while they still exist.
    ~EndTarget() {
      input.reset();
      (void)child.wait_exit();
    }
  } end_target{target_input, *target.value()};
  const auto hwnd_line = target_output.next_starting("hwnd ", 30s);
  if (!hwnd_line.has_value()) return failed("the target window did not start");
  // Skips the five characters of "hwnd ".
  const std::uint64_t window = std::stoull(hwnd_line->substr(5));

  RealInsertion result;
  mirelle::InsertionNeighbours n;
  n.resource_directory = [resources]() -> Result<std::filesystem::path> { return resources; };
  n.starter = &wine;
  mirelle::use_win32_host(n, host);
  // The window takes the foreground once it is shown; the worker checks it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // An empty answer counts as not in front and is asked again.
  while (n.foreground_window() != std::optional<std::uint64_t>(window) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends at its deadline, so the window is checked once more.
  if (n.foreground_window() != std::optional<std::uint64_t>(window)) return failed("the target is not in front");
  n.recorder_window_handle = [] { return std::optional<std::uint64_t>(); };
  // The same session name goes into the insertion request below.
  n.current_session = [] { return mirelle::SessionNow{"trace-wine", true}; };
  n.emit_paste_dispatched = [&result](const std::string&) -> Result<void> {
    ++result.paste_dispatched_events;
    return {};
  };
  n.send_correction_paste_dispatched = [](const std::string&) -> Result<void> { return {}; };
  n.send_previous_clipboard = [](const std::string&, const std::string&) -> Result<void> { return {}; };
  n.emit_app_notice_text = [&result](const std::string& notice) { result.notices.push_back(notice); };
  std::vector<std::thread> runs;
  // Work runs on threads kept in a list, so that it can be joined before the locals it may use go
  // away.
  n.spawn_blocking = [&runs](std::function<void()> work) { runs.emplace_back(std::move(work)); };

  mirelle::InsertionLock lock;
  const auto began = std::chrono::steady_clock::now();
  result.delivery = mirelle::insert_text_via_clipboard_worker(n, lock, {text, "trace-wine", std::nullopt, window});
  // Taken before the joins, so waiting for leftover background work is not counted.
  result.whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  // Destroying a thread that is still joinable would terminate the program.
  for (auto& run : runs) run.join();
  // The target is still running here, as its guard acts only on return. No line within five
  // seconds leaves an empty string rather than an error.
  result.target_read = target_output.next_starting("read ", 5s).value_or("");
  return result;
}

}  // namespace velmora::native_helper::testing
