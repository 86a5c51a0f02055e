#pragma once

// One attempt to hand a text to another application through the clipboard
// without losing what the user had there. The transaction owns a
// message-only window ("VelmoraMirelleV1") that becomes the clipboard owner,
// announces CF_UNICODETEXT and CF_TEXT for delayed rendering, and learns from
// each WM_RENDERFORMAT who read the text and when. Before it empties the
// clipboard it copies every format it safely can (the snapshot) and writes
// them back afterwards, but only while no other program changed the clipboard.
//
// Thread: the transaction lives on the thread that created it; readers reach
// it only through that thread's message queue, so every wait of that thread
// pumps messages. The object must not move (the window holds a pointer to it),
// hence the factories return unique_ptr.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "worker/outcome.h"

namespace mirelle {

using CancelPredicate = std::function<bool()>;

// One kept clipboard format. Move-only: the handle has exactly one owner, the
// entry until it is handed back to the system, and is freed with the entry.
class SnapshotEntry {
 public:
  SnapshotEntry(UINT format, HANDLE handle, std::uint64_t size, bool is_bitmap);
  SnapshotEntry(SnapshotEntry&& other) noexcept;
  SnapshotEntry& operator=(SnapshotEntry&& other) noexcept;
  SnapshotEntry(const SnapshotEntry&) = delete;
  SnapshotEntry& operator=(const SnapshotEntry&) = delete;
  ~SnapshotEntry();

  UINT format() const { return format_; }
  HANDLE handle() const { return handle_; }
  std::uint64_t size() const { return size_; }  // bytes, or pixels of a bitmap
  bool is_bitmap() const { return is_bitmap_; }
  // The system took the handle (SetClipboardData succeeded).
  void release() { handle_ = nullptr; }

 private:
  UINT format_;
  HANDLE handle_;
  std::uint64_t size_;
  bool is_bitmap_;
};

class ClipboardTransaction {
 public:
  ~ClipboardTransaction();  // materialises the text, destroys the window, frees copies
  ClipboardTransaction(const ClipboardTransaction&) = delete;
  ClipboardTransaction& operator=(const ClipboardTransaction&) = delete;

  // Snapshot, empty, announce both text formats. False with the status set
  // (cancelled_before_publish, invalid_text_or_window, clipboard_busy,
  // clipboard_snapshot_unavailable, clipboard_publish_failed).
  bool publish_clipboard_text();
  // Up to 40 OpenClipboard attempts, 5 ms of message pumping after each.
  bool open_clipboard_with_retry();
  bool is_clipboard_owner() const;
  // Sticky: once a cancel was seen it stays seen without asking again.
  bool refresh_cancelled();
  // WM_RENDERFORMAT for CF_UNICODETEXT or CF_TEXT; record = count it as a read.
  void render_clipboard_format(UINT format, bool record);
  // From now on a recorded read may be the target's paste (see ChordReads).
  void begin_chord() { chord_started_ = true; }
  const ChordReads& chord_reads() const { return chord_reads_; }
  // Puts both text formats on the clipboard for good, so the text outlives the
  // worker when it was not restored. Not a read.
  void render_all_formats();
  // Same process, or another process of the same executable (case ignored).
  bool reader_is_target(DWORD reader_pid);

  // Restores the snapshot when the clipboard is still ours and unchanged;
  // sets phase restoring, restoreMs and restoreReason on failure.
  bool restore_clipboard();

  Outcome& outcome() { return outcome_; }
  const Outcome& outcome() const { return outcome_; }
  HWND owner_window() const { return owner_window_; }
  DWORD sequence_number() const { return sequence_number_; }
  // Steady-clock milliseconds of the last recorded read or observed insertion.
  std::int64_t& last_delivery_ms() { return last_delivery_ms_; }
  const std::vector<SnapshotEntry>& snapshot() const { return snapshot_; }
  bool has_text() const { return pending_text_ != nullptr || rendered_text_ != nullptr; }
  // The prepared text's global block (still owned or already rendered); for
  // the evidence monitor's expected text.
  HGLOBAL text_block() const { return pending_text_ ? pending_text_ : rendered_text_; }

 private:
  friend std::unique_ptr<ClipboardTransaction> init_clipboard_transaction_utf8(std::string_view,
                                                                               DWORD,
                                                                               CancelPredicate);
  friend std::unique_ptr<ClipboardTransaction> init_clipboard_transaction(std::wstring_view, DWORD,
                                                                          CancelPredicate);
  friend LRESULT CALLBACK broker_window_proc(HWND, UINT, WPARAM, LPARAM);

  ClipboardTransaction(DWORD target_pid, CancelPredicate cancel_requested);
  void create_owner_window();
  bool snapshot_clipboard();    // clipboard open
  bool write_back_snapshot();   // clipboard open
  bool still_ours() const;      // owner and sequence number unchanged
  void close_and_record_sequence();

  HWND owner_window_ = nullptr;
  DWORD sequence_number_ = 0;
  Outcome outcome_;
  HGLOBAL pending_text_ = nullptr;   // owned until the system takes it
  HGLOBAL rendered_text_ = nullptr;  // owned by the system; source for CF_TEXT
  bool ansi_pending_ = false;
  bool emptied_clipboard_ = false;   // we removed the user's data: write-back allowed
  DWORD target_process_id_;
  std::wstring target_path_;
  bool target_path_cached_ = false;
  CancelPredicate cancel_requested_;
  std::int64_t last_delivery_ms_ = 0;
  bool chord_started_ = false;
  ChordReads chord_reads_;
  std::vector<SnapshotEntry> snapshot_;
};

// From the worker's UTF-8 payload (strict: invalid UTF-8 or a zero byte gives
// a transaction without text, whose publish reports invalid_text_or_window).
std::unique_ptr<ClipboardTransaction> init_clipboard_transaction_utf8(std::string_view utf8,
                                                                      DWORD target_pid,
                                                                      CancelPredicate cancel);
// From a UTF-16 text (travik's paste recovery, tests).
std::unique_ptr<ClipboardTransaction> init_clipboard_transaction(std::wstring_view text,
                                                                 DWORD target_pid,
                                                                 CancelPredicate cancel);

LRESULT CALLBACK broker_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace mirelle
