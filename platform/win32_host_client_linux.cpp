#include "platform/win32_host.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace velmora::platform {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Win32Host::Win32Host(ProcessStarter& starter, std::filesystem::path program)
    : starter_(starter), program_(std::move(program)) {}

Win32Host::~Win32Host() {
  std::lock_guard lock(mutex_);
  input_.reset();  // the host ends at the end of its input
  if (child_ != nullptr) (void)child_->try_exit();
}

void Win32Host::drop() {
  input_.reset();
  output_.reset();
  if (child_ != nullptr) (void)child_->terminate();
  child_.reset();
  pending_.clear();
  reader_ = LineReader(1 << 20);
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

Result<std::string> Win32Host::request(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (auto started = ensure_started(); !started.has_value()) return started.error();
  std::string framed(line);
  framed += '\n';
  if (auto written = write_all(input_.get(), framed); !written.has_value()) {
    drop();
    return make_error(ErrorCode::unavailable, "the Win32 host is not running: " + written.error().message);
  }
  char buffer[4096];
  while (pending_.empty()) {
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      drop();
      return make_error(ErrorCode::unavailable, "the Win32 host ended");
    }
    for (auto& entry : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      if (entry.has_value()) pending_.push_back(std::move(entry.value()));
    }
  }
  std::string answer = std::move(pending_.front());
  pending_.erase(pending_.begin());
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

Result<std::optional<ForegroundWindow>> Win32Host::foreground_window() {
  auto answered = request("foreground");
  if (!answered.has_value()) return answered.error();
  const std::string& text = answered.value();
  const auto tab = text.find('\t');
  auto window = parse_number(std::string_view(text).substr(0, tab));
  auto pid = tab == std::string::npos ? std::nullopt : parse_number(std::string_view(text).substr(tab + 1));
  if (!window.has_value() || !pid.has_value()) return make_error(ErrorCode::io_failed, "bad foreground answer");
  if (*window == 0) return std::optional<ForegroundWindow>();
  return std::optional<ForegroundWindow>(ForegroundWindow{*window, static_cast<std::uint32_t>(*pid)});
}

Result<std::string> Win32Host::image_path(std::uint32_t process_id) {
  return request("image_path\t" + std::to_string(process_id));
}

}  // namespace velmora::platform
