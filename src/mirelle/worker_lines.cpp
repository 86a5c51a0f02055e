#include "mirelle/worker_lines.h"

#include <nlohmann/json.hpp>

#include "common/worker_line.h"
#include "core/log.h"

namespace velmora::mirelle {
namespace {

constexpr std::string_view kTarget = "velmora_lib::mirelle";
constexpr std::size_t kMaxContextHexChars = 80'000;

// The worker's words, as the worker writes them.
using worker_line::PasteShortcut;
using worker_line::RestoreReason;
using worker_line::Status;
std::optional<std::string> word(std::string_view name) { return std::string(name); }

nlohmann::json parse(std::string_view line) { return nlohmann::json::parse(line, nullptr, false); }

bool is_unsigned(const nlohmann::json& value, std::uint64_t expected) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == expected;
}

bool has_protocol_5(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto protocol = value.find("protocol");
  return protocol != value.end() && is_unsigned(*protocol, 5);
}

bool is_true(const nlohmann::json& value, const char* key) {
  auto found = value.find(key);
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> text_of(const nlohmann::json& value, const char* key) {
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool complete_dispatch(const nlohmann::json& value) {
  if (!has_protocol_5(value)) return false;
  std::uint64_t expected = 4;
  auto expected_keys = value.find("expectedKeyEvents");
  auto shortcut = value.find("pasteShortcut");
  if (expected_keys != value.end()) {
    if (shortcut == value.end() || !shortcut->is_string() || !expected_keys->is_number_unsigned()) return false;
    const auto count = expected_keys->get<std::uint64_t>();
    const auto name = shortcut->get<std::string>();
    if (count == 6 && name == worker_line::paste_shortcut_name(PasteShortcut::ctrl_shift_v)) expected = 6;
    else if (count == 4 && name == worker_line::paste_shortcut_name(PasteShortcut::ctrl_v)) expected = 4;
    else return false;
  } else if (shortcut != value.end()) {
    return false;
  }
  auto unreleased = value.find("unreleasedPasteKeys");
  if (unreleased != value.end() && !is_unsigned(*unreleased, 0)) return false;
  auto sent = value.find("sent");
  return sent != value.end() && is_unsigned(*sent, expected);
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_any_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string_view paste_delivery_kind_name(PasteDeliveryKind kind) {
  switch (kind) {
    case PasteDeliveryKind::inserted:
      return "inserted";
    case PasteDeliveryKind::unverified:
      return "unverified";
    case PasteDeliveryKind::clipboard_changed:
      return "clipboard_changed";
    case PasteDeliveryKind::not_dispatched:
      return "not_dispatched";
    case PasteDeliveryKind::dispatch_uncertain:
      return "dispatch_uncertain";
  }
  return "";
}

std::optional<std::string> worker_event(std::string_view line) {
  const auto value = parse(line);
  if (!has_protocol_5(value)) return std::nullopt;
  return text_of(value, "event");
}

bool is_protocol_line(std::string_view line) { return has_protocol_5(parse(line)); }

bool is_complete_paste_dispatch_line(std::string_view line) { return complete_dispatch(parse(line)); }

bool is_dispatch_progress_line(std::string_view line) {
  const auto value = parse(line);
  return has_protocol_5(value) && text_of(value, "status") == word(worker_line::status_name(Status::dispatched)) &&
         complete_dispatch(value);
}

PasteDelivery parse_clipboard_worker_outcome(std::string_view line) {
  const auto value = parse(line);
  if (!has_protocol_5(value)) return {};
  auto unreleased = value.find("unreleasedPasteKeys");
  if (unreleased != value.end() && unreleased->is_number_unsigned() && unreleased->get<std::uint64_t>() > 0) return {};
  auto sent = value.find("sent");
  if (sent != value.end() && is_unsigned(*sent, 0)) {
    return PasteDelivery::not_dispatched(text_of(value, "status").value_or("unknown"));
  }
  if (!complete_dispatch(value)) return {};
  const auto status = text_of(value, "status");
  if (status == word(worker_line::status_name(Status::read))) {
    if (!is_true(value, "read")) return {PasteDeliveryKind::unverified, ""};
    if (is_true(value, "foreignRead") && !is_true(value, "targetRead")) return {PasteDeliveryKind::unverified, ""};
    return {PasteDeliveryKind::inserted, ""};
  }
  if (status == word(worker_line::status_name(Status::inserted))) {
    return {is_true(value, "targetInserted") ? PasteDeliveryKind::inserted : PasteDeliveryKind::unverified, ""};
  }
  return {PasteDeliveryKind::unverified, ""};
}

std::string complete_line(std::string_view status) {
  return R"({"protocol":5,"event":"complete","status":")" + std::string(status) + R"(","sent":0})";
}

std::string wait_failed_line() { return R"({"protocol":5,"event":"timeout","status":"worker_wait_failed","sent":null})"; }

std::string diagnostic_line(std::string_view restore_reason) {
  return std::string(R"({"protocol":5,"event":"diagnostic","restoreReason":")") + std::string(restore_reason) + "\"}";
}

void track_worker_progress(WorkerProgress& progress, std::string_view line) {
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!is_protocol_line(line)) return;
  const auto event = worker_event(line);
  auto is_true = [&](const char* key) {
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
  };
  if (event == std::optional<std::string>("read") && (is_true("read") || is_true("targetInserted"))) {
    progress.read_seen = true;
  }
  if (event == std::optional<std::string>("complete")) progress.complete_seen = true;
  if (event == std::optional<std::string>("dispatch") && !progress.dispatch_time.has_value() &&
      is_complete_paste_dispatch_line(line)) {
    progress.dispatch_seen = true;
    auto expected = value.find("expectedKeyEvents");
    progress.expected_key_events = expected != value.end() ? expected->get<std::uint64_t>() : 4;
    progress.dispatch_time = std::chrono::steady_clock::now();
  }
}

std::string timeout_line(const WorkerProgress& progress, bool cancel_signalled) {
  nlohmann::json value;  // keys come out in alphabetical order
  value["cancelSignalled"] = cancel_signalled;
  value["event"] = "timeout";
  value["expectedKeyEvents"] = progress.dispatch_seen ? nlohmann::json(progress.expected_key_events) : nullptr;
  value["pasteShortcut"] = progress.dispatch_seen
                               ? nlohmann::json(progress.expected_key_events == 6 ? "ctrl_shift_v" : "ctrl_v")
                               : nullptr;
  value["protocol"] = 5;
  value["sent"] = progress.dispatch_seen ? nlohmann::json(progress.expected_key_events) : nullptr;
  value["status"] = progress.dispatch_time.has_value() ? "unverified" : "cleanup_pending";
  return value.dump();
}

bool handle_clipboard_context(const WorkerLineContext& context, std::string_view line) {
  const auto value = parse(line);
  const bool is_json = !value.is_discarded();
  bool context_line = is_json && value.is_object() && text_of(value, "event") == std::optional<std::string>("clipboard_context");
  if (!context_line && line.find("\"clipboard_context\"") != std::string_view::npos) context_line = true;
  if (!context_line) return false;
  if (!is_json || !value.is_object()) return true;
  const auto hex = text_of(value, "textUtf16Hex");
  if (has_protocol_5(value) && hex.has_value() && hex->size() <= kMaxContextHexChars && hex->size() % 4 == 0 &&
      is_lower_hex(*hex) && context.generation_id.has_value()) {
    (void)relay_previous_clipboard(context, *context.generation_id, *hex);
  }
  return true;
}

Result<void> relay_previous_clipboard(const WorkerLineContext& context, const std::string& generation_id,
                                      const std::string& hex) {
  if (hex.size() > kMaxContextHexChars || !is_any_hex(hex)) {
    return make_error(ErrorCode::invalid_argument, "invalid clipboard context");
  }
  return context.send_previous_clipboard(generation_id, hex);
}

void describe_clipboard_restore_failure(const WorkerLineContext& context, std::string_view line) {
  const auto value = parse(line);
  if (!value.is_object()) return;
  const auto reason = text_of(value, "restoreReason");
  if (reason == word(worker_line::restore_reason_name(RestoreReason::restore_failed))) {
    context.emit_app_notice_text("恢复原剪贴板失败，请检查剪贴板内容。");
  } else if (reason == word(owner_exited_before_restore)) {
    context.emit_app_notice_text("粘贴进程异常结束，原剪贴板恢复状态未确认，请检查剪贴板内容。");
  }
}

void handle_clipboard_worker_line(const WorkerLineContext& context, std::string_view line) {
  // The previous clipboard's text must never reach the log.
  if (handle_clipboard_context(context, line)) return;
  describe_clipboard_restore_failure(context, line);
  core::log_info(kTarget, "[mirelle] traceId=" + context.trace_id + " " + std::string(line));
  context.channel->send(std::string(line));
}

}  // namespace velmora::mirelle
