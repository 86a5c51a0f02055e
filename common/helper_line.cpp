/*
 * Turns command and event values into single lines of text and reads such lines back, driven by
 * two constant tables that give each kind its word and its shape. Parsing tries the rows in turn
 * with rest_of; for a command, read_fields then checks and sorts the remaining text by kind, while
 * parse_event hands that text on unsplit. Formatting finds the row by the enum's value and joins
 * word and fields. Lines are expected without their line break and are written without one. There
 * is no mutable state, so the calls need no particular order.
 */
#include "common/helper_line.h"

#include <limits>

namespace velmora::helper_line {
namespace {

// A row's position is its enum value minus one. The order of rows does not matter for parsing,
// since no line fits two of them.
constexpr std::array<CommandSpec, 16> kCommands = {{
    {CommandKind::accept_paste_recovery, "accept_paste_recovery", Shape::fields, {"generationId"}, false},
    {CommandKind::dictation_start, "dictation_start", Shape::fields, {"traceId"}, true},
    {CommandKind::dictation_stop, "dictation_stop", Shape::fields, {"traceId"}, true},
    {CommandKind::dictation_cancel, "dictation_cancel", Shape::fields, {"traceId"}, true},
    {CommandKind::capture_on, "capture_on", Shape::exact, {}, true},
    {CommandKind::capture_off, "capture_off", Shape::exact, {}, true},
    {CommandKind::recorder_active, "recorder_active", Shape::fields, {"active"}, true},
    {CommandKind::onboarding_active, "onboarding_active", Shape::fields, {"active"}, true},
    {CommandKind::probe_input_target, "probe_input_target", Shape::fields, {"requestId", "target"}, true},
    {CommandKind::paste, "paste", Shape::fields, {"requestId", "payload"}, false},
    {CommandKind::track_correction, "track_correction", Shape::fields, {"payload"}, true},
    {CommandKind::correction_previous_clipboard, "correction_previous_clipboard", Shape::fields,
     {"generationId", "hex"}, true},
    {CommandKind::correction_paste_starting, "correction_paste_starting", Shape::fields, {"flag", "generationId"},
     true},
    {CommandKind::correction_paste_dispatched, "correction_paste_dispatched", Shape::fields, {"generationId"}, true},
    {CommandKind::cancel_correction, "cancel_correction", Shape::fields, {"generationId"}, true},
    {CommandKind::shortcuts, "shortcuts", Shape::fields, {"payload"}, true},
}};

// Several words begin alike (hotkey, hotkey_down, hotkey_up), which is harmless because rest_of
// wants the separator or the end of the line right after the word.
constexpr std::array<EventSpec, 28> kEvents = {{
    // The protocol version is part of the word: any other version is no
    // ready line.
    {EventKind::ready, "ready\t2", Shape::exact, {}, true},
    {EventKind::typing_activity, "typing_activity", Shape::exact, {}, true},
    {EventKind::hotkey_down, "hotkey_down", Shape::value, {"mode"}, true},
    {EventKind::hotkey, "hotkey", Shape::value, {"mode"}, true},
    {EventKind::hotkey_up, "hotkey_up", Shape::value, {"mode"}, true},
    {EventKind::shortcut, "shortcut", Shape::value, {"binding"}, true},
    {EventKind::captured, "captured", Shape::value, {"mode"}, true},
    {EventKind::recorder_escape, "recorder_escape", Shape::exact, {}, true},
    {EventKind::hotkey_debug, "hotkey_debug", Shape::value, {"detail"}, true},
    {EventKind::hotkey_safety, "hotkey_safety", Shape::value, {"detail"}, true},
    {EventKind::hotkey_reset, "hotkey_reset", Shape::value, {"reason"}, true},
    {EventKind::capture_updated, "capture_updated", Shape::exact, {}, true},
    {EventKind::shortcuts_updated, "shortcuts_updated", Shape::exact, {}, true},
    {EventKind::shortcuts_empty, "shortcuts_empty", Shape::exact, {}, true},
    {EventKind::insert_result, "insert_result", Shape::fields, {"requestId", "status"}, true},
    {EventKind::paste_recovery_copy, "paste_recovery_copy", Shape::fields, {"generationId", "outcome"}, true},
    {EventKind::input_target_capability, "input_target_capability", Shape::fields,
     {"requestId", "verdict", "reason", "target", "elapsedMs"}, true},
    {EventKind::input_focus_status, "input_focus_status", Shape::fields,
     {"traceId", "phase", "focus", "restore", "elapsedMs"}, true},
    {EventKind::correction_tracking_status, "correction_tracking_status", Shape::fields,
     {"status", "detail", "generationId"}, true},
    {EventKind::correction_tracking_timing, "correction_tracking_timing", Shape::fields,
     {"label", "milliseconds", "generationId"}, true},
    {EventKind::correction_changed, "correction_changed", Shape::fields, {"payload"}, true},
    {EventKind::input_observation, "input_observation", Shape::fields, {"json"}, true},
    {EventKind::ready_legacy, "ready", Shape::exact, {}, false},
    {EventKind::fn_usage_conflict, "fn_usage_conflict", Shape::exact, {}, false},
    {EventKind::event_tap_unavailable, "event_tap_unavailable", Shape::exact, {}, false},
    {EventKind::ask_hotkey, "ask_hotkey", Shape::exact, {}, false},
    {EventKind::dictate_hotkey, "dictate_hotkey", Shape::exact, {}, false},
    {EventKind::paste_delivery_trace, "paste_delivery_trace", Shape::fields, {"text"}, false},
}};

// command_spec and event_spec index the tables by the enum's value.
template <typename Table>
constexpr bool in_enum_order(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Values start at 1 for the first row, which leaves none outside the table.
    if (static_cast<std::size_t>(table[i].kind) != i + 1) return false;
  }
  return true;
}
static_assert(in_enum_order(kCommands));
static_assert(in_enum_order(kEvents));
// paste_malformed sits directly after the last row: it is a result of parsing and has no word of
// its own. A new command therefore needs a value before it as well as a row.
static_assert(static_cast<std::size_t>(CommandKind::paste_malformed) == kCommands.size() + 1);

// The order must follow PasteStatus starting from 1, because both look-ups below convert between
// position and value.
constexpr std::array<std::string_view, 5> kPasteStatuses = {"pasted", "paste_not_consumed", "insert_failed",
                                                            "paste_restore_failed", "clipboard_changed"};

// Only the step from the word to the first field differs by shape; later fields are always parted
// by tabs. Exact lines return before their separator matters.
char separator(Shape shape) { return shape == Shape::value ? ':' : '\t'; }

// The text after the word and its separator; nothing when the line is not
// of this shape and word.
std::optional<std::string_view> rest_of(std::string_view line, std::string_view word, Shape shape) {
  // An empty view means a match with nothing after it, which callers can tell apart from no match.
  if (shape == Shape::exact) return line == word ? std::optional<std::string_view>("") : std::nullopt;
  // The length test comes first so that line[word.size()] exists. With the word "hotkey", the line
  // "hotkey_down:x" has "_" at index 6 instead of ":" and is refused. A bare "paste" is refused
  // too, while "paste" with a trailing tab matches with an empty rest.
  if (line.size() <= word.size() || line.substr(0, word.size()) != word || line[word.size()] != separator(shape)) {
    return std::nullopt;
  }
  return line.substr(word.size() + 1);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or more decimal digits without sign that fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a further 5 still
    // fits and gives the 64-bit maximum; a further 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the reads of
    // text[i + k] in range.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0 and is overlong, ED A0 80
    // gives the surrogate D800, and F4 90 80 80 gives 110000, past the last code point. Two-byte
    // forms need no test, as leads start at C2.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

Command with_id(CommandKind kind, std::string_view id) { return Command{kind, std::string(id), {}, 0, false}; }

Command with_text(CommandKind kind, std::string_view text) { return Command{kind, {}, std::string(text), 0, false}; }

// An id travik writes back into an event line.
Command with_echoed_id(CommandKind kind, std::string_view id) {
  // Tab is a control byte, so an id followed by a further field is refused as well. An empty id
  // passes.
  if (holds_control_byte(id) || !is_valid_utf8(id)) return {};
  return with_id(kind, id);
}

Command with_flag(CommandKind kind, std::string_view rest) {
  if (rest != "1" && rest != "0") return {};
  return Command{kind, {}, {}, 0, rest == "1"};
}

Command read_probe(std::string_view rest) {
  const std::size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return {};
  const std::string_view request_id = rest.substr(0, tab);
  const auto target = parse_decimal(rest.substr(tab + 1));
  // A second tab would land in the digits and make parse_decimal fail, so exactly two fields are
  // accepted: "a-1", tab, "42" gives the id a-1 and the target 42.
  if (!is_probe_request_id(request_id) || !target.has_value()) return {};
  return Command{CommandKind::probe_input_target, std::string(request_id), {}, *target, false};
}

Command read_paste(std::string_view rest) {
  const std::size_t tab = rest.find('\t');
  // Without a tab this is the whole rest; well_formed is then already false, so tab + 1 is not
  // used below.
  const std::string_view request_id = rest.substr(0, tab);
  bool well_formed = tab != std::string_view::npos && !request_id.empty();
  for (char c : request_id) well_formed = well_formed && is_ascii_digit(c);
  // A separate kind rather than an empty Command, so that the caller can tell a broken paste from
  // a line that is no known command.
  if (!well_formed) return Command{CommandKind::paste_malformed, {}, {}, 0, false};
  // Only the first tab divides, so the payload keeps any tabs of its own. The id stays text and is
  // checked for digits, not for range.
  return Command{CommandKind::paste, std::string(request_id), std::string(rest.substr(tab + 1)), 0, false};
}

Command read_fields(CommandKind kind, std::string_view rest) {
  switch (kind) {
    case CommandKind::accept_paste_recovery:
    case CommandKind::dictation_start:
    case CommandKind::dictation_stop:
    case CommandKind::dictation_cancel:
      return with_echoed_id(kind, rest);
    case CommandKind::recorder_active:
    case CommandKind::onboarding_active:
      return with_flag(kind, rest);
    case CommandKind::probe_input_target:
      return read_probe(rest);
    case CommandKind::paste:
      return read_paste(rest);
    case CommandKind::track_correction:
    case CommandKind::shortcuts:
      return with_text(kind, rest);
    case CommandKind::correction_previous_clipboard: {
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) return {};
      // Both parts are taken as they stand, with no check of their characters; later tabs stay in
      // the second part.
      return Command{kind, std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1)), 0, false};
    }
    case CommandKind::correction_paste_starting:
      // Read for a faithful record only: travik acts on neither field.
      if (rest.size() > 2 && rest[1] == '\t') return Command{kind, std::string(rest.substr(2)), {}, 0, rest[0] == '1'};
      // A rest that does not fit still yields this kind, with an empty id and the flag cleared,
      // instead of an empty Command.
      return Command{kind, {}, {}, 0, false};
    case CommandKind::correction_paste_dispatched:
    case CommandKind::cancel_correction:
      return with_id(kind, rest);
    case CommandKind::capture_on:
    case CommandKind::capture_off:
    case CommandKind::none:
    case CommandKind::paste_malformed:
      break;
  }
  // Reached from parse_command by capture_on and capture_off, whose match carries no fields. The
  // switch names each kind instead of using a default, so a compiler can warn about a new one.
  return Command{kind, {}, {}, 0, false};
}

std::string joined(std::string_view word, char separator, std::initializer_list<std::string_view> fields) {
  std::size_t size = word.size();
  // The extra one is the separator before each field, so the line is built with a single
  // reservation.
  for (std::string_view field : fields) size += field.size() + 1;
  std::string line;
  line.reserve(size);
  line += word;
  char next = separator;
  for (std::string_view field : fields) {
    // Fields are copied without escaping. A tab inside any but the last one would shift the fields
    // when the line is read back.
    line += next;
    line += field;
    next = '\t';
  }
  return line;
}

}  // namespace

std::size_t field_count(const FieldNames& names) {
  // Names fill the array from the front; the first empty one ends the list.
  std::size_t count = 0;
  while (count < names.size() && !names[count].empty()) ++count;
  return count;
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec& command_spec(CommandKind kind) {
  static constexpr CommandSpec kNoCommand{CommandKind::none, "", Shape::exact, {}, false};
  const auto index = static_cast<std::size_t>(kind);
  // Anything outside the table, paste_malformed included, gets a static row with an empty word, so
  // the returned reference stays valid in every case.
  return index >= 1 && index <= kCommands.size() ? kCommands[index - 1] : kNoCommand;
}

std::span<const EventSpec> event_table() { return kEvents; }

const EventSpec& event_spec(EventKind kind) {
  static constexpr EventSpec kNoEvent{EventKind::none, "", Shape::exact, {}, false};
  const auto index = static_cast<std::size_t>(kind);
  return index >= 1 && index <= kEvents.size() ? kEvents[index - 1] : kNoEvent;
}

bool is_probe_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxProbeRequestIdChars) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool holds_control_byte(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control bytes. DEL (0x7F) does not count as one.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

std::string format_command(const Command& command) {
  // Neither kind has a line, so the answer is an empty string.
  if (command.kind == CommandKind::none || command.kind == CommandKind::paste_malformed) return {};
  const CommandSpec& kind_row = command_spec(command.kind);
  const std::string_view flag = command.flag ? "1" : "0";
  switch (command.kind) {
    case CommandKind::capture_on:
    case CommandKind::capture_off:
      return std::string(kind_row.word);
    case CommandKind::recorder_active:
    case CommandKind::onboarding_active:
      return joined(kind_row.word, '\t', {flag});
    case CommandKind::probe_input_target:
      // The temporary from to_string lives until the end of this full expression, and joined
      // copies it before then.
      return joined(kind_row.word, '\t', {command.id, std::to_string(command.target)});
    case CommandKind::paste:
    case CommandKind::correction_previous_clipboard:
      return joined(kind_row.word, '\t', {command.id, command.text});
    case CommandKind::correction_paste_starting:
      return joined(kind_row.word, '\t', {flag, command.id});
    case CommandKind::track_correction:
    case CommandKind::shortcuts:
      return joined(kind_row.word, '\t', {command.text});
    default:
      // Kinds whose only field is an id end here. A new kind with other fields needs its own case,
      // or they would be left out without notice.
      return joined(kind_row.word, '\t', {command.id});
  }
}

Command parse_command(std::string_view line) {
  for (const CommandSpec& kind_row : kCommands) {
    if (auto rest = rest_of(line, kind_row.word, kind_row.shape)) return read_fields(kind_row.kind, *rest);
  }
  return {};
}

std::string format_event(EventKind kind, std::initializer_list<std::string_view> fields) {
  if (kind == EventKind::none) return {};
  const EventSpec& kind_row = event_spec(kind);
  // Any fields passed for an exact event are ignored. For the other shapes their number is not
  // compared with the row's names.
  if (kind_row.shape == Shape::exact) return std::string(kind_row.word);
  return joined(kind_row.word, separator(kind_row.shape), fields);
}

Event parse_event(std::string_view line) {
  for (const EventSpec& kind_row : kEvents) {
    // "ready", tab, "2" matches the first row and a bare "ready" the legacy one; "ready", tab, "3"
    // matches neither and gives an empty Event.
    if (auto rest = rest_of(line, kind_row.word, kind_row.shape)) return Event{kind_row.kind, *rest};
  }
  return {};
}

std::vector<std::string_view> split_fields(std::string_view text, std::size_t max_fields) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Stops one short of the limit so that the last field takes all remaining text, tabs included:
  // with a limit of 3, a, b, c, d split by tabs become a, b and "c, tab, d". Empty text gives one
  // empty field, and limits of 0 and 1 both give the whole text. The views point into `text`,
  // which must outlive them.
  while (fields.size() + 1 < max_fields) {
    const auto tab = text.find('\t', start);
    if (tab == std::string_view::npos) break;
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

std::string_view paste_status_word(PasteStatus status) {
  const auto index = static_cast<std::size_t>(status);
  // A value without a word gives an empty view, which parse_paste_status refuses in turn.
  return index >= 1 && index <= kPasteStatuses.size() ? kPasteStatuses[index - 1] : std::string_view{};
}

std::optional<PasteStatus> parse_paste_status(std::string_view word) {
  for (std::size_t i = 0; i < kPasteStatuses.size(); ++i) {
    if (kPasteStatuses[i] == word) return static_cast<PasteStatus>(i + 1);
  }
  return std::nullopt;
}

std::optional<InsertResult> parse_insert_result(std::string_view fields) {
  // Asks for three parts although two are right, so that a surplus field shows in the count
  // instead of being folded into the status.
  const auto parts = split_fields(fields, 3);
  if (parts.size() != 2) return std::nullopt;
  const auto request_id = parse_decimal(parts[0]);
  const auto status = parse_paste_status(parts[1]);
  if (!request_id.has_value() || !status.has_value()) return std::nullopt;
  return InsertResult{*request_id, *status};
}

}  // namespace velmora::helper_line
