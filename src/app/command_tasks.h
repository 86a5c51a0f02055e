#pragma once

// Settling a command's reply with a body's outcome, within the call or from
// the blocking pool or a network lane of the task runtime.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "common/result.h"
#include "app/commands.h"
#include "core/runtime.h"
#include "shell/reply.h"

namespace velmora::app {

// Resolves with the outcome's JSON text, or rejects with its error's message.
inline void settle(shell::Reply& reply, const Result<std::string>& outcome) {
  if (outcome.has_value()) {
    reply.resolve(outcome.value());
  } else {
    reply.reject_message(outcome.error().message);
  }
}

// The description of what a task threw.
inline std::string task_error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "task failed";
}

// Settles the reply with what `task` returns, or with what it threw: one
// throw in a task thread would otherwise end the program.
template <class Task>
void settle_from_task(shell::Reply& reply, state::App& app, Task& task) {
  try {
    settle(reply, task(app));
  } catch (const std::exception& error) {
    reply.reject_message(std::string("task failed: ") + error.what());
  } catch (...) {
    reply.reject_message("task failed");
  }
}

// Hands `task` (App& -> Result<JSON text>) to the blocking pool (or, through
// `spawn`, to the runtime's serial thread) and settles the reply from there,
// so no task thread waits for the disk. A task that throws is answered with
// the failure's description; one the pool drops (the runtime stopping) is
// answered by the reply itself when its last copy goes.
template <class Task>
void answer_from_blocking_pool(CommandCall& call, Task task,
                               void (core::Runtime::*spawn)(std::function<void()>) = &core::Runtime::spawn_blocking) {
  state::App* app = call.app;
  (app->runtime().*spawn)([app, reply = call.reply, task = std::move(task)]() mutable {
    settle_from_task(reply, *app, task);
  });
}

// Runs `task` (App& -> Result<JSON text>) on a network lane and settles the
// reply from there: it waits on a service, and on its lane it holds up only
// work of the same kind (see core::NetworkLane). Failures are answered as on the
// blocking pool.
template <class Task>
void answer_from_network_lane(CommandCall& call, core::NetworkLane lane, Task task) {
  state::App* app = call.app;
  app->runtime().spawn_network(lane, [app, reply = call.reply, task = std::move(task)]() mutable {
    settle_from_task(reply, *app, task);
  });
}

// Moves the whole call to a network lane and runs `body` (CommandCall&)
// there, for a body that settles the call itself.
template <class Body>
void run_on_network_lane(CommandCall& call, core::NetworkLane lane, Body body) {
  call.app->runtime().spawn_network(lane, [call, body = std::move(body)]() mutable { body(call); });
}

}  // namespace velmora::app
