#pragma once

// The helper line protocol as travik reads it: the lenient Base64 decoder,
// the reader's trimming, and the recognition of one command line with its
// fields. Pure functions; what each command does is CommandDispatcher's.

#include <cstdint>
#include <string>
#include <string_view>

namespace travik {

// Standard Base64 that never fails: white space and characters outside the
// alphabet are skipped, the first "=" ends the input, left-over bits are
// dropped. Damaged input gives damaged bytes for the receiving Part to refuse.
std::string base64_decode(std::string_view text);

// Without spaces, TABs, CRs and LFs at both ends.
std::string_view trim_whitespace(std::string_view text);

// A byte below 0x20 (TAB, CR, LF and the other control characters). Received
// text that travik would echo into an event line must hold none: echoed, it
// could end the line early or add fields, forging a line to velmora.
bool holds_control_byte(std::string_view text);
// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// An echoed id must be: velmora reads event lines as UTF-8 text.
bool is_valid_utf8(std::string_view text);

enum class CommandKind : std::uint8_t {
  ignored = 0,  // no test matched, or the fields are malformed
  accept_paste_recovery,
  dictation_start,
  dictation_stop,
  dictation_cancel,
  capture_on,
  capture_off,
  recorder_active,
  recorder_inactive,
  onboarding_active,
  onboarding_inactive,
  probe_input_target,
  paste,
  paste_malformed,  // answered with "insert_result\t0\tinsert_failed"
  track_correction,
  correction_previous_clipboard,
  correction_paste_starting,
  correction_paste_dispatched,
  cancel_correction,
  shortcuts,
};

struct HelperCommand {
  CommandKind kind = CommandKind::ignored;
  // The id or trace id; for payload commands the (still encoded) payload.
  std::string first;
  // paste: the Base64 payload; correction_previous_clipboard: the hex text.
  std::string second;
  // probe_input_target: the target window handle.
  std::uint64_t target = 0;

  friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

// One trimmed, non-empty line.
HelperCommand parse_helper_command(std::string_view line);

}  // namespace travik
