/*
 * Reads the clipboard worker's text lines and turns them into delivery outcomes, progress marks,
 * user notices and relayed clipboard text, and writes substitute lines in the same format. Each
 * incoming line goes first through the clipboard context filter, then the restore check, the log
 * and the channel. Outcome and progress readers accept only protocol 5 and share one test of
 * whether the whole paste chord was sent. Nothing is kept here between lines: progress lives in
 * the caller's WorkerProgress, and callbacks and the channel come from WorkerLineContext.
 */
#include "mirelle/worker_lines.h"

#include "common/worker_line.h"
#include "core/log.h"

namespace velmora::mirelle {
namespace {

constexpr std::string_view kTarget = "velmora_lib::mirelle";
// Four hex digits make one UTF-16 unit, so 80,000 digits carry at most 20,000 units.
constexpr std::size_t kMaxContextHexChars = 80'000;

using worker_line::Event;
using worker_line::Lenient;
using worker_line::PasteShortcut;
using worker_line::ReceivedLine;
using worker_line::RestoreReason;
using worker_line::Status;

// The worker's words, as the worker writes them.
bool is_word(const Lenient<std::string>& member, std::string_view word) { return member.value == word; }
bool is_event(const Lenient<std::string>& member, Event event) { return is_word(member, worker_line::event_name(event)); }

// A line whose "protocol" is the unsigned integer 5; none otherwise.
std::optional<ReceivedLine> read_protocol_line(std::string_view text) {
  auto line = worker_line::read_received_line(text);
  if (!line.has_value() || !line->protocol.is(5)) return std::nullopt;
  return line;
}

// True when the sent count matches the whole chord. Count and shortcut must agree: 6 goes with
// ctrl_shift_v, 4 with ctrl_v. For example, count 6 with ctrl_v fails whatever was sent, and count
// 6 with ctrl_shift_v still fails if sent is 5.
bool complete_dispatch(const ReceivedLine& line) {
  // Stays 4 for a line that gives neither a key count nor a shortcut; a shortcut without a count
  // is refused below.
  std::uint64_t expected = 4;
  if (line.expected_key_events.present) {
    const auto& count = line.expected_key_events.value;
    const auto& name = line.paste_shortcut.value;
    if (!count.has_value() || !name.has_value()) return false;
    if (*count == 6 && *name == worker_line::paste_shortcut_name(PasteShortcut::ctrl_shift_v)) expected = 6;
    else if (*count == 4 && *name == worker_line::paste_shortcut_name(PasteShortcut::ctrl_v)) expected = 4;
    else return false;
  } else if (line.paste_shortcut.present) {
    return false;
  }
  // A missing member passes, but one that is present must be exactly 0, so a value of the wrong
  // kind also fails.
  if (line.unreleased_paste_keys.present && !line.unreleased_paste_keys.is(0)) return false;
  return line.sent.is(expected);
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

// Empty both for a line that is not protocol 5 and for one whose event could not be read, so
// callers cannot tell the two apart.
std::optional<std::string> worker_event(std::string_view line) {
  auto value = read_protocol_line(line);
  if (!value.has_value()) return std::nullopt;
  return std::move(value->event.value);
}

bool is_protocol_line(std::string_view line) { return read_protocol_line(line).has_value(); }

bool is_complete_paste_dispatch_line(std::string_view line) {
  const auto value = read_protocol_line(line);
  return value.has_value() && complete_dispatch(*value);
}

// Goes by the status word and ignores the event name, whereas track_worker_progress goes by the
// event.
bool is_dispatch_progress_line(std::string_view line) {
  const auto value = read_protocol_line(line);
  return value.has_value() && is_word(value->status, worker_line::status_name(Status::dispatched)) &&
         complete_dispatch(*value);
}

// The order of the checks decides the result. Anything that proves neither a full chord nor zero
// sent keys returns the default PasteDelivery.
PasteDelivery parse_clipboard_worker_outcome(std::string_view line) {
  const auto value = read_protocol_line(line);
  if (!value.has_value()) return {};
  // Comes before the zero test: with sent 0 and one unreleased key, the line must not be reported
  // as not_dispatched.
  if (value->unreleased_paste_keys.value.value_or(0) > 0) return {};
  // Must precede complete_dispatch, which expects 4 or 6 and would reject 0.
  if (value->sent.is(0)) return PasteDelivery::not_dispatched(value->status.value.value_or("unknown"));
  if (!complete_dispatch(*value)) return {};
  if (is_word(value->status, worker_line::status_name(Status::read))) {
    if (!value->read.is(true)) return {PasteDeliveryKind::unverified, ""};
    // A read by another program alone does not prove that the target got the text; with
    // target_read also true the result is inserted.
    if (value->foreign_read.is(true) && !value->target_read.is(true)) return {PasteDeliveryKind::unverified, ""};
    return {PasteDeliveryKind::inserted, ""};
  }
  if (is_word(value->status, worker_line::status_name(Status::inserted))) {
    return {value->target_inserted.is(true) ? PasteDeliveryKind::inserted : PasteDeliveryKind::unverified, ""};
  }
  return {PasteDeliveryKind::unverified, ""};
}

std::string complete_line(std::string_view status) {
  return worker_line::write_stand_in_line(worker_line::StandInLine{.event = std::string(worker_line::event_name(Event::complete)), .status = std::string(status), .sent = 0});
}

// Leaves the sent count unset, because after a failed wait nobody knows whether keys went out; a 0
// here would claim that none did.
std::string wait_failed_line() {
  return worker_line::write_stand_in_line(
      worker_line::StandInLine{.event = std::string(worker_line::event_name(Event::timeout)), .status = "worker_wait_failed", .sent = std::nullopt});
}

std::string diagnostic_line(std::string_view restore_reason) {
  return worker_line::write_stand_in_line(worker_line::DiagnosticLine{.restore_reason = std::string(restore_reason)});
}

void track_worker_progress(WorkerProgress& progress, std::string_view text) {
  const auto line = read_protocol_line(text);
  if (!line.has_value()) return;
  if (is_event(line->event, Event::read) && (line->read.is(true) || line->target_inserted.is(true))) {
    progress.read_seen = true;
  }
  if (is_event(line->event, Event::complete)) progress.complete_seen = true;
  // Only the first complete dispatch counts. A repeated line must not move dispatch_time, which is
  // taken when the line is handled here, not when the keys were sent.
  if (is_event(line->event, Event::dispatch) && !progress.dispatch_time.has_value() && complete_dispatch(*line)) {
    progress.dispatch_seen = true;
    // complete_dispatch also accepts a line without a count, and that means the four-key chord.
    progress.expected_key_events = line->expected_key_events.value.value_or(4);
    progress.dispatch_time = std::chrono::steady_clock::now();
  }
}

// Builds the line from what track_worker_progress recorded. After a six-key dispatch it carries
// count 6, ctrl_shift_v, sent 6 and the unverified status, a combination that complete_dispatch
// accepts. Without a dispatch those three members are not set and the status is cleanup_pending.
std::string timeout_line(const WorkerProgress& progress, bool cancel_signalled) {
  worker_line::TimeoutLine line;
  line.cancel_signalled = cancel_signalled;
  if (progress.dispatch_seen) {
    line.expected_key_events = progress.expected_key_events;
    line.paste_shortcut = progress.expected_key_events == 6 ? PasteShortcut::ctrl_shift_v : PasteShortcut::ctrl_v;
    line.sent = progress.expected_key_events;
  }
  line.status = progress.dispatch_time.has_value() ? worker_line::status_name(Status::unverified) : "cleanup_pending";
  return worker_line::write_stand_in_line(line);
}

// Returns true when the line is consumed and must go no further, even if its content was refused
// or relaying it failed.
bool handle_clipboard_context(const WorkerLineContext& context, std::string_view line) {
  const auto value = worker_line::read_received_line(line);
  bool context_line = value.has_value() && is_event(value->event, Event::clipboard_context);
  const std::string quoted = "\"" + std::string(worker_line::event_name(Event::clipboard_context)) + "\"";
  // Catches lines that do not parse, such as a truncated one, by the quoted event name, since they
  // may still hold clipboard text. A line that merely mentions that name is withheld too.
  if (!context_line && line.find(quoted) != std::string_view::npos) context_line = true;
  if (!context_line) return false;
  if (!value.has_value()) return true;
  const auto& hex = value->text_utf16_hex.value;
  // Whole UTF-16 units need a length divisible by 4. An empty string passes these checks and is
  // relayed.
  if (value->protocol.is(5) && hex.has_value() && hex->size() <= kMaxContextHexChars && hex->size() % 4 == 0 &&
      is_lower_hex(*hex) && context.generation_id.has_value()) {
    (void)relay_previous_clipboard(context, *context.generation_id, *hex);
  }
  return true;
}

// Checks length and digits itself, but accepts upper-case hex as well, unlike
// handle_clipboard_context.
Result<void> relay_previous_clipboard(const WorkerLineContext& context, const std::string& generation_id,
                                      const std::string& hex) {
  if (hex.size() > kMaxContextHexChars || !is_any_hex(hex)) {
    return make_error(ErrorCode::invalid_argument, "invalid clipboard context");
  }
  return context.send_previous_clipboard(generation_id, hex);
}

// Does not ask for protocol 5, so a restore failure reported in any line that parses still reaches
// the user.
void describe_clipboard_restore_failure(const WorkerLineContext& context, std::string_view line) {
  const auto value = worker_line::read_received_line(line);
  if (!value.has_value()) return;
  if (is_word(value->restore_reason, worker_line::restore_reason_name(RestoreReason::restore_failed))) {
    context.emit_app_notice_text("恢复原剪贴板失败，请检查剪贴板内容。");
  } else if (is_word(value->restore_reason, owner_exited_before_restore)) {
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
