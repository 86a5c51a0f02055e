#include "native_helper/event_loop.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/text.h"
#include "core/log.h"
#include "native_helper/commands.h"

namespace velmora::native_helper {
namespace {

constexpr std::string_view kTarget = "velmora_lib::native_helper";
constexpr std::size_t kMaxCorrectionScalars = 20'000;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view rest_after(std::string_view line, std::string_view prefix) { return line.substr(prefix.size()); }

constexpr std::array<std::string_view, 11> kGatedPrefixes = {
    "hotkey_down:", "hotkey_up:", "hotkey:", "shortcut:", "captured:", "hotkey_debug:", "hotkey_safety:",
    "correction_changed\t", "correction_tracking_status\t", "correction_tracking_timing\t", "paste_delivery_trace\t"};

bool is_gated(std::string_view line) {
  if (line == "ask_hotkey" || line == "fn_usage_conflict") return true;
  // Dictation control answers these with the sign-in prompt.
  if (line == "dictate_hotkey") return false;
  if (starts_with(line, "hotkey:")) {
    const auto mode = split_fields(rest_after(line, "hotkey:"), 2)[0];
    if (mode == "dictate" || mode == "translate") return false;
  }
  for (auto prefix : kGatedPrefixes) {
    if (starts_with(line, prefix)) return true;
  }
  return false;
}

bool gate_open(const HelperNeighbours& neighbours) {
  if (neighbours.onboarding_active()) return true;
  return neighbours.signed_in() && neighbours.session_verified();
}

bool is_insert_result(std::string_view line) {
  const auto fields = split_fields(line, 4);
  if (fields.size() != 3 || fields[0] != "insert_result" || !parse_u64(fields[1]).has_value()) return false;
  for (std::string_view status : {"pasted", "paste_not_consumed", "insert_failed", "paste_restore_failed",
                                  "clipboard_changed"}) {
    if (fields[2] == status) return true;
  }
  return false;
}

std::optional<double> parse_finite(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void log_send_failure(std::string_view what, const Result<void>& sent) {
  if (!sent.has_value()) lib::log_warn(kTarget, std::string(what) + sent.error().message);
}

void handle_ready(NativeHelper& helper) {
  const auto& neighbours = helper.neighbours();
  helper.helper_ready.store(true);
  helper.hook_notice_shown.store(false);
  log_send_failure("failed to sync native shortcuts: ", sync_helper_bindings(helper));
  if (helper.helper_ready.load()) {
    log_send_failure("failed to sync capture mode: ", send_capture_mode(helper, neighbours.hotkey_capture_active()));
  }
  if (helper.helper_ready.load()) {
    log_send_failure("failed to sync onboarding hotkey mode: ",
                     send_onboarding_active(helper, neighbours.onboarding_active()));
  }
  log_send_failure("failed to sync recorder visibility: ", sync_recorder_active(helper));
  neighbours.emit_all("permissions:backend-changed", "null");
}

void handle_trigger(const HelperNeighbours& neighbours, std::string_view rest) {
  const auto fields = split_fields(rest, 6);
  const auto mode = parse_hotkey_mode(fields[0]);
  if (!mode.has_value()) return;
  HotkeyTrigger trigger{*mode, std::nullopt, std::nullopt, std::nullopt};
  if (fields.size() > 1) {
    auto decoded = base64::decode(fields[1]);
    if (decoded.has_value() && !decoded->empty() && text::is_valid_utf8(*decoded)) trigger.application = *decoded;
  }
  if (fields.size() > 2) trigger.window = parse_u64(fields[2], true);
  if (fields.size() > 4) {
    auto x = parse_finite(fields[3]);
    auto y = parse_finite(fields[4]);
    if (x.has_value() && y.has_value()) trigger.point = ScreenPoint{*x, *y};
  }
  neighbours.handle_hotkey_trigger(trigger);
}

void handle_correction(const HelperNeighbours& neighbours, std::string_view rest) {
  auto payload = decode_native_correction(rest);
  if (!payload.has_value()) {
    lib::log_warn(kTarget, "[personalization] ignored invalid native correction event");
    return;
  }
  if (auto queued = neighbours.enqueue_correction_job(*payload); !queued.has_value()) {
    lib::log_warn(kTarget, "[personalization][outbox] action=enqueue-failed generationId=" + payload->generation_id +
                               " error=" + queued.error().message);
  }
}

void handle_tracking_status(NativeHelper& helper, std::string_view line) {
  const auto fields = split_fields(line, 4);
  const std::string status(fields.size() > 1 ? fields[1] : "unknown");
  const std::string source(fields.size() > 2 ? fields[2] : "unknown");
  const std::string generation_id(fields.size() > 3 ? fields[3] : "");
  const auto& neighbours = helper.neighbours();
  if (status == "previous-clipboard-inserted" && source == "observed-content-equals-clipboard") {
    neighbours.with_tracked_correction(
        [&](TrackedCorrection& record) { mark_previous_clipboard_inserted(record, generation_id); });
    neighbours.schedule_paste_recovery();
  }
  if (status == "prepared") helper.fill_preparation_waiter(generation_id, "prepared");
  if (status == "skipped") helper.fill_preparation_waiter(generation_id, source);
  lib::log_info(kTarget, "[personalization] correction tracking status=" + status + " source=" + source +
                             " generationId=" + generation_id);
}

void handle_timing(std::string_view line) {
  const auto fields = split_fields(line, 4);
  const std::string phase(fields.size() > 1 ? fields[1] : "unknown");
  const std::string elapsed(fields.size() > 2 ? fields[2] : "unknown");
  const std::string generation_id(fields.size() > 3 ? fields[3] : "");
  lib::log_info(kTarget,
                "[timing][correction] phase=" + phase + " elapsedMs=" + elapsed + " generationId=" + generation_id);
}

void dispatch(NativeHelper& helper, std::string_view line) {
  const auto& neighbours = helper.neighbours();
  const std::string whole(line);
  if (line == "recorder_escape") {
    neighbours.cancel_dictation_from_helper();
  } else if (line == "fn_usage_conflict") {
    if (!helper.fn_notice_shown.exchange(true)) neighbours.emit_app_notice_text("Fn 与系统功能冲突。");
  } else if (line == "event_tap_unavailable") {
    if (!helper.hook_notice_shown.exchange(true)) {
      neighbours.emit_all("permissions:required", R"({"kind":"accessibility","reason":"hotkey"})");
      neighbours.emit_app_notice_text("主进程快捷键监听需要辅助功能权限，请在设置页主动授权。");
    }
  } else if (starts_with(line, "hotkey_reset:")) {
    const auto rest = rest_after(line, "hotkey_reset:");
    lib::log_info(kTarget, "[hotkey] native state reset reason=" + std::string(rest));
    neighbours.emit_all("hotkeys:reset", json_string(rest));
  } else if (starts_with(line, "paste_recovery_copy\t")) {
    lib::log_info(kTarget, "[text-input][recovery-copy] " + whole);
  } else if (starts_with(line, "input_focus_status\t")) {
    lib::log_info(kTarget, "[text-input][focus] " + whole);
  } else if (starts_with(line, "input_target_capability\t")) {
    lib::log_info(kTarget, "[text-input][target-capability] " + whole);
    neighbours.with_tracked_correction([&](TrackedCorrection& record) { apply_input_target_capability(record, line); });
    neighbours.schedule_paste_recovery();
  } else if (starts_with(line, "input_observation\t")) {
    const auto rest = rest_after(line, "input_observation\t");
    lib::log_info(kTarget, "[text-input][observation] " + std::string(rest));
    neighbours.with_tracked_correction([&](TrackedCorrection& record) { apply_input_observation(record, rest); });
  } else if (starts_with(line, "correction_changed\t")) {
    handle_correction(neighbours, rest_after(line, "correction_changed\t"));
  } else if (starts_with(line, "correction_tracking_status\t")) {
    handle_tracking_status(helper, line);
  } else if (starts_with(line, "correction_tracking_timing\t")) {
    handle_timing(line);
  } else if (starts_with(line, "paste_delivery_trace\t")) {
    lib::log_info(kTarget, "[text-input][native] " + std::string(rest_after(line, "paste_delivery_trace\t")));
  } else if (starts_with(line, "hotkey_down:")) {
    if (auto mode = parse_hotkey_mode(rest_after(line, "hotkey_down:")))
      neighbours.emit_all("hotkeys:pressed", json_string(hotkey_mode_name(*mode)));
  } else if (starts_with(line, "hotkey_up:")) {
    if (auto mode = parse_hotkey_mode(rest_after(line, "hotkey_up:")))
      neighbours.emit_all("hotkeys:released", json_string(hotkey_mode_name(*mode)));
  } else if (starts_with(line, "hotkey:")) {
    handle_trigger(neighbours, rest_after(line, "hotkey:"));
  } else if (starts_with(line, "shortcut:")) {
    if (neighbours.hotkey_capture_active())
      neighbours.emit_all("hotkeys:shortcut-captured", json_string(rest_after(line, "shortcut:")));
  } else if (starts_with(line, "captured:")) {
    if (auto mode = parse_hotkey_mode(rest_after(line, "captured:")))
      neighbours.handle_hotkey_trigger(HotkeyTrigger{*mode, std::nullopt, std::nullopt, std::nullopt});
  } else if (starts_with(line, "hotkey_debug:")) {
    lib::log_info(kTarget, "[hotkey][windows] " + std::string(rest_after(line, "hotkey_debug:")));
  } else if (starts_with(line, "hotkey_safety:")) {
    lib::log_warn(kTarget, "[hotkey][windows][safety] " + std::string(rest_after(line, "hotkey_safety:")));
  } else if (line == "ask_hotkey") {
    neighbours.handle_hotkey_trigger(HotkeyTrigger{HotkeyMode::ask, std::nullopt, std::nullopt, std::nullopt});
  } else if (line == "dictate_hotkey") {
    neighbours.handle_hotkey_trigger(HotkeyTrigger{HotkeyMode::dictate, std::nullopt, std::nullopt, std::nullopt});
  }
  // Anything else (capture_updated, shortcuts_updated, ...) is a debug
  // record only, which this log does not keep.
}

}  // namespace

std::optional<GenerationCorrectionPayload> decode_native_correction(std::string_view base64) {
  auto bytes = base64::decode(base64);
  if (!bytes.has_value()) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  GenerationCorrectionPayload payload;
  auto text = [&](const char* key, std::string& field) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return false;
    field = found->get<std::string>();
    return true;
  };
  if (!text("generationId", payload.generation_id) || !text("operationType", payload.operation_type) ||
      !text("originalText", payload.original_text) || !text("editedText", payload.edited_text)) {
    return std::nullopt;
  }
  auto finished = value.find("editFinishedAt");
  if (finished == value.end() || !finished->is_number_integer()) return std::nullopt;
  if (finished->is_number_unsigned() && finished->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  payload.edit_finished_at = finished->get<std::int64_t>();
  for (const auto* field : {&payload.generation_id, &payload.original_text, &payload.edited_text}) {
    if (!text::is_valid_utf8(*field)) return std::nullopt;
  }
  if (text::trim_white_space(payload.generation_id).empty() || payload.operation_type != "POLISH") return std::nullopt;
  if (text::count_scalars(payload.original_text) > kMaxCorrectionScalars ||
      text::count_scalars(payload.edited_text) > kMaxCorrectionScalars) {
    return std::nullopt;
  }
  return payload;
}

void native_helper_event_loop(NativeHelper& helper, std::string_view line) {
  if (line.empty()) return;
  const auto& neighbours = helper.neighbours();
  if (line == "typing_activity") {
    neighbours.start_typing_hint_check();
    return;
  }
  if (is_insert_result(line)) return;  // velmora sends no paste command, so none waits
  if (line == "ready") {
    lib::log_warn(kTarget, "[native-helper] legacy Windows paste protocol detected; using clipboard fallback");
  }
  if (is_gated(line) && !gate_open(neighbours)) return;
  if (line == "ready" || line == "ready\t2") {
    handle_ready(helper);
    return;
  }
  dispatch(helper, line);
}

}  // namespace velmora::native_helper
