/*
 * Translates the enum values of a clipboard transaction report into fixed strings, each spelled
 * like its enumerator. The functions are independent and keep no state, and the views they return
 * point at string literals, so they stay valid for the whole run. Some strings occur in several
 * vocabularies, such as "read" and "dispatched" for both status and phase, so a name has meaning
 * only together with the field it belongs to.
 */
#include "worker/outcome.h"

namespace mirelle {

std::string_view status_name(Status status) {
  // There is no default branch, so compilers that warn about unhandled enumerators can point out a
  // status added without a name. The other switches below follow the same pattern.
  switch (status) {
    case Status::not_dispatched: return "not_dispatched";
    case Status::target_missing: return "target_missing";
    case Status::target_changed: return "target_changed";
    case Status::cancelled_before_publish: return "cancelled_before_publish";
    case Status::invalid_text_or_window: return "invalid_text_or_window";
    case Status::clipboard_busy: return "clipboard_busy";
    case Status::clipboard_snapshot_unavailable: return "clipboard_snapshot_unavailable";
    case Status::clipboard_publish_failed: return "clipboard_publish_failed";
    case Status::cancelled_before_dispatch: return "cancelled_before_dispatch";
    case Status::changed_before_dispatch: return "changed_before_dispatch";
    case Status::dispatched: return "dispatched";
    case Status::unverified: return "unverified";
    case Status::read: return "read";
    case Status::inserted: return "inserted";
    case Status::partial_dispatch: return "partial_dispatch";
  }
  // Reached only by a value outside the listed enumerators, such as a bad cast; the result then
  // looks the same as a real not_dispatched.
  return "not_dispatched";
}

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::preparing: return "preparing";
    case Phase::target: return "target";
    case Phase::snapshot: return "snapshot";
    case Phase::published: return "published";
    case Phase::dispatched: return "dispatched";
    case Phase::read: return "read";
    case Phase::restoring: return "restoring";
  }
  return "preparing";
}

// Shares "not_dispatched" and "cancelled_before_dispatch" with status_name, where they describe
// the transaction and not the restore.
std::string_view restore_reason_name(RestoreReason reason) {
  switch (reason) {
    case RestoreReason::not_requested: return "not_requested";
    case RestoreReason::restore_failed: return "restore_failed";
    case RestoreReason::clipboard_changed: return "clipboard_changed";
    case RestoreReason::publish_failed: return "publish_failed";
    case RestoreReason::cancelled_before_dispatch: return "cancelled_before_dispatch";
    case RestoreReason::not_dispatched: return "not_dispatched";
    case RestoreReason::clipboard_read: return "clipboard_read";
    case RestoreReason::target_insertion: return "target_insertion";
    case RestoreReason::foreign_read_new_text_retained: return "foreign_read_new_text_retained";
    case RestoreReason::not_read_new_text_retained: return "not_read_new_text_retained";
  }
  return "not_requested";
}

std::string_view snapshot_reason_name(SnapshotReason reason) {
  switch (reason) {
    case SnapshotReason::none: return "none";
    case SnapshotReason::cancelled: return "cancelled";
    case SnapshotReason::enumeration_failed: return "enumeration_failed";
    case SnapshotReason::bitmap_unavailable: return "bitmap_unavailable";
    case SnapshotReason::size_limit: return "size_limit";
    case SnapshotReason::bitmap_copy_failed: return "bitmap_copy_failed";
    case SnapshotReason::unsupported_handle_format: return "unsupported_handle_format";
    case SnapshotReason::global_handle_unavailable: return "global_handle_unavailable";
    case SnapshotReason::global_lock_failed: return "global_lock_failed";
    case SnapshotReason::allocation_failed: return "allocation_failed";
  }
  // An unlisted value reads as "none", so a new reason without its own case would hide the failure
  // it stands for.
  return "none";
}

// Any value other than ctrl_shift_v is named "ctrl_v", so a third shortcut would need its own
// branch here.
std::string_view paste_shortcut_name(PasteShortcut shortcut) {
  return shortcut == PasteShortcut::ctrl_shift_v ? "ctrl_shift_v" : "ctrl_v";
}

}  // namespace mirelle
