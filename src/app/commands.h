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
// A command whose owning module is not built yet keeps its row (name,
// arguments, mode) and rejects, after its arguments were read, with an error
// in its own error form saying it is not available in this build. Wiring a
// module in replaces `not_built` in its row by the module's body.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/arguments.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace velmora::lib {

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

// One call as a body sees it: the arguments in parameter order (monostate for
// an optional without value) and the pending reply. A body settles the reply
// now, or moves the call into later work and settles it there.
struct CommandCall {
  state::App* app = nullptr;
  const CommandSpec* row = nullptr;
  std::string label;  // the calling window, which is also the calling web view
  std::vector<ArgValue> args;
  shell::Reply reply;

  state::AppState& app_state() const { return state::app_state(*app); }
  const std::string& text(std::size_t index) const { return std::get<std::string>(args[index]); }
  std::optional<std::string> optional_text(std::size_t index) const;
  bool boolean(std::size_t index) const { return std::get<bool>(args[index]); }
  std::optional<bool> optional_boolean(std::size_t index) const;
  std::uint64_t count(std::size_t index) const { return std::get<std::uint64_t>(args[index]); }
  std::int64_t integer(std::size_t index) const { return std::get<std::int64_t>(args[index]); }
  const nlohmann::json& json(std::size_t index) const { return std::get<nlohmann::json>(args[index]); }
  bool given(std::size_t index) const { return !std::holds_alternative<std::monostate>(args[index]); }

  bool resolve(const std::string& value_json) { return reply.resolve(value_json); }
  bool reject(const std::string& error_json) { return reply.reject(error_json); }
  // Rejects with a message in the command's error form.
  bool reject_with(std::string_view code, const std::string& message);
};

using CommandBody = void (*)(CommandCall& call);

inline constexpr std::size_t kMaxParams = 4;

struct CommandSpec {
  std::string_view name;
  std::array<ParamSpec, kMaxParams> params{};  // JSON arguments in order; unused slots have kind invalid
  unsigned needs = needs_nothing;
  ErrorForm errors = ErrorForm::message;
  RunMode mode = RunMode::sync;
  CommandBody body = nullptr;

  std::size_t param_count() const;
};

// The rejection of a command whose owner is not built.
void not_built(CommandCall& call);

// Every command, in the order of its owning subsystem.
std::span<const CommandSpec> command_table();
// Exact match on the whole name: no case folding, trimming or prefixes.
const CommandSpec* find_command(std::string_view name);

// The shell's invoke handler: false for a name that is not in the table.
bool invoke_handler(state::App& app, shell::Invocation& invocation);

}  // namespace velmora::lib
