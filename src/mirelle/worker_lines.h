#pragma once

// The clipboard worker's JSON lines as velmora reads them: when a line
// proves the whole paste chord was sent, which line is final and what it
// means for the insertion, and what happens to each line on its way from
// the worker run to the waiting insertion (the previous clipboard relayed to
// the input helper and never logged, restore failures shown, the rest logged
// and forwarded), and the lines velmora writes in the worker's place. Plain
// functions of one line and the insertion's context; the members they read
// and the lines they write are declared in common/worker_line.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mirelle/line_channel.h"

namespace velmora::mirelle {

enum class PasteDeliveryKind { inserted = 1, unverified, clipboard_changed, not_dispatched, dispatch_uncertain };

struct PasteDelivery {
  PasteDeliveryKind kind = PasteDeliveryKind::dispatch_uncertain;
  std::string status;  // not_dispatched only

  static PasteDelivery not_dispatched(std::string status) {
    return {PasteDeliveryKind::not_dispatched, std::move(status)};
  }
  friend bool operator==(const PasteDelivery&, const PasteDelivery&) = default;
};

std::string_view paste_delivery_kind_name(PasteDeliveryKind kind);

// The restore reasons of the diagnostic line velmora writes in the worker's
// place when a worker ends without its final line.
inline constexpr std::string_view owner_exited_before_restore = "owner_exited_before_restore";
inline constexpr std::string_view transaction_incomplete = "transaction_incomplete";

// The one place worker lines are read: "protocol" must be the unsigned
// integer 5 for every decision.
std::optional<std::string> worker_event(std::string_view line);
bool is_protocol_line(std::string_view line);

bool is_complete_paste_dispatch_line(std::string_view line);
bool is_dispatch_progress_line(std::string_view line);
PasteDelivery parse_clipboard_worker_outcome(std::string_view line);

// What a worker run has shown so far; only lines of protocol 5 change it.
struct WorkerProgress {
  bool dispatch_seen = false;
  std::uint64_t expected_key_events = 0;
  std::optional<std::chrono::steady_clock::time_point> dispatch_time;
  bool complete_seen = false;
  bool read_seen = false;
};

void track_worker_progress(WorkerProgress& progress, std::string_view line);

// The lines velmora passes on in the worker's place, as if the worker had
// written them: a final line with nothing sent, the line of a failed wait
// for the worker, the time-out line and the diagnostic line of a worker
// that ended without its final line. No line feed.
std::string complete_line(std::string_view status);
std::string wait_failed_line();
std::string timeout_line(const WorkerProgress& progress, bool cancel_signalled);
std::string diagnostic_line(std::string_view restore_reason);

struct WorkerLineContext {
  std::optional<std::string> generation_id;
  std::string trace_id;
  std::shared_ptr<LineChannel> channel;
  std::function<void(const std::string& text)> emit_app_notice_text;
  // correction_previous_clipboard to the input helper.
  std::function<Result<void>(const std::string& generation_id, const std::string& hex)> send_previous_clipboard;
};

bool handle_clipboard_context(const WorkerLineContext& context, std::string_view line);
Result<void> relay_previous_clipboard(const WorkerLineContext& context, const std::string& generation_id,
                                      const std::string& hex);
void describe_clipboard_restore_failure(const WorkerLineContext& context, std::string_view line);
void handle_clipboard_worker_line(const WorkerLineContext& context, std::string_view line);

}  // namespace velmora::mirelle
