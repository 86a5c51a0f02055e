#pragma once

// The command table and its dispatcher. The web interface calls commands by
// name with one argument object; invoke_handler finds the command by its
// exact name, reads its arguments by key and type, runs the owner's body and
// settles the reply exactly once (Reply guarantees the once).
//
// Run modes:
// - sync: read, run and settle inside invoke_handler, on the delivering thread;
// - task: the whole call moves to a task on the runtime at once; the task
//   reads the arguments, so their errors arrive after invoke_handler returned;
// - task_pool: as task; the body hands its blocking steps to the blocking pool.
//
// A command whose owning module is not built yet keeps its row (name, typed
// arguments, mode) and rejects, after its arguments were read, with an error
// in its own error form saying it is not available in this build. Wiring a
// module in replaces `unbuilt` in its row by the module's body (see
// command_rows.h for how a row is declared).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/reply.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace velmora::json {
class ArgumentObject;
}  // namespace velmora::json

namespace velmora::app {

enum class RunMode { invalid = 0, sync, task, task_pool };
enum class ErrorForm { invalid = 0, message, service_error, retry_error };

// Parameters that are not read from the payload.
enum Needs : unsigned {
  needs_nothing = 0,
  needs_app = 1u << 0,
  needs_state = 1u << 1,    // AppState
  needs_capture = 1u << 2,  // NativeAudioCapture
  needs_pending = 1u << 3,  // PendingUpdate
  needs_window = 1u << 4,   // the calling window
  needs_webview = 1u << 5,  // the calling web view
};

inline constexpr std::string_view kNativeAudioCaptureState = "velmora_lib::native_audio::NativeAudioCapture";
inline constexpr std::string_view kPendingUpdateState = "velmora_lib::updates::PendingUpdate";

struct CommandSpec;

// One call as a body sees it: where it came from and the pending reply. Its
// JSON arguments reach the body as typed parameters (command_rows.h). A body
// settles the reply now, or moves the call into later work and settles it
// there.
struct CommandCall {
  state::App* app = nullptr;
  const CommandSpec* row = nullptr;
  std::string label;  // the calling window, which is also the calling web view
  shell::Reply reply;

  state::AppState& app_state() const { return state::app_state(*app); }

  bool resolve(const std::string& value_json) { return reply.resolve(value_json); }
  bool reject(const std::string& error_json) { return reply.reject(error_json); }
  // Rejects with a message in the command's error form.
  bool reject_with(std::string_view code, const std::string& message);
};

inline constexpr std::size_t kMaxParams = 4;

// A JSON argument as the table lists it (its C++ type is in the row's reader).
struct ParamSpec {
  std::string_view key;
  bool optional = false;  // absent or null: not given
};

// Reads a call's arguments and runs its body (command_rows.h makes one per row).
using CommandRun = void (*)(CommandCall& call, json::ArgumentObject* arguments);

struct CommandSpec {
  std::string_view name;
  std::array<ParamSpec, kMaxParams> params{};  // JSON arguments in order
  std::size_t param_count = 0;
  unsigned needs = needs_nothing;
  ErrorForm errors = ErrorForm::message;
  RunMode mode = RunMode::sync;
  CommandRun run = nullptr;
  bool built = false;  // false: the row answers "not available in this build"
};

// The rejection of a command whose owner is not built.
void not_built(CommandCall& call);

// Rejects the call when a state object its row needs is not registered yet.
bool states_registered(CommandCall& call);

// The rejection of a call whose state object `state_name` (named `parameter` in the message) is
// not registered yet.
std::string missing_state_message(std::string_view command, std::string_view parameter, std::string_view state_name);

// The row body's state object, or null once the call is rejected as the table rejects it.
template <typename State>
State* state_or_reject(CommandCall& call, std::string_view parameter) {
  auto* found = call.app->try_state<State>();
  if (found == nullptr) call.reply.reject_message(missing_state_message(call.row->name, parameter, State::kStateName));
  return found;
}

// Every command, in the order of its owning subsystem.
std::span<const CommandSpec> command_table();
// Exact match on the whole name: no case folding, trimming or prefixes.
const CommandSpec* find_command(std::string_view name);

// The shell's invoke handler: false for a name that is not in the table.
bool invoke_handler(state::App& app, shell::Invocation& invocation);

}  // namespace velmora::app
