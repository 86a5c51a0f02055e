#pragma once

// travik's line protocol, declared once: velmora writes the commands and
// reads the events with this declaration, travik reads the commands and
// writes the events with it. The two tables (common/helper_line.cpp) hold
// every line kind with its wire word, its shape and its fields.
//
// A line here is text without its terminator: each side adds and strips its
// own framing and trims a line before it is read. Fields are separated by
// one TAB and hold no TAB, CR or LF; texts that could hold them travel
// Base64-encoded or are refused by their sender. A kind has one of three
// shapes: an exact text ("capture_on", "recorder_escape"), a word followed by
// TAB and its fields ("probe_input_target\t<requestId>\t<target>"), or, for
// events only, a word, a colon and one value ("hotkey_down:dictate"). No
// kind's word with its separator begins another kind's line, so a line is of
// one kind at most, whatever order the tables are searched in.
//
// Pure C++ (no <windows.h>), built by both toolchains.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::helper_line {

enum class Shape : std::uint8_t {
  exact,   // the whole line is the word
  fields,  // the word, TAB, then the fields separated by TAB
  value,   // the word, ":", then one value (events only)
};

// The fields' names in wire order, "" after the last.
using FieldNames = std::array<std::string_view, 5>;
std::size_t field_count(const FieldNames& names);

// ---------------------------------------------------------------------------
// Commands, velmora to travik.

enum class CommandKind : std::uint8_t {
  none = 0,  // no command: ignored without an answer (malformed fields included)
  accept_paste_recovery,
  dictation_start,
  dictation_stop,
  dictation_cancel,
  capture_on,
  capture_off,
  recorder_active,
  onboarding_active,
  probe_input_target,
  paste,
  track_correction,
  correction_previous_clipboard,
  correction_paste_starting,
  correction_paste_dispatched,
  cancel_correction,
  shortcuts,
  // Only read, never written: a paste line whose request id cannot be read.
  // travik answers it with "insert_result\t0\tinsert_failed".
  paste_malformed,
};

struct CommandSpec {
  CommandKind kind;
  std::string_view word;
  Shape shape;
  FieldNames fields;
  bool sent_by_velmora;  // travik answers every command the same, whoever sends it
};

// Every command kind but none and paste_malformed, in the order of the enum.
std::span<const CommandSpec> command_table();
// The row of a kind; for none and paste_malformed a row with an empty word.
const CommandSpec& command_spec(CommandKind kind);

// One command with its fields; the table says which members a kind uses.
struct Command {
  CommandKind kind = CommandKind::none;
  // The trace id (dictation_*), the generation id (the correction commands,
  // accept_paste_recovery) or the request id (probe_input_target, paste).
  std::string id;
  // The Base64 payload (track_correction, shortcuts, paste) or the hex text
  // (correction_previous_clipboard).
  std::string text;
  std::uint64_t target = 0;  // probe_input_target's window handle
  // "1" or "0": recorder_active, onboarding_active, and the prepared flag of
  // correction_paste_starting.
  bool flag = false;

  friend bool operator==(const Command&, const Command&) = default;
};

// The line of a command kind of the table; empty for none and paste_malformed.
// The fields are written as they are: the sender refuses what would break
// the line (see is_probe_request_id and holds_control_byte).
std::string format_command(const Command& command);

// One trimmed, non-empty line, as travik's dispatcher takes it. Beyond the
// words:
// - the trace ids of the dictation commands and the generation id of
//   accept_paste_recovery come back in event lines, so one holding a control
//   byte or bytes that are not UTF-8 makes the line none (echoed, it could
//   end a line early or forge one);
// - probe_input_target needs an id by is_probe_request_id and a target of
//   decimal digits that fits 64 bits;
// - a paste line without a TAB after its id, or with an id that is empty or
//   not all digits, is paste_malformed;
// - correction_previous_clipboard needs a TAB between its two fields;
// - correction_paste_starting is read whatever follows its TAB (travik uses
//   neither field);
// - the other id and payload fields are the rest of the line, TABs included.
Command parse_command(std::string_view line);

inline constexpr std::size_t kMaxProbeRequestIdChars = 128;
// The request id of probe_input_target: 1 to 128 characters of A-Z, a-z,
// 0-9 and "-". travik ignores a probe with any other id, so velmora never
// sends one.
bool is_probe_request_id(std::string_view id);

// A byte below 0x20 (TAB, CR, LF and the other control characters).
bool holds_control_byte(std::string_view text);

// ---------------------------------------------------------------------------
// Events, travik to velmora.

enum class EventKind : std::uint8_t {
  none = 0,  // no event: velmora keeps it as a debug record only
  ready,
  typing_activity,
  hotkey_down,
  hotkey,
  hotkey_up,
  shortcut,
  captured,
  recorder_escape,
  hotkey_debug,
  hotkey_safety,
  hotkey_reset,
  capture_updated,
  shortcuts_updated,
  shortcuts_empty,
  insert_result,
  paste_recovery_copy,
  input_target_capability,
  input_focus_status,
  correction_tracking_status,
  correction_tracking_timing,
  correction_changed,
  input_observation,
  // Understood by velmora, never written by travik.
  ready_legacy,  // an older helper without the current paste protocol
  fn_usage_conflict,
  event_tap_unavailable,
  ask_hotkey,
  dictate_hotkey,
  paste_delivery_trace,
};

struct EventSpec {
  EventKind kind;
  std::string_view word;
  Shape shape;
  FieldNames fields;
  bool written_by_travik;
};

// Every event kind but none, in the order of the enum.
std::span<const EventSpec> event_table();
// The row of a kind; for none a row with an empty word.
const EventSpec& event_spec(EventKind kind);

// The line of an event kind with its fields, as many as the table names:
// none for an exact kind, one value for a value kind.
std::string format_event(EventKind kind, std::initializer_list<std::string_view> fields = {});

struct Event {
  EventKind kind = EventKind::none;
  // A view into the parsed line: the value after the colon, or everything
  // after the word's TAB (all fields, TABs included); empty for an exact
  // kind. velmora reads a "hotkey:" value as the mode and up to four further
  // TAB-separated fields of an older helper.
  std::string_view value;
};

// A trimmed line as velmora reads it: only its word decides the kind; the
// fields are read by whoever handles it.
Event parse_event(std::string_view line);

// The TAB-separated fields of a text; at most `max_fields`, the last keeping
// any further TABs. An empty text is one empty field.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t max_fields = SIZE_MAX);

// The status word of an insert_result line.
enum class PasteStatus : std::uint8_t {
  pasted = 1,
  paste_not_consumed,
  insert_failed,
  paste_restore_failed,
  clipboard_changed,
};
std::string_view paste_status_word(PasteStatus status);
std::optional<PasteStatus> parse_paste_status(std::string_view word);

struct InsertResult {
  std::uint64_t request_id = 0;
  PasteStatus status = PasteStatus::insert_failed;
  friend bool operator==(const InsertResult&, const InsertResult&) = default;
};
// The fields of an insert_result line: an unsigned decimal request id and a
// known status word, nothing more.
std::optional<InsertResult> parse_insert_result(std::string_view fields);

}  // namespace velmora::helper_line
