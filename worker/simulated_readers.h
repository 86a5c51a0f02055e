#pragma once

// Simulated clipboard readers: threads of a test process that play the target
// application (and, after their read, the user or another program touching
// the clipboard) while a real ClipboardTransaction runs on the test's main
// thread. Each thread moves onto the private desktop and opens the clipboard
// with a message-only window of its own, so the transaction's owner window is
// asked to render exactly as for a foreign reader.
//
// A reader's result slots are plain variables of the test, written only by
// the reader and read after join(); the flags polled while it runs are atomic.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace mirelle {

// A started reader. A fixed-text failure thrown on the thread (with the
// thread's last error) is raised again by join() on the test's thread, so the
// run still ends "mirelle failed: <text> error=<n>".
class ReaderThread {
 public:
  ReaderThread() = default;
  ReaderThread(HDESK desktop, std::function<void(HWND own_window)> body);
  ReaderThread(ReaderThread&&) = default;
  ReaderThread& operator=(ReaderThread&& other) noexcept;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  // Joins without raising: a case that failed first keeps its own text.
  ~ReaderThread();

  bool started() const { return thread_.joinable(); }
  void join();

 private:
  struct Failure {
    const char* text = nullptr;
    DWORD error = 0;
    std::exception_ptr other;
  };
  std::thread thread_;
  std::unique_ptr<Failure> failure_;
};

// Slots of run_interference_reader.
struct InterferenceSlots {
  bool match = false;                    // the reader read exactly the payload
  std::atomic<bool> read_done{false};    // set after its read
  std::atomic<bool> receipt{false};      // set by the test at the read notice
  std::atomic<bool> lock_taken{false};   // mode 8 holds the clipboard open
  HWND owner_window = nullptr;           // the transaction's window, for mode 6
};

// Reads CF_UNICODETEXT into `text` after 850 ms (case 1) or 10 ms; case 3
// then copies "user copy" 80 ms later.
ReaderThread run_lifecycle_reader(HDESK desktop, int case_value, std::wstring& text);
// Reads after 10 ms; case 2 then copies "user copy" 80 ms later.
ReaderThread run_bitmap_lifecycle_reader(HDESK desktop, int case_value, std::wstring& text);
// match = the text read at once is exactly "new".
ReaderThread run_new_text_reader(HDESK desktop, bool& match);
// match = the text read after 10 ms is exactly "next dictation".
ReaderThread run_next_dictation_reader(HDESK desktop, bool& match);
// After 20 ms CF_TEXT (case 1) or CF_UNICODETEXT; below case 2 the other
// format 350 ms later and CF_UNICODETEXT 300 ms after that; case 2 copies
// "user copy" 100 ms after its read. `match` must be set by the caller: the
// reader only clears it, when a read misses the payload.
ReaderThread run_format_sequence_reader(HDESK desktop, int case_value, bool& match);
// The target arriving late, early or ownerless, by mode (see the .cpp).
ReaderThread run_payload_reader(HDESK desktop, int mode, bool& match);
// Reads the payload, then interferes by mode (see the .cpp).
ReaderThread run_interference_reader(HDESK desktop, int mode, InterferenceSlots& slots);

}  // namespace mirelle
