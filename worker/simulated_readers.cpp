/*
 * Starts threads that read the clipboard at set delays, and in some cases write to it, while the
 * test's own thread runs a transaction. Each run_ function packs its delays and actions into a
 * lambda and hands it to ReaderThread, which runs it once its thread is on the desktop and has a
 * window. The lambdas hold references to the caller's result variables, so those must outlive the
 * thread. A failure inside a lambda stays in the reader until join() raises it again.
 */
#include "worker/simulated_readers.h"

#include <memory>
#include <stdexcept>

#include "worker/private_desktop.h"
#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr std::uint32_t kReceiptWaitMs = 2000;

// Waits pump the reader's own queue: once its window owns the clipboard,
// another window's EmptyClipboard sends it WM_DESTROYCLIPBOARD and would
// stall until this thread answers.
void reader_wait(std::uint32_t milliseconds) {
  // Each slice is at most 5 ms and never longer than what is left: with 3 ms to go it asks for 3.
  // A wait of 0 pumps nothing.
  const std::int64_t until = steady_now_ms() + milliseconds;
  for (std::int64_t now = steady_now_ms(); now < until; now = steady_now_ms()) {
    pump_messages(static_cast<std::uint32_t>(until - now < 5 ? until - now : 5));
  }
}

bool wait_for_flag(const std::atomic<bool>& flag, std::uint32_t milliseconds) {
  const std::int64_t until = steady_now_ms() + milliseconds;
  // The flag is looked at before the clock, so one that is already set gives true even with a
  // timeout of 0. The 1 ms steps keep this thread's window answering meanwhile.
  while (!flag.load()) {
    if (steady_now_ms() >= until) return false;
    reader_wait(1);
  }
  return true;
}

// A busy clipboard is a result, not a failure: the case decides.
std::wstring read_text_or_empty(HWND window) {
  std::wstring text;
  try_read_clipboard_text(window, text);
  return text;
}

bool read_format_payload(HWND window, UINT format) {
  // A null window opens the clipboard without naming any window. A clipboard that cannot be opened
  // gives false, the same as a wrong payload.
  if (!OpenClipboard(window)) return false;
  const bool holds = format_holds_reader_payload(format);
  CloseClipboard();
  return holds;
}

}  // namespace

ReaderThread::ReaderThread(HDESK desktop, std::function<void(HWND)> body)
    : failure_(std::make_unique<Failure>()) {
  // The thread keeps this raw pointer, which stays good when the ReaderThread is moved because
  // only the unique_ptr changes hands, not the heap object.
  Failure* failure = failure_.get();
  // The reader's delays count from a thread that is on the desktop with its
  // window, not from its creation: on a loaded machine starting a thread
  // and a window can take longer than a case's whole settle or margin.
  HANDLE set_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!set_up) throw std::runtime_error("reader start");
  thread_ = std::thread([desktop, body = std::move(body), failure, set_up] {
    HWND window = nullptr;
    try {
      const bool on_desktop = SetThreadDesktop(desktop);
      window = on_desktop ? create_fixture_window() : nullptr;
      // SetEvent may change the last error, so it is saved and put back for the catch below. The
      // event is set on failure too, or the constructor would wait forever.
      const DWORD error = GetLastError();
      SetEvent(set_up);
      SetLastError(error);
      if (!on_desktop) throw "reader desktop";
      if (!window) throw "reader window";
      body(window);
    } catch (const char* text) {
      failure->text = text;
      failure->error = GetLastError();
    } catch (...) {
      failure->other = std::current_exception();
    }
    if (window) DestroyWindow(window);
  });
  WaitForSingleObject(set_up, INFINITE);
  CloseHandle(set_up);
}

ReaderThread& ReaderThread::operator=(ReaderThread&& other) noexcept {
  // Assigning over a joinable std::thread ends the process, and the old thread may still write to
  // the old failure, so it is joined before either is replaced. A failure it left is dropped.
  if (thread_.joinable()) thread_.join();
  thread_ = std::move(other.thread_);
  failure_ = std::move(other.failure_);
  return *this;
}

ReaderThread::~ReaderThread() {
  if (thread_.joinable()) thread_.join();
}

void ReaderThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!failure_) return;
  // Taking the failure out means it is raised once; a second join() returns quietly.
  std::unique_ptr<Failure> failure = std::move(failure_);
  if (failure->other) std::rethrow_exception(failure->other);
  if (failure->text) {
    SetLastError(failure->error);
    throw failure->text;
  }
}

ReaderThread run_lifecycle_reader(HDESK desktop, int case_value, std::wstring& text) {
  return ReaderThread(desktop, [case_value, &text](HWND window) {
    reader_wait(case_value == 1 ? 850 : 10);
    text = read_text_or_empty(window);
    if (case_value == 3) {
      reader_wait(80);
      seed_clipboard_text(window, L"user copy");
    }
  });
}

ReaderThread run_bitmap_lifecycle_reader(HDESK desktop, int case_value, std::wstring& text) {
  return ReaderThread(desktop, [case_value, &text](HWND window) {
    reader_wait(10);
    text = read_text_or_empty(window);
    if (case_value == 2) {
      reader_wait(80);
      seed_clipboard_text(window, L"user copy");
    }
  });
}

ReaderThread run_new_text_reader(HDESK desktop, bool& match) {
  return ReaderThread(desktop, [&match](HWND window) { match = read_text_or_empty(window) == L"new"; });
}

ReaderThread run_next_dictation_reader(HDESK desktop, bool& match) {
  return ReaderThread(desktop, [&match](HWND window) {
    reader_wait(10);
    match = read_text_or_empty(window) == L"next dictation";
  });
}

ReaderThread run_format_sequence_reader(HDESK desktop, int case_value, bool& match) {
  return ReaderThread(desktop, [case_value, &match](HWND window) {
    reader_wait(20);
    const UINT first = case_value == 1 ? CF_TEXT : CF_UNICODETEXT;
    // Once a read misses, && skips the later reads too, so no further format is requested; the
    // waits still run. Case 0 asks at about 20, 370 and 670 ms.
    match = match && read_format_payload(window, first);
    if (case_value < 2) {
      reader_wait(350);
      match = match && read_format_payload(window, first == CF_TEXT ? CF_UNICODETEXT : CF_TEXT);
      reader_wait(300);
      // Already rendered: the system answers, the owner never hears of it.
      match = match && read_format_payload(window, CF_UNICODETEXT);
    } else if (case_value == 2) {
      reader_wait(100);
      seed_clipboard_text(window, L"user copy");
    }
  });
}

// Mode 3: no read, the user copies first. Modes 5, 7, 8: an ownerless open
// (CF_TEXT for 5), which the transaction cannot attribute to any window.
// Every other mode reads through its own window; mode 9 then copies.
ReaderThread run_payload_reader(HDESK desktop, int mode, bool& match) {
  return ReaderThread(desktop, [mode, &match](HWND window) {
    // Modes 6 and up act after 10 ms, mode 3 after 80 and the other lower ones after 650.
    reader_wait(mode >= 6 ? 10 : mode == 3 ? 80 : 650);
    if (mode == 3) {
      seed_clipboard_text(window, L"user copy");
    } else if (mode == 5 || mode == 7 || mode == 8) {
      match = read_format_payload(nullptr, mode == 5 ? CF_TEXT : CF_UNICODETEXT);
    } else {
      match = read_text_or_empty(window) == kReaderPayload;
      if (mode == 9) {
        reader_wait(80);
        seed_clipboard_text(window, L"user copy");
      }
    }
  });
}

ReaderThread run_interference_reader(HDESK desktop, int mode, InterferenceSlots& slots) {
  return ReaderThread(desktop, [mode, &slots](HWND window) {
    reader_wait(mode == 0 ? 650 : 80);
    slots.match = read_text_or_empty(window) == kReaderPayload;
    slots.read_done.store(true);
    switch (mode) {
      case 2:
        seed_clipboard_text(window, L"user copy before receipt");
        break;
      case 11:
      case 13:
        if (!wait_for_flag(slots.receipt, kReceiptWaitMs)) throw "first-paste receipt was not emitted";
        seed_clipboard_text(window, L"user copy during grace");
        break;
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 9:
        reader_wait(100);
        if (mode == 3) seed_clipboard_text(window, L"user copy during grace");
        if (mode == 4) seed_clipboard_text(window, kReaderPayload);
        if (mode == 5) {
          if (!OpenClipboard(nullptr)) throw "anonymous clear lock";
          // Emptying after an open with a null window leaves the clipboard with no owner.
          EmptyClipboard();
          CloseClipboard();
        }
        if (mode == 6) seed_clipboard_text(slots.owner_window, L"same-owner new sequence");
        if (mode == 7) seed_clipboard_text(window, L"old");
        if (mode == 9) seed_clipboard_bitmap(window);
        break;
      case 8: {
        if (!wait_for_flag(slots.receipt, kReceiptWaitMs) || !OpenClipboard(window)) {
          throw "restore-lock race setup";
        }
        slots.lock_taken.store(true);
        reader_wait(600);
        // Emptying makes this window the owner, so it is left to the end: for the 600 ms before,
        // the clipboard is held open while its previous owner stays in place.
        EmptyClipboard();
        // 9 characters and the zero: 20 bytes.
        HGLOBAL text = copy_to_global_memory(L"lock race", 20);
        if (text && !SetClipboardData(CF_UNICODETEXT, text)) GlobalFree(text);
        CloseClipboard();
        break;
      }
      default:
        break;  // 0, 1, 10, 12 and above: the read alone
    }
  });
}

}  // namespace mirelle
