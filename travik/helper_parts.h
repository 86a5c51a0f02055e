#pragma once

// The pieces of travik that the dispatcher and the main loop hand work to but
// that are built elsewhere: the focus monitor, correction tracking, the paste
// command's body, the UI Automation capability probe, the typing probe. Each
// is an interface here; unavailable_helper_parts() gives stand-ins for them,
// which answer the way each piece answers when it cannot do its work.
//
// Thread: the command handlers run on the standard-input reader thread, one
// at a time; handle_typing_activity runs on the main thread; the capability
// probe runs on the probe worker thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "travik/line_sink.h"

namespace travik {

class FocusMonitor {
 public:
  virtual ~FocusMonitor() = default;
  // Later writes one "input_focus_status" line for the session through sink.
  virtual void start(std::string_view trace_id, LineSink sink) = 0;
  virtual void stop(std::string_view trace_id) = 0;
  virtual void cancel(std::string_view trace_id) = 0;
  virtual void reset() = 0;
};

class CorrectionTracking {
 public:
  virtual ~CorrectionTracking() = default;
  // The decoded track_correction JSON. The request parser must refuse a
  // generationId holding a byte below 0x20 (see holds_control_byte): the id
  // is echoed into the tracking lines.
  virtual void submit_request(std::string_view json, LineSink sink) = 0;
  virtual void cancel_current() = 0;
  virtual void mark_paste_dispatched(std::string_view generation_id) = 0;
  virtual void store_previous_clipboard(std::string_view generation_id, std::string_view hex) = 0;
  virtual void cancel(std::string_view generation_id) = 0;
  // Hands out, once, the dictated text and the user's previous clipboard of
  // an observation that reported the previous clipboard as inserted.
  virtual bool take_paste_recovery_texts(std::string_view generation_id, std::u16string& recovery_text,
                                         std::u16string& expected_clipboard) = 0;
  // Main thread, for the typing bits of the keyboard hook.
  virtual void handle_typing_activity(bool is_enter, bool is_plain_enter) = 0;
};

class PasteCommand {
 public:
  virtual ~PasteCommand() = default;
  // The status word of the insert_result line ("pasted", "insert_failed"...).
  virtual std::string run(std::string_view utf8_text) = 0;
};

enum class InputTargetVerdict : std::uint32_t { unknown = 0, editable = 1, not_editable = 2 };
std::string_view verdict_word(InputTargetVerdict verdict);

struct InputTargetResult {
  InputTargetVerdict verdict = InputTargetVerdict::unknown;
  std::string_view reason;  // static text
};

// One time-budgeted examination of the focused field of a window: a result,
// or none with the runner's reason ("busy", "timeout", "unavailable"...).
struct ProbeOutcome {
  std::optional<InputTargetResult> result;
  std::string_view reason;
};

class InputTargetProbe {
 public:
  virtual ~InputTargetProbe() = default;
  virtual ProbeOutcome examine(std::uint64_t target_window) = 0;
};

// Puts a correction observation's dictated text on the clipboard after the
// paste inserted the user's previous clipboard instead: "copied", or
// "preserved" (nothing to recover, or the clipboard changed meanwhile).
class PasteRecovery {
 public:
  virtual ~PasteRecovery() = default;
  virtual std::string copy(std::string_view generation_id) = 0;
};

// The typing-probe thread: takes windows out of the typing-candidate slot and
// posts the typing-activity message to the main thread.
class TypingProbe {
 public:
  virtual ~TypingProbe() = default;
  virtual void start(std::uint32_t main_thread_id) = 0;
};

struct HelperParts {
  std::shared_ptr<FocusMonitor> focus;
  std::shared_ptr<CorrectionTracking> correction;
  std::shared_ptr<PasteCommand> paste;
  std::shared_ptr<PasteRecovery> paste_recovery;
  std::shared_ptr<InputTargetProbe> input_target_probe;
  std::shared_ptr<TypingProbe> typing_probe;
};

// First forms: the focus monitor and correction tracking do nothing and hand
// out no recovery, the paste body answers "insert_failed", paste recovery
// answers "preserved" without touching the clipboard, the capability
// probe answers no result with "unavailable", the typing probe starts no
// thread.
HelperParts unavailable_helper_parts();

}  // namespace travik
