#include "worker/transaction_run.h"

#include "worker/transaction_driver.h"
#include "worker/win32_support.h"

namespace mirelle {

Outcome run_clipboard_transaction(ClipboardTransaction& transaction, const TransactionHooks& hooks) {
  TransactionPort port;
  port.outcome = &transaction.outcome();
  port.last_delivery_ms = &transaction.last_delivery_ms();
  port.now_ms = steady_now_ms;
  port.publish = [&] { return transaction.publish_clipboard_text(); };
  port.is_owner = [&] { return transaction.is_clipboard_owner(); };
  port.sequence_unchanged = [&] {
    return GetClipboardSequenceNumber() == transaction.sequence_number();
  };
  port.refresh_cancelled = [&] { return transaction.refresh_cancelled(); };
  port.restore = [&] { return transaction.restore_clipboard(); };
  port.pump = pump_messages;
  port.chord_starting = [&] { transaction.begin_chord(); };
  port.chord_reads = [&] { return transaction.chord_reads(); };
  port.dispatch_paste = hooks.dispatch_paste;
  port.on_progress = hooks.on_progress;
  port.on_dispatched = hooks.on_dispatched;
  port.on_read = hooks.on_read;
  port.insertion_observed = hooks.insertion_observed;
  return run_transaction(port);
}

}  // namespace mirelle
