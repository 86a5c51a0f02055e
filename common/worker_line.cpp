#include "common/worker_line.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/json/record.h"

namespace velmora::json {

using worker_line::EventLine;
using worker_line::Outcome;
using worker_line::PasteChordReport;

// The table lists names without their enumerators, so position alone ties the two together. A new
// enumerator needs its name at the same place, and inserting or sorting names changes what
// existing values are called in the JSON.
template <>
struct Enumeration<worker_line::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::array<std::string_view, 8> names = {"ready", "progress", "clipboard_context", "dispatch",
                                                            "read",  "complete", "timeout",           "diagnostic"};
};

template <>
struct Enumeration<worker_line::Status> {
  static constexpr std::string_view name = "Status";
  // The array's size is written by hand: one name too many does not compile, but one too few
  // compiles and leaves an empty name at the end.
  static constexpr std::array<std::string_view, 15> names = {
      "not_dispatched",           "target_missing",         "target_changed",
      "cancelled_before_publish", "invalid_text_or_window", "clipboard_busy",
      "clipboard_snapshot_unavailable", "clipboard_publish_failed", "cancelled_before_dispatch",
      "changed_before_dispatch",  "dispatched",             "unverified",
      "read",                     "inserted",               "partial_dispatch"};
};

template <>
struct Enumeration<worker_line::Phase> {
  static constexpr std::string_view name = "Phase";
  // "read" and "dispatched" are also names of a Status. Each enum has a table of its own, so equal
  // texts do not clash, but a text alone does not tell which enum it came from.
  static constexpr std::array<std::string_view, 7> names = {"preparing", "target", "snapshot", "published",
                                                            "dispatched", "read",  "restoring"};
};

template <>
struct Enumeration<worker_line::RestoreReason> {
  static constexpr std::string_view name = "RestoreReason";
  // "cancelled_before_dispatch" and "not_dispatched" are status names too. An event line carries
  // both enums, under the keys "status" and "restoreReason", so the key decides which one is
  // meant.
  static constexpr std::array<std::string_view, 10> names = {
      "not_requested",  "restore_failed", "clipboard_changed", "publish_failed",
      "cancelled_before_dispatch", "not_dispatched", "clipboard_read", "target_insertion",
      "foreign_read_new_text_retained", "not_read_new_text_retained"};
};

template <>
struct Enumeration<worker_line::SnapshotReason> {
  static constexpr std::string_view name = "SnapshotReason";
  // "none" is a name of its own because "snapshotReason" is a required key of the event line: a
  // line without a reason to give still has to carry a text.
  static constexpr std::array<std::string_view, 10> names = {
      "none",       "cancelled",          "enumeration_failed",        "bitmap_unavailable",
      "size_limit", "bitmap_copy_failed", "unsupported_handle_format", "global_handle_unavailable",
      "global_lock_failed", "allocation_failed"};
};

template <>
struct Enumeration<worker_line::PasteShortcut> {
  static constexpr std::string_view name = "PasteShortcut";
  static constexpr std::array<std::string_view, 2> names = {"ctrl_v", "ctrl_shift_v"};
};

template <>
struct Enumeration<worker_line::EvidenceKind> {
  // This enum and EvidenceSource have no name function at the end of the file, unlike the tables
  // above.
  static constexpr std::string_view name = "EvidenceKind";
  static constexpr std::array<std::string_view, 3> names = {"none", "preserved_text", "full_value_transition"};
};

template <>
struct Enumeration<worker_line::EvidenceSource> {
  static constexpr std::string_view name = "EvidenceSource";
  static constexpr std::array<std::string_view, 3> names = {"unknown", "text_pattern", "value_pattern"};
};

namespace {

// The outcome's members are members of the line: their pointers are taken
// as the line's.
template <class M, class Base>
constexpr Field<EventLine, M> always(std::string_view key, M Base::*member) {
  // A pointer to an inherited member has the type of the class that declares it, even when it is
  // spelled through EventLine. The field table needs pointers into EventLine, so the cast converts
  // from base to derived; this works only while Base is an unambiguous, non-virtual base of
  // EventLine.
  return required(key, static_cast<M EventLine::*>(member));
}

}  // namespace

// Flattens the line and its bases into one JSON object. The keys made with `always` have to be
// there when a line is read, whereas the input evidence keys may be absent, so a line without
// evidence is still complete.
template <>
struct Record<EventLine> {
  static constexpr std::string_view name = "EventLine";
  // Each key is paired with its member by hand, so renaming a member leaves the JSON as it is,
  // while renaming a key breaks readers of the old one. A member added to the type stays out of
  // the text until it gets an entry here.
  static constexpr auto fields = std::make_tuple(
      always("protocol", &EventLine::protocol), always("event", &EventLine::event),
      always("status", &Outcome::status), always("sent", &Outcome::sent), always("read", &Outcome::read),
      always("restored", &Outcome::restored), always("readerPid", &Outcome::reader_pid),
      always("targetPid", &EventLine::target_pid), always("targetRead", &Outcome::target_read),
      always("targetInserted", &Outcome::target_inserted), always("foreignRead", &Outcome::foreign_read),
      always("firstReadFormat", &Outcome::first_read_format), always("lastReadFormat", &Outcome::last_read_format),
      always("renderCount", &Outcome::render_count), always("lastReaderPid", &Outcome::last_reader_pid),
      always("keyDownSent", &PasteChordReport::key_down_sent), always("keyUpSent", &PasteChordReport::key_up_sent),
      always("expectedKeyEvents", &PasteChordReport::expected_key_events),
      always("pasteShortcut", &PasteChordReport::paste_shortcut),
      always("keyUpCleanupSent", &PasteChordReport::key_up_cleanup_sent),
      always("sendError", &PasteChordReport::send_error),
      always("keyUpCleanupAttempts", &PasteChordReport::key_up_cleanup_attempts),
      always("unreleasedPasteKeys", &PasteChordReport::unreleased_paste_keys),
      always("targetChanged", &Outcome::target_changed), always("restoreReason", &Outcome::restore_reason),
      always("snapshotFormat", &Outcome::snapshot_format), always("snapshotReason", &Outcome::snapshot_reason),
      always("snapshotError", &Outcome::snapshot_error), always("snapshotSkipped", &Outcome::snapshot_skipped),
      always("snapshotBytes", &Outcome::snapshot_bytes), always("snapshotFormats", &Outcome::snapshot_formats),
      always("snapshotMs", &Outcome::snapshot_ms), always("restoreMs", &Outcome::restore_ms),
      always("cancelled", &Outcome::cancelled), always("phase", &Outcome::phase),
      always("elapsedMs", &EventLine::elapsed_ms),
      absent_omitted("inputEvidence", &EventLine::input_evidence),
      absent_omitted("inputEvidencePrepared", &EventLine::input_evidence_prepared),
      absent_omitted("inputBeforeSource", &EventLine::input_before_source),
      absent_omitted("inputBeforeWriteState", &EventLine::input_before_write_state),
      absent_omitted("inputBeforeUnits", &EventLine::input_before_units),
      absent_omitted("inputBeforeCaret", &EventLine::input_before_caret),
      absent_omitted("inputBeforeSelection", &EventLine::input_before_selection),
      absent_omitted("inputBeforeCoordinatesKnown", &EventLine::input_before_coordinates_known),
      absent_omitted("inputBeforeConfirmed", &EventLine::input_before_confirmed),
      absent_omitted("inputAfterSource", &EventLine::input_after_source),
      absent_omitted("inputAfterWriteState", &EventLine::input_after_write_state),
      absent_omitted("inputAfterUnits", &EventLine::input_after_units),
      absent_omitted("inputAfterCaret", &EventLine::input_after_caret),
      absent_omitted("inputAfterSelection", &EventLine::input_after_selection),
      absent_omitted("inputAfterCoordinatesKnown", &EventLine::input_after_coordinates_known),
      absent_omitted("inputAfterConfirmed", &EventLine::input_after_confirmed),
      absent_omitted("inputAfterSamples", &EventLine::input_after_samples));
};

// A lenient member takes any value: one of another kind is skipped whole.
template <class U>
struct Codec<worker_line::Lenient<U>> {
  static bool read(TokenReader& reader, worker_line::Lenient<U>& field) {
    // Set before the kind is known, so that a key with an unusable value can be told from a
    // missing key: `present` is true and `value` stays empty.
    field.present = true;
    // Peeking leaves the token in place, for the codec or for skip_value to consume. For an
    // integer member, 4 is stored, while "4" in quotes, null or -4 is skipped and reading goes on.
    const TokenKind kind = reader.peek().kind;
    if constexpr (std::is_same_v<U, std::string>) {
      if (kind == TokenKind::string) return Codec<U>::read(reader, field.value.emplace());
    } else if constexpr (std::is_same_v<U, bool>) {
      if (kind == TokenKind::boolean) return Codec<U>::read(reader, field.value.emplace());
    } else {
      // Stops the build for a fourth member type, which would otherwise fall into the integer
      // branch.
      static_assert(std::is_same_v<U, std::uint64_t>);
      if (kind == TokenKind::unsigned_integer) return Codec<U>::read(reader, field.value.emplace());
    }
    // Takes a nested object or array as a whole, so that the reader stands behind the value as it
    // would after a normal read. Broken JSON inside it still fails the line.
    reader.skip_value();
    return !reader.failed();
  }
};

template <>
struct Record<worker_line::ReceivedLine> {
  using L = worker_line::ReceivedLine;
  static constexpr std::string_view name = "ReceivedLine";
  // A repeated key is no error here: with "sent" given as 1 and then as 2, the 2 stays.
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  // No key is required, so even an empty object gives a line. The caller has to check for itself
  // that the members it relies on were there.
  static constexpr auto fields = std::make_tuple(
      defaulted("protocol", &L::protocol), defaulted("event", &L::event), defaulted("status", &L::status),
      defaulted("sent", &L::sent), defaulted("expectedKeyEvents", &L::expected_key_events),
      defaulted("pasteShortcut", &L::paste_shortcut), defaulted("unreleasedPasteKeys", &L::unreleased_paste_keys),
      defaulted("read", &L::read), defaulted("foreignRead", &L::foreign_read),
      defaulted("targetRead", &L::target_read), defaulted("targetInserted", &L::target_inserted),
      defaulted("restoreReason", &L::restore_reason), defaulted("textUtf16Hex", &L::text_utf16_hex));
};

template <>
struct Record<worker_line::StandInLine> {
  using L = worker_line::StandInLine;
  static constexpr std::string_view name = "StandInLine";
  // "sent" is the one key that may have no value; absent_null is used for it rather than the
  // absent_omitted of the event line, so the two kinds of absence must not be exchanged.
  static constexpr auto fields = std::make_tuple(required("protocol", &L::protocol), required("event", &L::event),
                                                 required("status", &L::status), absent_null("sent", &L::sent));
};

template <>
struct Record<worker_line::TimeoutLine> {
  using L = worker_line::TimeoutLine;
  static constexpr std::string_view name = "TimeoutLine";
  // The keys stand in alphabetical order here, unlike in the other tables. A timeout line has to
  // say whether the cancel was signalled, while the three facts about the key events may be
  // unknown.
  static constexpr auto fields = std::make_tuple(
      required("cancelSignalled", &L::cancel_signalled), required("event", &L::event),
      absent_null("expectedKeyEvents", &L::expected_key_events), absent_null("pasteShortcut", &L::paste_shortcut),
      required("protocol", &L::protocol), absent_null("sent", &L::sent), required("status", &L::status));
};

template <>
struct Record<worker_line::DiagnosticLine> {
  using L = worker_line::DiagnosticLine;
  static constexpr std::string_view name = "DiagnosticLine";
  // The smallest of the lines: it has a restore reason where the others have a status.
  static constexpr auto fields = std::make_tuple(required("protocol", &L::protocol), required("event", &L::event),
                                                 required("restoreReason", &L::restore_reason));
};

}  // namespace velmora::json

namespace velmora::worker_line {

// Only the object form: a record's array form is no worker line. Static, so
// that the record layer finds it beside the type and no other unit does.
static bool read_value(json::TokenReader& reader, ReceivedLine& line) {
  // The peek leaves the opening brace for read_record. On any other kind the token is taken with
  // next, so that the error can refer to it.
  if (reader.peek().kind != json::TokenKind::begin_object) return reader.fail_invalid_type(reader.next(), "an object");
  return json::read_record(reader, line);
}

// ReceivedLine is left out of this list because its read_value is written by hand above.
VELMORA_JSON_ENUMERATION(Status)
VELMORA_JSON_ENUMERATION(Phase)
VELMORA_JSON_ENUMERATION(RestoreReason)
VELMORA_JSON_ENUMERATION(SnapshotReason)
VELMORA_JSON_ENUMERATION(PasteShortcut)
VELMORA_JSON_ENUMERATION(EvidenceKind)
VELMORA_JSON_ENUMERATION(EvidenceSource)
VELMORA_JSON_RECORD(EventLine)
VELMORA_JSON_RECORD(StandInLine)
VELMORA_JSON_RECORD(TimeoutLine)
VELMORA_JSON_RECORD(DiagnosticLine)

std::string_view event_name(Event event) { return json::enumeration_name(event); }
// The name functions read the same tables as the JSON code, so a name shown elsewhere matches the
// text in the line.
std::string_view status_name(Status status) { return json::enumeration_name(status); }
std::string_view phase_name(Phase phase) { return json::enumeration_name(phase); }
std::string_view restore_reason_name(RestoreReason reason) { return json::enumeration_name(reason); }
std::string_view snapshot_reason_name(SnapshotReason reason) { return json::enumeration_name(reason); }
std::string_view paste_shortcut_name(PasteShortcut shortcut) { return json::enumeration_name(shortcut); }

// The line feed ends the event line for a reader that splits its input by lines. JSON escapes line
// feeds inside strings, so a message cannot break the line in two.
std::string write_event_line(const EventLine& line) { return json::to_text(line) + "\n"; }

// Passes the error on, so the caller can tell what was wrong, unlike read_received_line.
Result<EventLine> read_event_line(std::string_view text) { return json::from_text<EventLine>(text); }

std::optional<ReceivedLine> read_received_line(std::string_view text) {
  // Read as a parsed JSON value would be: a leading byte-order mark is
  // skipped and nesting has no limit of its own (a line is at most as deep
  // as it is long).
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  // Removes one mark at most; a second one would be left for the parser.
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  // Each level of nesting costs at least its opening bracket, so depth cannot exceed the text's
  // size. The larger of the two limits is taken, so a short line keeps the usual limit and a long
  // one gets its own length.
  auto line = json::from_text<ReceivedLine>(text, nullptr, std::max(text.size(), json::max_nesting_depth));
  // The reason is dropped here: callers learn only that the text is no worker line.
  if (!line.has_value()) return std::nullopt;
  // Moving the Result selects the overload of value() that gives up its content, so the line's
  // strings are moved out and not copied.
  return std::move(line).value();
}

// These three overloads add no line feed, unlike write_event_line, so a caller that needs one has
// to append it.
std::string write_stand_in_line(const StandInLine& line) { return json::to_text(line); }
std::string write_stand_in_line(const TimeoutLine& line) { return json::to_text(line); }
std::string write_stand_in_line(const DiagnosticLine& line) { return json::to_text(line); }

}  // namespace velmora::worker_line
