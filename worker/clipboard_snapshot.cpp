// The snapshot of the user's clipboard and its write-back (members of
// ClipboardTransaction that run with the clipboard open).

#include <cstring>

#include "worker/clipboard_transaction.h"
#include "worker/snapshot_rules.h"
#include "worker/win32_support.h"

namespace mirelle {

// The entry takes over the handle, which must be a copy of its own and never one the clipboard
// still owns, because the destructor frees it.
SnapshotEntry::SnapshotEntry(UINT format, HANDLE handle, std::uint64_t size, bool is_bitmap)
    : format_(format), handle_(handle), size_(size), is_bitmap_(is_bitmap) {}

SnapshotEntry::SnapshotEntry(SnapshotEntry&& other) noexcept
    : format_(other.format_), handle_(other.handle_), size_(other.size_), is_bitmap_(other.is_bitmap_) {
  // Leaves one owner, so the handle is freed once.
  other.handle_ = nullptr;
}

SnapshotEntry& SnapshotEntry::operator=(SnapshotEntry&& other) noexcept {
  // Without this test a self-assignment would free the very handle it is meant to keep.
  if (this != &other) {
    this->~SnapshotEntry();
    format_ = other.format_;
    handle_ = other.handle_;
    size_ = other.size_;
    is_bitmap_ = other.is_bitmap_;
    other.handle_ = nullptr;
  }
  return *this;
}

SnapshotEntry::~SnapshotEntry() {
  if (!handle_) return;
  // A bitmap is a GDI object and the other formats are global memory, so each kind needs its own
  // release call.
  if (is_bitmap_) {
    DeleteObject(static_cast<HGDIOBJ>(handle_));
  } else {
    GlobalFree(static_cast<HGLOBAL>(handle_));
  }
  handle_ = nullptr;
}

// Needs the clipboard open. A format that cannot be kept is recorded as a skip and the walk goes
// on; a cancel, an enumeration error or a failed allocation ends it with false. An empty clipboard
// counts as success with nothing kept.
bool ClipboardTransaction::snapshot_clipboard() {
  std::uint64_t total = 0;
  bool seen_format = false;
  UINT format = 0;
  for (;;) {
    // Asked again before each format, since GetClipboardData may have to wait for the owning
    // program to render its data.
    if (outcome_.cancelled || (cancel_requested_ && cancel_requested_())) {
      outcome_.cancelled = true;
      record_snapshot_failure(outcome_, 0, SnapshotReason::cancelled, 0);
      return false;
    }
    // EnumClipboardFormats returns 0 both at the end and on an error. Only the last error tells
    // them apart, so an old value must be cleared first.
    SetLastError(0);
    format = EnumClipboardFormats(format);
    if (format == 0) {
      if (const DWORD error = GetLastError(); error != 0) {
        record_snapshot_failure(outcome_, 0, SnapshotReason::enumeration_failed, error);
        return false;
      }
      outcome_.snapshot_bytes = total;
      outcome_.snapshot_formats = static_cast<std::uint32_t>(snapshot_.size());
      // Something was there and none of it can be kept: publishing would
      // destroy the user's clipboard, so the transaction refuses.
      return !(seen_format && snapshot_.empty());
    }
    seen_format = true;

    switch (classify_clipboard_format(format)) {
      case FormatKind::bitmap: {
        HANDLE bitmap = GetClipboardData(CF_BITMAP);
        BITMAP info{};
        if (!bitmap || GetObjectW(bitmap, sizeof info, &info) == 0) {
          record_snapshot_skip(outcome_, CF_BITMAP, SnapshotReason::bitmap_unavailable, GetLastError());
          break;
        }
        // Widened before multiplying: 50,000 by 50,000 is 2,500,000,000, too much for 32 signed
        // bits. A bitmap adds its pixels to the total, not its bytes, so 1920 by 1080 adds
        // 2,073,600.
        const std::int64_t pixels = static_cast<std::int64_t>(info.bmWidth) * info.bmHeight;
        if (!bitmap_fits(pixels, total)) {
          record_snapshot_skip(outcome_, CF_BITMAP, SnapshotReason::size_limit, 0);
          break;
        }
        // The clipboard keeps ownership of the handle it returned and frees it when emptied, so
        // only a copy outlasts the publication.
        HANDLE copy = CopyImage(bitmap, IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR);
        if (!copy) {
          record_snapshot_skip(outcome_, CF_BITMAP, SnapshotReason::bitmap_copy_failed, GetLastError());
          break;
        }
        snapshot_.emplace_back(CF_BITMAP, copy, static_cast<std::uint64_t>(pixels), true);
        total += static_cast<std::uint64_t>(pixels);
        break;
      }
      case FormatKind::unsupported:
        record_snapshot_skip(outcome_, format, SnapshotReason::unsupported_handle_format, 0);
        break;
      case FormatKind::memory: {
        HANDLE data = GetClipboardData(format);
        if (!data || GlobalFlags(data) == GMEM_INVALID_HANDLE) {
          record_snapshot_skip(outcome_, format, SnapshotReason::global_handle_unavailable, GetLastError());
          break;
        }
        const SIZE_T size = GlobalSize(data);
        if (!memory_format_fits(size, total)) {
          record_snapshot_skip(outcome_, format, SnapshotReason::size_limit, 0);
          break;
        }
        const void* bytes = GlobalLock(data);
        if (!bytes) {
          record_snapshot_skip(outcome_, format, SnapshotReason::global_lock_failed, GetLastError());
          break;
        }
        HGLOBAL copy = copy_to_global_memory(bytes, size);
        // Read before GlobalUnlock, which can set the last error itself.
        const DWORD error = GetLastError();
        GlobalUnlock(data);
        if (!copy) {
          record_snapshot_failure(outcome_, format, SnapshotReason::allocation_failed, error);
          return false;
        }
        snapshot_.emplace_back(format, copy, size, false);
        total += size;
        break;
      }
    }
  }
}

// Needs the clipboard open. Returns true only if every entry went back.
bool ClipboardTransaction::write_back_snapshot() {
  // Only what this transaction removed is put back.
  if (!emptied_clipboard_ || !EmptyClipboard()) return false;
  // Emptying withdrew the announced formats, so the unread text has no further use. A rendered one
  // was freed by the system, hence only the pointer is cleared below.
  if (pending_text_) GlobalFree(pending_text_);
  pending_text_ = nullptr;
  rendered_text_ = nullptr;
  ansi_pending_ = false;
  bool all_set = true;
  for (SnapshotEntry& entry : snapshot_) {
    if (!entry.handle()) continue;
    if (SetClipboardData(entry.format(), entry.handle())) {
      // The system owns the handle after a successful call; an entry that failed keeps its handle
      // and frees it in its destructor.
      entry.release();
    } else {
      all_set = false;  // the others still go back
    }
  }
  // A second call now returns false at the top instead of emptying the clipboard again.
  emptied_clipboard_ = false;
  return all_set;
}

bool ClipboardTransaction::restore_clipboard() {
  refresh_cancelled();  // recorded only; a cancel does not stop the restore
  outcome_.phase = Phase::restoring;
  const std::int64_t start = steady_now_ms();
  // Assumed until something more exact is known. The return value alone tells of success.
  outcome_.restore_reason = RestoreReason::restore_failed;
  if (!is_clipboard_owner()) {
    outcome_.restore_reason = RestoreReason::clipboard_changed;
    return false;
  }
  bool restored = false;
  if (open_clipboard_with_retry()) {
    // Another program may have changed the clipboard while this one waited to open it. Once it is
    // open, nobody else can.
    if (still_ours()) {
      restored = write_back_snapshot();
    } else {
      outcome_.restore_reason = RestoreReason::clipboard_changed;
    }
    CloseClipboard();
  }
  outcome_.restore_ms = steady_now_ms() - start;
  return restored;
}

}  // namespace mirelle
