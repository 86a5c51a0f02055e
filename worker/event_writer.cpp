/*
 * Turns the state of a run into protocol lines on standard output. The emit functions format a
 * line and pass it to write_standard_output, which swallows failures so that no caller has to
 * handle them. With a monitor attached, broker events also carry its current view.
 */
#include "worker/event_writer.h"

#include "worker/protocol.h"
#include "worker/win32_support.h"

namespace mirelle {

void write_standard_output(std::string_view bytes) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  while (!bytes.empty()) {
    if (!WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;  // the reader went away; the transaction still runs to its end
    }
    // A write may take only part of the line; the loop continues with the rest.
    bytes.remove_prefix(written);
  }
}

void emit_ready_event() { write_standard_output(format_ready_line()); }

void emit_broker_event(const EventContext& context, const Outcome& outcome, Event event) {
  InputEvidenceView evidence;
  if (context.monitor) evidence = context.monitor->view();
  const std::int64_t elapsed = steady_now_ms() - context.start_ms;
  write_standard_output(format_event_line(event, outcome, context.target_pid, elapsed,
                                          context.monitor ? &evidence : nullptr));
}

void emit_clipboard_context(const EventContext& context, const ClipboardTransaction& transaction,
                            const Outcome& dispatched_copy) {
  if (context.monitor && dispatched_copy.unreleased_paste_keys == 0) context.monitor->start_sampling();
  std::string hex;
  for (const SnapshotEntry& entry : transaction.snapshot()) {
    // A bitmap entry's size counts pixels, so it must not be read as text. The first usable text
    // entry ends the search; without one the hex stays empty and the line is still written.
    if (entry.format() != CF_UNICODETEXT || entry.is_bitmap() || !entry.handle()) continue;
    HGLOBAL block = static_cast<HGLOBAL>(entry.handle());
    if (const auto* units = static_cast<const char16_t*>(GlobalLock(block))) {
      hex = utf16_to_hex(units, static_cast<std::size_t>(entry.size() / 2));
      GlobalUnlock(block);
    }
    break;
  }
  write_standard_output(format_clipboard_context_line(hex));
  emit_broker_event(context, dispatched_copy, Event::dispatch);
}

}  // namespace mirelle
