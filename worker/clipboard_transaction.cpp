/*
 * Puts a text on the clipboard as a promise, through a message-only window that owns it, and
 * produces the data when a program asks. The init functions prepare text and window; publishing
 * copies the present contents, empties the clipboard and announces two formats, and the window
 * procedure turns later requests into renders that record the reader. The thread that made the
 * window has to pump messages for those requests to be served. pending_text_ belongs to the
 * transaction until SetClipboardData takes it, and sequence_number_ follows its own changes so
 * that a foreign one shows.
 */
#include "worker/clipboard_transaction.h"

#include <cstring>

#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr wchar_t kOwnerWindowClass[] = L"VelmoraMirelleV1";
// 40 attempts with 5 ms between them give a busy clipboard about 200 ms.
constexpr int kOpenAttempts = 40;
constexpr std::uint32_t kOpenRetryMs = 5;

HINSTANCE module_instance() { return GetModuleHandleW(nullptr); }

// Returns 0 when there is no window or the lookup fails; rendering treats that as an unknown
// reader.
DWORD process_of_window(HWND window) {
  if (!window) return 0;
  DWORD process_id = 0;
  if (!GetWindowThreadProcessId(window, &process_id)) return 0;
  return process_id;
}

}  // namespace

ClipboardTransaction::ClipboardTransaction(DWORD target_pid, CancelPredicate cancel_requested)
    : target_process_id_(target_pid), cancel_requested_(std::move(cancel_requested)) {}

// Always returns an object. If the text or a step is refused, pending_text_ or owner_window_ stays
// null and publishing reports invalid_text_or_window.
std::unique_ptr<ClipboardTransaction> init_clipboard_transaction_utf8(std::string_view utf8,
                                                                      DWORD target_pid,
                                                                      CancelPredicate cancel) {
  std::unique_ptr<ClipboardTransaction> t(new ClipboardTransaction(target_pid, std::move(cancel)));
  // A zero byte would end the text early for every reader: refuse it whole.
  if (utf8.empty() || utf8.size() > 0x7FFFFFFF || std::memchr(utf8.data(), 0, utf8.size())) {
    return t;
  }
  const int length = static_cast<int>(utf8.size());
  // The first pass only counts UTF-16 units, and gives 0 for malformed UTF-8. A two-byte "é" makes
  // one unit, so the block below holds (1 + 1) * 2 = 4 bytes.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (units <= 0) return t;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (static_cast<SIZE_T>(units) + 1) * sizeof(wchar_t));
  if (!block) return t;
  auto* text = static_cast<wchar_t*>(GlobalLock(block));
  if (!text) {
    GlobalFree(block);
    return t;
  }
  const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, text, units);
  // With an explicit length the conversion writes no terminator, so it is added here.
  text[units] = L'\0';
  GlobalUnlock(block);
  if (converted != units) {
    GlobalFree(block);
    return t;
  }
  t->pending_text_ = block;
  t->create_owner_window();
  return t;
}

std::unique_ptr<ClipboardTransaction> init_clipboard_transaction(std::wstring_view text,
                                                                 DWORD target_pid,
                                                                 CancelPredicate cancel) {
  std::unique_ptr<ClipboardTransaction> t(new ClipboardTransaction(target_pid, std::move(cancel)));
  if (text.empty()) return t;
  // A view need not end in a zero. The string supplies one, and the size counts it: "old" takes 4
  // units, 8 bytes.
  std::wstring terminated(text);
  t->pending_text_ = copy_to_global_memory(terminated.c_str(), (terminated.size() + 1) * sizeof(wchar_t));
  if (t->pending_text_) t->create_owner_window();
  return t;
}

void ClipboardTransaction::create_owner_window() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = broker_window_proc;
  window_class.hInstance = module_instance();
  window_class.lpszClassName = kOwnerWindowClass;
  RegisterClassW(&window_class);  // already registered by an earlier transaction is fine
  // WM_NCCREATE stores the handle in owner_window_.
  CreateWindowExW(0, kOwnerWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_instance(),
                  this);
}

ClipboardTransaction::~ClipboardTransaction() {
  // Must come before the window goes: once its owner is gone, nobody could supply a format that
  // was only announced.
  render_all_formats();
  if (owner_window_) {
    // Members are all still alive here: a WM_RENDERALLFORMATS that the
    // destruction brings (the materialisation above could not open the
    // clipboard) is one more chance to leave the text readable.
    DestroyWindow(owner_window_);
    owner_window_ = nullptr;
  }
  // Still set only if the system never took the text.
  if (pending_text_) GlobalFree(pending_text_);
  // snapshot_ entries free their own handles; rendered_text_ belongs to the system.
}

// The object's address arrives with WM_NCCREATE and is kept in the window's user data; messages
// before that find null and get default handling. For WM_RENDERFORMAT the reader already has the
// clipboard open, so rendering must not open it, whereas WM_RENDERALLFORMATS requires opening it.
LRESULT CALLBACK broker_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* transaction = static_cast<ClipboardTransaction*>(create->lpCreateParams);
    if (transaction) {
      transaction->owner_window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(transaction));
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* transaction = reinterpret_cast<ClipboardTransaction*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (transaction) {
    if (message == WM_RENDERFORMAT && (wparam == CF_UNICODETEXT || wparam == CF_TEXT)) {
      transaction->render_clipboard_format(static_cast<UINT>(wparam), true);
      return 0;
    }
    if (message == WM_RENDERALLFORMATS) {
      transaction->render_all_formats();
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool ClipboardTransaction::open_clipboard_with_retry() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (OpenClipboard(owner_window_)) return true;
    // Pumps messages while waiting, because the program holding the clipboard may itself be
    // waiting for this window to render.
    pump_messages(kOpenRetryMs);
  }
  return false;
}

bool ClipboardTransaction::is_clipboard_owner() const {
  return owner_window_ != nullptr && GetClipboardOwner() == owner_window_;
}

// Ownership alone is not enough: a program that adds a format without emptying the clipboard
// leaves the owner as it was but changes the sequence number.
bool ClipboardTransaction::still_ours() const {
  return is_clipboard_owner() && GetClipboardSequenceNumber() == sequence_number_;
}

// A cancel sticks: once seen, the predicate is not asked again.
bool ClipboardTransaction::refresh_cancelled() {
  if (!outcome_.cancelled && cancel_requested_) outcome_.cancelled = cancel_requested_();
  return outcome_.cancelled;
}

void ClipboardTransaction::close_and_record_sequence() {
  CloseClipboard();
  // Read after closing, so that a change made by the close itself counts as the transaction's own.
  sequence_number_ = GetClipboardSequenceNumber();
}

// Returns true only if both formats were announced and the window still owns the clipboard
// afterwards. Up to EmptyClipboard each refusal leaves the old contents in place.
bool ClipboardTransaction::publish_clipboard_text() {
  if (outcome_.cancelled || (cancel_requested_ && cancel_requested_())) {
    outcome_.cancelled = true;
    outcome_.status = Status::cancelled_before_publish;
    return false;
  }
  outcome_.cancelled = false;
  if (!owner_window_ || !pending_text_) {
    outcome_.status = Status::invalid_text_or_window;
    return false;
  }
  if (!open_clipboard_with_retry()) {
    outcome_.status = Status::clipboard_busy;
    return false;
  }

  const std::int64_t snapshot_start = steady_now_ms();
  const bool kept = snapshot_clipboard();
  outcome_.snapshot_ms = steady_now_ms() - snapshot_start;
  if (!kept) {
    // The user's clipboard is still in place: nothing was emptied.
    outcome_.status = outcome_.cancelled ? Status::cancelled_before_publish
                                         : Status::clipboard_snapshot_unavailable;
    close_and_record_sequence();
    return false;
  }

  // Holds for each exit below that sets no other status.
  outcome_.status = Status::clipboard_publish_failed;
  // The last chance to cancel without having to put anything back.
  if (refresh_cancelled()) {
    outcome_.status = Status::cancelled_before_publish;
    close_and_record_sequence();
    return false;
  }
  if (!EmptyClipboard()) {
    close_and_record_sequence();
    return false;
  }
  // Allows write_back_snapshot to act from here on.
  emptied_clipboard_ = true;

  // Delayed rendering: the data is produced only when a reader asks, which
  // is how the transaction learns who read the text and when.
  auto announce = [](UINT format) {
    // SetClipboardData returns null for a null handle even when it succeeds, so a cleared last
    // error has to give the verdict.
    SetLastError(0);
    SetClipboardData(format, nullptr);
    return GetLastError() == 0 && IsClipboardFormatAvailable(format);
  };
  if (announce(CF_UNICODETEXT) && announce(CF_TEXT)) {
    ansi_pending_ = true;
    close_and_record_sequence();
    if (is_clipboard_owner()) return true;
    // Another program emptied the clipboard right after us: the user's data
    // is gone and the new owner's must not be overwritten. Say so, rather
    // than leave "not_requested" beside a status that reads as "put back".
    outcome_.restore_reason = RestoreReason::clipboard_changed;
    return false;
  }

  // Half announced: put the user's data back while the clipboard is still open.
  outcome_.restored = write_back_snapshot();
  outcome_.restore_reason = outcome_.restored ? RestoreReason::publish_failed : RestoreReason::restore_failed;
  close_and_record_sequence();
  return false;
}

// Needs the clipboard open already, by the reader or by render_all_formats. Each announced format
// is produced once; the system answers later reads itself and they go uncounted.
void ClipboardTransaction::render_clipboard_format(UINT format, bool record) {
  // A clipboard that someone else changed is never written into.
  if (!still_ours()) return;
  // Unicode text needs the unread block, ANSI text its flag, and any other format is refused.
  if (format == CF_UNICODETEXT ? !pending_text_ : format == CF_TEXT ? !ansi_pending_ : true) return;
  const DWORD reader = process_of_window(GetOpenClipboardWindow());

  if (format == CF_UNICODETEXT) {
    if (!SetClipboardData(CF_UNICODETEXT, pending_text_)) return;
    rendered_text_ = pending_text_;  // the system owns it now
    pending_text_ = nullptr;
  } else {
    // If Unicode was read first, the block belongs to the system but can still be locked as the
    // source while the contents are unchanged.
    HGLOBAL source = pending_text_ ? pending_text_ : rendered_text_;
    const auto* wide = static_cast<const wchar_t*>(source ? GlobalLock(source) : nullptr);
    if (!wide) return;
    // Length -1 takes in the terminator, so "abc" gives 4 bytes.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    HGLOBAL ansi = size > 0 ? GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(size)) : nullptr;
    char* bytes = ansi ? static_cast<char*>(GlobalLock(ansi)) : nullptr;
    const bool converted =
        bytes && WideCharToMultiByte(CP_ACP, 0, wide, -1, bytes, size, nullptr, nullptr) == size;
    if (bytes) GlobalUnlock(ansi);
    GlobalUnlock(source);
    if (!converted || !SetClipboardData(CF_TEXT, ansi)) {
      // A refused block stays the caller's to free.
      if (ansi) GlobalFree(ansi);
      return;
    }
    ansi_pending_ = false;
  }
  // Without this, still_ours would take the render for a foreign change and block the other
  // format.
  sequence_number_ = GetClipboardSequenceNumber();  // rendering changes it

  if (!record) return;
  if (!outcome_.read) {
    outcome_.first_read_format = format;
    outcome_.reader_pid = reader;
  }
  outcome_.read = true;
  // An unknown reader, 0, sets neither flag, though the read itself still counts.
  const bool by_target = reader != 0 && reader_is_target(reader);
  const bool by_foreign = reader != 0 && !by_target;
  if (by_target) outcome_.target_read = true;
  if (by_foreign) outcome_.foreign_read = true;
  // Kept apart so that reads from before the chord do not count towards it.
  if (chord_started_) {
    chord_reads_.read = true;
    if (by_target) chord_reads_.target_read = true;
    if (by_foreign) chord_reads_.foreign_read = true;
  }
  ++outcome_.render_count;
  outcome_.last_read_format = format;
  outcome_.last_reader_pid = reader;
  last_delivery_ms_ = steady_now_ms();
}

void ClipboardTransaction::render_all_formats() {
  if (!pending_text_ && !ansi_pending_) return;
  if (!still_ours()) return;
  if (!open_clipboard_with_retry()) return;
  // Checked again, since the wait for the clipboard gave others time to change it.
  if (still_ours()) {
    if (pending_text_ && SetClipboardData(CF_UNICODETEXT, pending_text_)) {
      rendered_text_ = pending_text_;
      pending_text_ = nullptr;
      sequence_number_ = GetClipboardSequenceNumber();
    }
    // Not recorded, because no reader asked. It can use the Unicode block just handed over.
    render_clipboard_format(CF_TEXT, false);
    CloseClipboard();
    // If another program took the clipboard after the close, its number must not be adopted.
    if (is_clipboard_owner()) sequence_number_ = GetClipboardSequenceNumber();
  } else {
    CloseClipboard();
  }
}

bool ClipboardTransaction::reader_is_target(DWORD reader_pid) {
  // A target of 0 accepts every known reader.
  if (target_process_id_ == 0 || target_process_id_ == reader_pid) return true;
  // Another process of the same program (a second browser process) is the target too.
  if (!target_path_cached_) {
    target_path_ = process_image_path(target_process_id_);
    // Set even if the lookup gave nothing, so an empty path is not looked up again and other
    // processes then count as foreign.
    target_path_cached_ = true;
  }
  const std::wstring reader_path = process_image_path(reader_pid);
  if (target_path_.empty() || reader_path.empty()) return false;
  // Compares whole paths and ignores case: C:\App\X.exe matches c:\app\x.exe, but the same file
  // name in another folder does not.
  return CompareStringOrdinal(target_path_.c_str(), static_cast<int>(target_path_.size()),
                              reader_path.c_str(), static_cast<int>(reader_path.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace mirelle
