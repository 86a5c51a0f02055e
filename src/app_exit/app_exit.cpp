#include "app_exit/app_exit.h"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <random>

#include "core/log.h"
#include "shell/reply.h"

namespace velmora::app_exit {
namespace {

constexpr std::string_view kTarget = "velmora_lib::app_exit";

// The wait of one handshake. The timer, the completion signal and the
// captures' answer meet on one strand, so none of them is lost to a wait
// that has not started yet. Everything below runs on that strand.
struct ExitWait {
  explicit ExitWait(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point window_end;
  bool fired = false;              // both windows acknowledged
  bool captures_stopping = false;  // a stop was posted and has not answered
  bool handshake_over = false;
};

void finish_app_exit(state::App& app, std::optional<int> code) {
  auto& exit_state = app.state<AppExitState>();
  exit_state.approve();
  if (exit_state.restart_requested()) {
    app.shell().restart(restart_arguments(app.args()));
  } else {
    app.shell().exit(code.value_or(0));
  }
}

void finish_after_captures(state::App& app, const std::shared_ptr<ExitWait>& wait, std::optional<int> code) {
  // The capture side goes on stopping; the end of the program gives back
  // what it still holds.
  if (wait->captures_stopping) core::log_warn(kTarget, "[exit] native captures did not stop within the exit's window");
  finish_app_exit(app, code);
}

void end_handshake(state::App& app, const std::shared_ptr<ExitWait>& wait, std::optional<int> code, bool acknowledged) {
  core::log_info(kTarget, std::string("[exit] realtime cleanup acknowledged=") + (acknowledged ? "true" : "false"));
  wait->handshake_over = true;
  if (!wait->captures_stopping || std::chrono::steady_clock::now() >= wait->window_end) {
    finish_after_captures(app, wait, code);
    return;
  }
  wait->timer.expires_at(wait->window_end);
  wait->timer.async_wait(asio::bind_executor(
      wait->strand, [&app, wait, code](const std::error_code&) { finish_after_captures(app, wait, code); }));
}

void start_exit_wait(state::App& app, const std::shared_ptr<ExitWait>& wait, std::optional<int> code) {
  asio::post(wait->strand, [&app, wait, code] {
    wait->window_end = std::chrono::steady_clock::now() + app.state<AppExitState>().window();
    if (wait->fired) {
      end_handshake(app, wait, code, true);
      return;
    }
    wait->timer.expires_at(wait->window_end);
    wait->timer.async_wait(asio::bind_executor(wait->strand, [&app, wait, code](const std::error_code& error) {
      // Cancelled: the completion signal stopped the wait before the time-out.
      end_handshake(app, wait, code, error == asio::error::operation_aborted);
    }));
  });
}

// Starts the handshake of a new exit request; null when this request joins
// a running one or is the approved exit going through.
std::shared_ptr<ExitWait> begin_exit_handshake(state::App& app, shell::ExitRequest& request) {
  auto wait = std::make_shared<ExitWait>(app.runtime().io());
  auto signal = [wait] {
    asio::post(wait->strand, [wait] {
      wait->fired = true;
      if (!wait->handshake_over) wait->timer.cancel();
    });
  };
  auto started = app.state<AppExitState>().begin(signal);
  if (!started) {
    // Waiting: the running handshake holds this exit back too. Approved: let it through.
    if (app.state<AppExitState>().phase() == AppExitState::Phase::waiting) request.prevent();
    return nullptr;
  }
  request.prevent();
  const std::string payload = "{\"requestId\":" + shell::json_quote(started->request_id) + "}";
  for (const auto& label : started->labels) {
    if (auto sent = app.shell().emit_to(label, kShutdownEvent, payload); !sent.has_value()) {
      core::log_warn(kTarget, "[exit] could not notify " + label + ": " + sent.error().message);
    }
  }
  return wait;
}

}  // namespace

std::optional<AppExitState::NewRequest> AppExitState::begin(CompletionSignal signal) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::idle) return std::nullopt;
  phase_ = Phase::waiting;
  request_id_ = new_request_id();
  pending_ = {"main", "recorder"};
  signal_ = std::move(signal);
  return NewRequest{request_id_, {pending_.begin(), pending_.end()}};
}

AppExitState::Phase AppExitState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool AppExitState::acknowledge(const std::string& label, const std::string& request_id) {
  CompletionSignal fire;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::waiting || request_id != request_id_ || pending_.erase(label) == 0) return false;
    // Taken out so that it can fire only once.
    if (pending_.empty()) std::swap(fire, signal_);
  }
  if (fire) fire();
  return true;
}

void AppExitState::approve() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::approved;
  request_id_.clear();
  pending_.clear();
  signal_ = nullptr;
}

std::string new_request_id() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator);
  std::uint64_t low = bits(generator);
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& process_args) {
  std::vector<std::string> args;
  for (std::size_t index = 1; index < process_args.size(); ++index) {
    if (process_args[index] != "--autostart") args.push_back(process_args[index]);
  }
  return args;
}

void request_app_exit(state::App& app, shell::ExitRequest& request) {
  if (auto wait = begin_exit_handshake(app, request)) start_exit_wait(app, wait, request.code);
}

void handle_exit_requested(state::App& app, const Neighbours& neighbours, shell::ExitRequest& request) {
  auto wait = begin_exit_handshake(app, request);
  if (neighbours.stop_all_native_captures) {
    std::function<void()> stopped;
    if (wait) {
      // Marked before the stop is posted: its answer may come at once.
      wait->captures_stopping = true;
      stopped = [wait] {
        asio::post(wait->strand, [wait] {
          wait->captures_stopping = false;
          if (wait->handshake_over) wait->timer.cancel();
        });
      };
    }
    neighbours.stop_all_native_captures(std::move(stopped));
  }
  // Started after the stop is posted, before the helper's stop, which can
  // hold this thread for up to a second: the window overlaps it.
  if (wait) start_exit_wait(app, wait, request.code);
  if (neighbours.stop_native_helper) neighbours.stop_native_helper();
  if (neighbours.stop_correction_outbox) neighbours.stop_correction_outbox();
}

void acknowledge_app_exit(AppExitState& state, const std::string& label, const std::string& request_id) {
  state.acknowledge(label, request_id);
}

void restart_app(state::App& app) {
  app.state<AppExitState>().request_restart();
  app.shell().exit(0);
}

}  // namespace velmora::app_exit
