#pragma once

// run_clipboard_transaction: the pure driver (worker/transaction_driver.h)
// bound to a real ClipboardTransaction on the calling thread, which must be
// the thread that built the transaction (its waits pump that thread's queue).

#include <cstdint>
#include <functional>

#include "worker/clipboard_transaction.h"
#include "worker/outcome.h"

namespace mirelle {

// The injection points of one run. dispatch_paste is required; the others
// may be empty.
struct TransactionHooks {
  std::function<std::uint32_t()> dispatch_paste;  // key events sent (0: none)
  std::function<void(const Outcome&)> on_read;
  std::function<void(const Outcome&)> on_dispatched;  // gets a copy with status "dispatched"
  std::function<void(const Outcome&)> on_progress;
  std::function<bool()> insertion_observed;
};

// Publication, settle, chord, read wait, grace, restore. Returns a copy of
// the final outcome; the transaction keeps its own.
Outcome run_clipboard_transaction(ClipboardTransaction& transaction, const TransactionHooks& hooks);

}  // namespace mirelle
