/*
 * Turns requests from the rest of the program into single helper lines and writes them through
 * NativeHelper::send_line. Small private senders fill a Command for format_command; JSON goes as
 * Base64 in its text field, ids go in their own field after a check. The configuration senders
 * look at helper_ready first and succeed quietly without it, while the correction and probe
 * senders report an error when their line cannot go out. sync_helper_bindings may switch the
 * recorder and capture off, so a caller that also sends those states has to do so after it.
 */
#include "native_helper/commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/helper_line.h"
#include "hotkeys/hotkeys.h"
#include "core/log.h"

namespace velmora::native_helper {
namespace {

using helper_line::Command;
using helper_line::CommandKind;
using helper_line::format_command;

constexpr std::string_view kTarget = "velmora_lib::native_helper";

Error invalid_generation_id() { return make_error(ErrorCode::invalid_argument, "invalid generation id"); }

// The senders below fill Command by position: kind, id, text, handle, flag. What a kind does not
// use stays empty, 0 or false.
Result<void> send(NativeHelper& helper, const Command& command) { return helper.send_line(format_command(command)); }

Result<void> send_word(NativeHelper& helper, CommandKind kind) { return send(helper, Command{kind, {}, {}, 0, false}); }

Result<void> send_flag(NativeHelper& helper, CommandKind kind, bool flag) {
  return send(helper, Command{kind, {}, {}, 0, flag});
}

Result<void> send_id(NativeHelper& helper, CommandKind kind, std::string_view id) {
  return send(helper, Command{kind, std::string(id), {}, 0, false});
}

Result<void> send_text(NativeHelper& helper, CommandKind kind, std::string text) {
  return send(helper, Command{kind, {}, std::move(text), 0, false});
}

// The match is exact, so "Start" or an empty phase gives nothing and the caller turns that into
// invalid_argument.
std::optional<CommandKind> lifecycle_command(std::string_view phase) {
  if (phase == "start") return CommandKind::dictation_start;
  if (phase == "stop") return CommandKind::dictation_stop;
  if (phase == "cancel") return CommandKind::dictation_cancel;
  return std::nullopt;
}

template <typename Json>
Result<std::string> dump(const Json& value) {
  // nlohmann's dump() throws on text that is not UTF-8. Caught here, it becomes an ordinary error
  // result, so callers of the serialisers need no try block.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return make_error(ErrorCode::invalid_argument, error.what());
  }
}

}  // namespace

bool is_sendable_generation_id(std::string_view id) { return !helper_line::holds_control_byte(id); }

Result<std::string> serialize_shortcut_bindings(const ShortcutBindings& bindings) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
  // "ask" first. One dictate key and no translate key give
  // {"dictate":["F8"],"translate":[],"ask":[]}.
  nlohmann::ordered_json value;
  value["dictate"] = bindings.dictate;
  value["translate"] = bindings.translate;
  // Made an array explicitly, because a value left unset would be written as null.
  value["ask"] = nlohmann::ordered_json::array();
  return dump(value);
}

Result<std::string> serialize_correction_tracking_request(const CorrectionTrackingRequest& request) {
  nlohmann::ordered_json value;
  value["generationId"] = request.generation_id;
  value["operationType"] = request.operation_type;
  value["serverOriginalText"] = request.server_original_text;
  value["insertedText"] = request.inserted_text;
  return dump(value);
}

Result<void> send_helper_line(NativeHelper& helper, std::string_view line) { return helper.send_line(line); }

Result<void> sync_helper_bindings(NativeHelper& helper) {
  if (!helper.helper_ready.load()) return {};
  const auto& neighbours = helper.neighbours();
  const bool onboarding = neighbours.onboarding_active();
  const bool signed_in = neighbours.signed_in();
  auto [dictate, translate] = neighbours.shortcut_lists();
  // Without an account or onboarding the recorder flag and capture go off before the bindings are
  // sent, and the first send that fails ends the sync. The bindings still follow, so the triggers
  // keep working and can lead to the sign-in prompt.
  if (!signed_in && !onboarding) {
    if (auto sent = send_flag(helper, CommandKind::recorder_active, false); !sent.has_value()) return sent;
    if (auto sent = send_word(helper, CommandKind::capture_off); !sent.has_value()) return sent;
  }
  core::log_info(kTarget, std::string("[hotkey] bindings synced loggedIn=") + (signed_in ? "true" : "false") +
                             " onboardingActive=" + (onboarding ? "true" : "false") +
                             " dictate=" + std::to_string(dictate.size()) +
                             " translate=" + std::to_string(translate.size()) + " ask=0");
  // The normalised forms: travik binds those, and not every spelling the
  // settings accept.
  auto json = serialize_shortcut_bindings(
      {hotkeys::helper_binding_texts(dictate), hotkeys::helper_binding_texts(translate)});
  if (!json.has_value()) return json.error();
  return send_text(helper, CommandKind::shortcuts, base64::encode(json.value()));
}

Result<void> send_capture_mode(NativeHelper& helper, bool on) {
  if (!helper.helper_ready.load()) return {};
  return send_word(helper, on ? CommandKind::capture_on : CommandKind::capture_off);
}

Result<void> send_onboarding_active(NativeHelper& helper, bool on) {
  if (!helper.helper_ready.load()) return {};
  return send_flag(helper, CommandKind::onboarding_active, on);
}

Result<void> send_dictation_lifecycle(NativeHelper& helper, std::string_view phase, std::string_view trace_id) {
  const auto kind = lifecycle_command(phase);
  // Checked before readiness, so a wrong phase or a trace id that would break the line is reported
  // even while the helper is not ready.
  if (!kind.has_value() || trace_id.find_first_of("\t\r\n") != std::string_view::npos) {
    return make_error(ErrorCode::invalid_argument, "invalid dictation lifecycle message");
  }
  if (!helper.helper_ready.load()) return {};
  return send_id(helper, *kind, trace_id);
}

Result<void> send_probe_input_target(NativeHelper& helper, std::string_view request_id, std::uint64_t handle) {
  // travik answers no other id, and the completion would wait in vain.
  if (!helper_line::is_probe_request_id(request_id)) {
    return make_error(ErrorCode::invalid_argument,
                      "invalid probe request id (1 to 128 characters of A-Z, a-z, 0-9 and -)");
  }
  // There is no readiness test: a quiet success would leave the caller waiting for an answer.
  // Without an open input, send_line fails with unavailable.
  return send(helper, Command{CommandKind::probe_input_target, std::string(request_id), {}, handle, false});
}

Result<void> sync_recorder_active(NativeHelper& helper) {
  if (!helper.helper_ready.load()) return {};
  return send_flag(helper, CommandKind::recorder_active, helper.neighbours().recorder_active());
}

// Takes the request by value because it may rewrite the operation type and clear the original text
// before serialising.
Result<void> send_track_correction(NativeHelper& helper, CorrectionTrackingRequest request) {
  // Lengths are in UTF-16 units, so a character outside the basic plane, such as most emoji,
  // counts as two. A text exactly at the limit passes.
  if (request.inserted_text.empty() ||
      utf16_units_up_to(request.inserted_text, kMaxTrackedTextUtf16) > kMaxTrackedTextUtf16) {
    return make_error(ErrorCode::invalid_argument, "文本超过后台观察范围；自动输入仍按正常路径执行。");
  }
  // An error here, not a quiet success: the ready line sends the configuration again but no
  // correction request, so the caller must learn that this one was not sent.
  if (!helper.helper_ready.load()) return make_error(ErrorCode::unavailable, "原生 helper 尚未就绪。");
  // travik echoes the id in its status lines.
  if (!is_sendable_generation_id(request.generation_id)) return invalid_generation_id();
  // Exactly 20,000 units in both texts leaves the type alone; 20,001 in either one changes it to
  // "DELIVERY".
  if (utf16_units_up_to(request.server_original_text, kMaxPolishTextUtf16) > kMaxPolishTextUtf16 ||
      utf16_units_up_to(request.inserted_text, kMaxPolishTextUtf16) > kMaxPolishTextUtf16) {
    request.operation_type = "DELIVERY";
  }
  // Kept apart from the test above so that a request which arrives as "DELIVERY" also goes out
  // without the original text.
  if (request.operation_type == "DELIVERY") request.server_original_text.clear();
  auto json = serialize_correction_tracking_request(request);
  if (!json.has_value()) return json.error();
  if (auto sent = send_text(helper, CommandKind::track_correction, base64::encode(json.value())); !sent.has_value()) {
    return sent;
  }
  core::log_info(kTarget, "[timing][correction] phase=request-dispatched generationId=" + request.generation_id +
                             " status=non-blocking");
  return {};
}

Result<void> send_correction_paste_starting(NativeHelper& helper, bool prepared, std::string_view generation_id) {
  if (!is_sendable_generation_id(generation_id)) return invalid_generation_id();
  // `prepared` travels in the flag field. helper_ready is not consulted here or in the correction
  // senders below; a closed input shows up as send_line's error.
  return send(helper, Command{CommandKind::correction_paste_starting, std::string(generation_id), {}, 0, prepared});
}

Result<void> send_correction_paste_dispatched(NativeHelper& helper, std::string_view generation_id) {
  if (!is_sendable_generation_id(generation_id)) return invalid_generation_id();
  return send_id(helper, CommandKind::correction_paste_dispatched, generation_id);
}

Result<void> send_cancel_correction(NativeHelper& helper, std::string_view generation_id) {
  if (!is_sendable_generation_id(generation_id)) return invalid_generation_id();
  return send_id(helper, CommandKind::cancel_correction, generation_id);
}

Result<void> send_correction_previous_clipboard(NativeHelper& helper, std::string_view generation_id,
                                                std::string_view hex) {
  if (!is_sendable_generation_id(generation_id)) return invalid_generation_id();
  return send(helper, Command{CommandKind::correction_previous_clipboard, std::string(generation_id), std::string(hex), 0,
                              false});
}

}  // namespace velmora::native_helper
