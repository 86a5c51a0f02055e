#include "shell/reply.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/shell.h"

namespace velmora::shell {

struct Reply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> settled{false};

  bool settle(bool ok, const std::string& json) {
    bool expected = false;
    if (!settled.compare_exchange_strong(expected, true)) return false;
    if (deliver) deliver(ok, json);
    return true;
  }

  // A handler that forgot its reply, or was dropped with it, still answers
  // the page; otherwise the page's promise would wait forever.
  ~State() {
    if (!settled.load()) {
      settle(false, json_quote("command " + command + " ended without a reply"));
    }
  }
};

Reply::Reply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Reply::resolve(const std::string& value_json) { return state_ && state_->settle(true, value_json); }

bool Reply::reject(const std::string& error_json) { return state_ && state_->settle(false, error_json); }

bool Reply::reject_message(const std::string& message) { return reject(json_quote(message)); }

bool Reply::settled() const { return !state_ || state_->settled.load(); }

const std::string& Reply::command() const {
  static const std::string none;
  return state_ ? state_->command : none;
}

std::string json_quote(const std::string& text) {
  // Replace, not throw: a page must still get an answer for text that is not
  // valid UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ChannelSender::State {
  std::mutex mutex;
  std::uint64_t next_index = 0;
  Deliver deliver;
};

ChannelSender::ChannelSender(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

Result<void> ChannelSender::send(const std::string& payload_json) {
  if (!state_ || !state_->deliver) return make_error(ErrorCode::invalid_argument, "channel is not open");
  // The index is taken and the message handed on under one lock, so that
  // senders on several threads still produce a gap-free, ordered stream.
  std::lock_guard lock(state_->mutex);
  auto delivered = state_->deliver(state_->next_index, payload_json);
  if (delivered.has_value()) ++state_->next_index;
  return delivered;
}

}  // namespace velmora::shell
