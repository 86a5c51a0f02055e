#pragma once

// Steps that a normal run and a fixture run share: the cancel event, the
// framed payload on standard input and their early exits.

#include <windows.h>

#include <string>

namespace mirelle {

// Framing and cancel-event failures: exit with this code, nothing more written.
struct EarlyExit {
  int code;
};

class EventHandle {
 public:
  explicit EventHandle(HANDLE handle) : handle_(handle) {}
  ~EventHandle() {
    if (handle_) CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// With exactly 5 arguments and argv[3] "--cancel-event": the event named by
// argv[4] (EarlyExit 2 when it cannot be opened); otherwise none.
HANDLE open_cancel_event(int argc, wchar_t** argv);

// The framed payload of standard input. An empty length line throws
// std::invalid_argument (exit 1); the other framing faults EarlyExit 2.
std::string read_standard_input_payload();

// "mirelle failed: <text> error=<n>" (or "mirelle failed" without a text).
void write_failure_line(const char* text);

}  // namespace mirelle
