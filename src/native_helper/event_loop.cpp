/*
 * Parses one line into an Event and decides who gets it: the neighbours, the state kept in
 * NativeHelper, or just the log. Typing activity and well-formed insert results are settled first,
 * then the gate drops what the present session may not see, then a ready line sends the
 * configuration again, and dispatch handles the rest. All of it runs on the calling thread, so a
 * line's handling, including any sends, is over before the next line is taken. Values that cannot
 * be read are dropped or logged and do not stop the loop.
 */
#include "native_helper/event_loop.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/helper_line.h"
#include "common/text.h"
#include "core/log.h"
#include "native_helper/commands.h"

namespace velmora::native_helper {
namespace {

using helper_line::Event;
using helper_line::EventKind;
using helper_line::split_fields;

constexpr std::string_view kTarget = "velmora_lib::native_helper";
// Counted in Unicode scalars for each text, unlike the limits in commands.h, which count UTF-16
// units.
constexpr std::size_t kMaxCorrectionScalars = 20'000;

// Shortcut, capture, diagnostic and correction lines.
bool is_gated(const Event& event) {
  switch (event.kind) {
    case EventKind::ask_hotkey:
    case EventKind::fn_usage_conflict:
    case EventKind::hotkey_down:
    case EventKind::hotkey_up:
    case EventKind::shortcut:
    case EventKind::captured:
    case EventKind::hotkey_debug:
    case EventKind::hotkey_safety:
    case EventKind::correction_changed:
    case EventKind::correction_tracking_status:
    case EventKind::correction_tracking_timing:
    case EventKind::paste_delivery_trace:
      return true;
    case EventKind::hotkey: {
      // Dictation control answers these with the sign-in prompt.
      const auto mode = split_fields(event.value, 2)[0];
      // Only the first field counts: a value starting with the field "dictate" passes, while "ask"
      // or an unknown mode is held back until the gate opens.
      return mode != "dictate" && mode != "translate";
    }
    default:
      // dictate_hotkey included, for the same reason.
      return false;
  }
}

// Asked anew for each gated line, so a sign-in or sign-out takes effect from the next line on.
// Onboarding alone is enough; otherwise a signed-in account whose session is not yet verified
// keeps the gate shut.
bool gate_open(const HelperNeighbours& neighbours) {
  if (neighbours.onboarding_active()) return true;
  return neighbours.signed_in() && neighbours.session_verified();
}

std::optional<double> parse_finite(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12.5" is read, while "12.5px", "+1" and the empty text
  // are not. from_chars accepts "inf" and "nan", hence the separate test for finite values.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Event payloads are JSON text, so quotes and control characters in the value must be escaped.
// dump() would throw on invalid UTF-8; the output reader hands on valid lines only.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Logs a failure and goes on, so one failed send does not keep the later steps of handle_ready
// from running.
void log_send_failure(std::string_view what, const Result<void>& sent) {
  if (!sent.has_value()) core::log_warn(kTarget, std::string(what) + sent.error().message);
}

void handle_ready(NativeHelper& helper) {
  const auto& neighbours = helper.neighbours();
  // Set before the syncs, because each of those senders does nothing while the flag is false.
  helper.helper_ready.store(true);
  helper.hook_notice_shown.store(false);
  // The bindings must go first. For a signed-out user outside onboarding they switch capture and
  // the recorder off, and the sends below then put the current states in place; in the reverse
  // order those states would be lost.
  log_send_failure("failed to sync native shortcuts: ", sync_helper_bindings(helper));
  // Read again before the next sends, since stop() on another thread may have cleared the flag in
  // the meantime.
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

// The fields are mode, application as Base64, window, x and y. Only an unknown mode drops the
// trigger; any other field that is missing or unreadable is left unset and the trigger still goes
// out.
void handle_trigger(const HelperNeighbours& neighbours, std::string_view value) {
  const auto fields = split_fields(value, 6);
  const auto mode = parse_hotkey_mode(fields[0]);
  if (!mode.has_value()) return;
  HotkeyLine trigger{*mode, std::nullopt, std::nullopt, std::nullopt};
  if (fields.size() > 1) {
    auto decoded = base64::decode(fields[1]);
    if (decoded.has_value() && !decoded->empty() && text::is_valid_utf8(*decoded)) trigger.application = *decoded;
  }
  if (fields.size() > 2) trigger.window = parse_u64(fields[2], true);
  if (fields.size() > 4) {
    auto x = parse_finite(fields[3]);
    auto y = parse_finite(fields[4]);
    // A point needs both halves: "10" and "20.5" give one, "10" and "nan" leave it unset.
    if (x.has_value() && y.has_value()) trigger.point = shell::ScreenPoint{*x, *y};
  }
  neighbours.handle_hotkey_trigger(trigger);
}

void handle_correction(const HelperNeighbours& neighbours, std::string_view value) {
  auto payload = decode_native_correction(value);
  if (!payload.has_value()) {
    core::log_warn(kTarget, "[personalization] ignored invalid native correction event");
    return;
  }
  // A job that cannot be queued is logged with its generation id and not tried again here.
  if (auto queued = neighbours.enqueue_correction_job(*payload); !queued.has_value()) {
    core::log_warn(kTarget, "[personalization][outbox] action=enqueue-failed generationId=" + payload->generation_id +
                               " error=" + queued.error().message);
  }
}

// status, detail and generation id; a missing status or detail reads as
// "unknown", a missing id as the empty text.
void handle_tracking_status(NativeHelper& helper, std::string_view value) {
  const auto fields = split_fields(value, 3);
  const std::string status(fields[0]);
  const std::string source(fields.size() > 1 ? fields[1] : "unknown");
  const std::string generation_id(fields.size() > 2 ? fields[2] : "");
  const auto& neighbours = helper.neighbours();
  // Both texts must match. The record is marked before the recovery is scheduled, so the mark is
  // already there when the recovery looks at it.
  if (status == "previous-clipboard-inserted" && source == "observed-content-equals-clipboard") {
    neighbours.with_tracked_correction(
        [&](TrackedCorrection& record) { mark_previous_clipboard_inserted(record, generation_id); });
    neighbours.schedule_paste_recovery();
  }
  // "prepared" is the very text PreparationSlot::prepared() compares with. A skip stores its
  // reason instead, so the waiter gets a value that says why it was not prepared. Filling takes
  // the waiter out of the map, so a second status for the same id changes nothing.
  if (status == "prepared") helper.fill_preparation_waiter(generation_id, "prepared");
  if (status == "skipped") helper.fill_preparation_waiter(generation_id, source);
  core::log_info(kTarget, "[personalization] correction tracking status=" + status + " source=" + source +
                             " generationId=" + generation_id);
}

void handle_timing(std::string_view value) {
  const auto fields = split_fields(value, 3);
  const std::string phase(fields[0]);
  // The elapsed time is logged as received, without being parsed as a number.
  const std::string elapsed(fields.size() > 1 ? fields[1] : "unknown");
  const std::string generation_id(fields.size() > 2 ? fields[2] : "");
  core::log_info(kTarget,
                "[timing][correction] phase=" + phase + " elapsedMs=" + elapsed + " generationId=" + generation_id);
}

// Takes the raw line besides the event, because some log records and apply_input_target_capability
// need the whole line and not just its value.
void dispatch(NativeHelper& helper, std::string_view line, const Event& event) {
  const auto& neighbours = helper.neighbours();
  const std::string whole(line);
  const std::string value(event.value);
  switch (event.kind) {
    case EventKind::recorder_escape:
      neighbours.cancel_dictation_from_helper();
      break;
    case EventKind::fn_usage_conflict:
      // exchange answers the previous value, so the notice goes out for the first such line and
      // then not again until spawn() clears the flag for a new child.
      if (!helper.fn_notice_shown.exchange(true)) neighbours.emit_app_notice_text("Fn 与系统功能冲突。");
      break;
    case EventKind::event_tap_unavailable:
      // This flag is shared with handle_error_line in native_helper.cpp: whichever reports the
      // missing hook first shows its notice, and the other stays quiet until the next ready line
      // clears the flag.
      if (!helper.hook_notice_shown.exchange(true)) {
        neighbours.emit_all("permissions:required", R"({"kind":"accessibility","reason":"hotkey"})");
        neighbours.emit_app_notice_text("主进程快捷键监听需要辅助功能权限，请在设置页主动授权。");
      }
      break;
    case EventKind::hotkey_reset:
      core::log_info(kTarget, "[hotkey] native state reset reason=" + value);
      neighbours.emit_all("hotkeys:reset", json_string(value));
      break;
    case EventKind::paste_recovery_copy:
      core::log_info(kTarget, "[text-input][recovery-copy] " + whole);
      break;
    case EventKind::input_focus_status:
      core::log_info(kTarget, "[text-input][focus] " + whole);
      break;
    case EventKind::input_target_capability:
      core::log_info(kTarget, "[text-input][target-capability] " + whole);
      neighbours.with_tracked_correction(
          [&](TrackedCorrection& record) { apply_input_target_capability(record, line); });
      neighbours.schedule_paste_recovery();
      break;
    case EventKind::input_observation:
      core::log_info(kTarget, "[text-input][observation] " + value);
      neighbours.with_tracked_correction([&](TrackedCorrection& record) { apply_input_observation(record, value); });
      break;
    case EventKind::correction_changed:
      handle_correction(neighbours, value);
      break;
    case EventKind::correction_tracking_status:
      handle_tracking_status(helper, value);
      break;
    case EventKind::correction_tracking_timing:
      handle_timing(value);
      break;
    case EventKind::paste_delivery_trace:
      core::log_info(kTarget, "[text-input][native] " + value);
      break;
    case EventKind::hotkey_down:
      // An unknown mode emits nothing, so the web interface sees only the names hotkey_mode_name
      // can give.
      if (auto mode = parse_hotkey_mode(value)) {
        neighbours.emit_all("hotkeys:pressed", json_string(hotkey_mode_name(*mode)));
      }
      break;
    case EventKind::hotkey_up:
      if (auto mode = parse_hotkey_mode(value)) {
        neighbours.emit_all("hotkeys:released", json_string(hotkey_mode_name(*mode)));
      }
      break;
    case EventKind::hotkey:
      handle_trigger(neighbours, value);
      break;
    case EventKind::shortcut:
      // A shortcut that arrives after capture was turned off is dropped.
      if (neighbours.hotkey_capture_active()) neighbours.emit_all("hotkeys:shortcut-captured", json_string(value));
      break;
    case EventKind::captured:
      if (auto mode = parse_hotkey_mode(value)) {
        // This line carries a mode and nothing else, so the trigger goes without application,
        // window or point.
        neighbours.handle_hotkey_trigger(HotkeyLine{*mode, std::nullopt, std::nullopt, std::nullopt});
      }
      break;
    case EventKind::hotkey_debug:
      core::log_info(kTarget, "[hotkey][windows] " + value);
      break;
    case EventKind::hotkey_safety:
      core::log_warn(kTarget, "[hotkey][windows][safety] " + value);
      break;
    case EventKind::ask_hotkey:
      neighbours.handle_hotkey_trigger(HotkeyLine{HotkeyMode::ask, std::nullopt, std::nullopt, std::nullopt});
      break;
    case EventKind::dictate_hotkey:
      neighbours.handle_hotkey_trigger(HotkeyLine{HotkeyMode::dictate, std::nullopt, std::nullopt, std::nullopt});
      break;
    default:
      // Anything else (capture_updated, shortcuts_updated, a malformed
      // insert_result, ...) is a debug record only, which this log does not
      // keep.
      break;
  }
}

}  // namespace

// Checks from the outside in: Base64, JSON, field types, number range, UTF-8, then content and
// length. The first failure gives nothing, so a caller does not see a half-filled correction;
// unknown keys are ignored.
std::optional<ReportedCorrection> decode_native_correction(std::string_view base64) {
  auto bytes = base64::decode(base64);
  if (!bytes.has_value()) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value. That is no object either, so
  // the next test covers both cases.
  const nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  ReportedCorrection payload;
  // False for a missing key or a value that is not a string. The name does not hide the namespace
  // used below: before "::" only namespaces and types are looked up.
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
  // nlohmann keeps non-negative integers as unsigned. 9223372036854775807 still fits, but
  // 9223372036854775808 would turn negative in the conversion below, so it is refused.
  if (finished->is_number_unsigned() && finished->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  payload.edit_finished_at = finished->get<std::int64_t>();
  // The operation type is left out, as the exact comparison that follows settles it.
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
  const Event event = helper_line::parse_event(line);
  // Handled ahead of the gate, so typing activity counts whether or not anyone is signed in.
  if (event.kind == EventKind::typing_activity) {
    neighbours.start_typing_hint_check();
    return;
  }
  // velmora sends no paste command, so none waits for its answer.
  if (event.kind == EventKind::insert_result && helper_line::parse_insert_result(event.value).has_value()) return;
  if (event.kind == EventKind::ready_legacy) {
    core::log_warn(kTarget, "[native-helper] legacy Windows paste protocol detected; using clipboard fallback");
  }
  // Ready lines are not gated, so a signed-out helper is still configured. The legacy form gets
  // its warning and is then treated like the current one.
  if (is_gated(event) && !gate_open(neighbours)) return;
  if (event.kind == EventKind::ready || event.kind == EventKind::ready_legacy) {
    handle_ready(helper);
    return;
  }
  dispatch(helper, line, event);
}

}  // namespace velmora::native_helper
