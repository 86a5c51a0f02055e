#pragma once

// The clipboard insertion wired to the program: one clipboard worker run per
// insertion (mirelle.exe, or travik.exe --mirelle) under Wine, its cancel
// events from the Win32 host, one insertion at a time.

#include "mirelle/insertion.h"
#include "state/registry.h"

namespace velmora::app {

// An insertion through the clipboard worker, for the dictation completion:
// the cancel events come from the Win32 host, the worker starts under Wine,
// the run goes to the runtime's blocking pool. Blocks the calling task
// until the outcome is known. A newer dictation of the session supersedes
// it.
mirelle::PasteDelivery insert_text_via_clipboard_worker(state::App& app, const mirelle::InsertionRequest& request);
// A clipboard worker started for the window in front, for the insertion that
// ends the dictation now recording; blocks for the process creation. The
// discard ends one still unused; the close, at the program's end, also keeps
// later preparations from starting one.
void prepare_clipboard_worker(state::App& app);
void discard_prepared_clipboard_worker(state::App& app);
void close_prepared_clipboard_worker(state::App& app);
}  // namespace velmora::app
