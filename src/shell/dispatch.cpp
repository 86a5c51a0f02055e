#include "shell/dispatch.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace velmora::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kEventEmit = "plugin:event|emit";
constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";

Result<std::string> string_argument(const json& args, const char* key, const std::string& command) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return make_error(ErrorCode::invalid_argument,
                      command + ": missing string argument " + std::string(key));
  }
  return found->get<std::string>();
}

std::string payload_of(const json& args) {
  auto found = args.find("payload");
  return found == args.end() ? std::string("null")
                             : found->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool run_event_command(Shell& shell, Invocation& invocation) {
  const bool to_one = invocation.command == kEventEmitTo;
  if (!to_one && invocation.command != kEventEmit) return false;

  json args = json::parse(invocation.args_json, nullptr, false);
  if (!args.is_object()) {
    invocation.reply.reject_message(invocation.command + ": arguments must be a JSON object");
    return true;
  }
  auto event = string_argument(args, "event", invocation.command);
  if (!event.has_value()) {
    invocation.reply.reject_message(event.error().message);
    return true;
  }
  if (!to_one) {
    shell.emit_all(event.value(), payload_of(args));
    invocation.reply.resolve("null");
    return true;
  }
  auto target = string_argument(args, "target", invocation.command);
  if (!target.has_value()) {
    invocation.reply.reject_message(target.error().message);
    return true;
  }
  auto sent = shell.emit_to(target.value(), event.value(), payload_of(args));
  if (sent.has_value()) {
    invocation.reply.resolve("null");
  } else {
    invocation.reply.reject_message(sent.error().message);
  }
  return true;
}

bool run_app_command(const AppIdentity& identity, Invocation& invocation) {
  const std::string& command = invocation.command;
  const std::string* answer = nullptr;
  if (command == "plugin:app|name") answer = &identity.name;
  if (command == "plugin:app|version") answer = &identity.version;
  if (command == "plugin:app|identifier") answer = &identity.identifier;
  if (answer == nullptr) return false;
  invocation.reply.resolve(json_quote(*answer));
  return true;
}

}  // namespace

std::string unknown_command_message(const std::string& command) {
  return "unknown command: " + command;
}

void dispatch_invocation(Shell& shell, const AppIdentity& identity, const InvokeHandler& handler,
                         Invocation& invocation) {
  try {
    if (run_app_command(identity, invocation)) return;
    if (run_event_command(shell, invocation)) return;
    if (handler && handler(invocation)) return;
    invocation.reply.reject_message(unknown_command_message(invocation.command));
  } catch (const std::exception& failure) {
    invocation.reply.reject_message("command " + invocation.command + " failed: " + failure.what());
  } catch (...) {
    invocation.reply.reject_message("command " + invocation.command + " failed");
  }
}

}  // namespace velmora::shell
