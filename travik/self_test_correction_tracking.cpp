// The correction-tracking self-test: the production text engine, request
// parsing, report JSON, verified arming and the latest-request slot, driven
// from literal field readings at explicit millisecond times. No window,
// clipboard, snapshot worker or line output takes part, so a failure names a
// fault of the logic itself. The first failed check ends the run with its
// word; the words are fixed texts that carry nothing of the run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utf16.h"
#include "travik/correction_engine.h"
#include "travik/correction_observation.h"
#include "travik/correction_reports.h"
#include "travik/correction_request.h"
#include "travik/edit_comparison.h"
#include "travik/latest_request_slot.h"
#include "travik/self_test_support.h"
#include "travik/self_tests.h"
#include "travik/verified_arming.h"

namespace travik {

// Tells whether the field now shows the old clipboard text exactly where the selection was, with
// everything around it unchanged. For "a selected b" with start 2 and length 8, the old text "old"
// must give "a old b".
bool shows_old_clipboard_over_selection(std::u16string_view before, std::int32_t selection_start,
                                        std::int32_t selection_length, std::u16string_view after,
                                        std::u16string_view old_clipboard, std::u16string_view new_text) {
  // When the old and new texts are equal, the field cannot show which of them was pasted, and an
  // unchanged field shows no paste at all; both count as no match.
  if (old_clipboard.empty() || old_clipboard == new_text || after == before) return false;
  if (selection_start < 0 || selection_length < 0) return false;
  const auto s = static_cast<std::size_t>(selection_start);
  const auto k = static_cast<std::size_t>(selection_length);
  // Comparing k with the room left after s avoids an overflowing s + k, and guarantees that the
  // subtraction in the next check cannot wrap.
  if (s > before.size() || k > before.size() - s) return false;
  // In the example, 7 = 3 + 12 - 8. This equality also keeps the substr positions below inside the
  // text, where substr would otherwise throw.
  if (after.size() != old_clipboard.size() + before.size() - k) return false;
  return after.substr(0, s) == before.substr(0, s) && after.substr(s, old_clipboard.size()) == old_clipboard &&
         after.substr(s + old_clipboard.size()) == before.substr(s + k);
}

// Chooses which part of a field to read so that the insertion and the text around it fit. For
// position 4500 and length 1400 this gives start 4244, length 6008 and offset 256.
SnapshotWindow compute_snapshot_window(std::int32_t fallback_start, std::int32_t insertion_position,
                                       std::int32_t inserted_length) {
  SnapshotWindow window;
  const std::uint64_t reach = static_cast<std::uint64_t>(std::max<std::int32_t>(inserted_length, 1)) + 4608;
  window.length = std::max<std::uint64_t>(1000, reach);
  if (insertion_position >= 0) {
    // Keeps up to 256 units before the insertion as an anchor. Near the beginning fewer exist:
    // position 100 gives start 0 and offset 100, so start plus offset is still the insertion
    // position.
    window.start = std::max<std::int32_t>(0, insertion_position - 256);
    window.insertion_offset = insertion_position - window.start;
  } else {
    // Without a known position the window begins at the fallback, raised to 0 if negative, and the
    // offset -1 tells the reader that the insertion must be searched for.
    window.start = std::max<std::int32_t>(0, fallback_start);
    window.insertion_offset = -1;
  }
  return window;
}

// Evaluates a last reading and at once takes out the edit waiting in the tracker, as happens when
// tracking ends. An invalid reading is returned as it is and takes nothing out.
EditEvaluation evaluate_terminal_edit(EditTracker& tracker, std::u16string_view current, std::uint64_t now) {
  EditEvaluation evaluation = evaluate_edit(tracker, current, now);
  if (!evaluation.valid) return evaluation;
  return take_pending_edit(tracker);
}

namespace {

using self_test::check;

std::u16string repeat(std::size_t count, char16_t unit) { return std::u16string(count, unit); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Arms a tracker where the case has no use for found_anywhere. The caret is given as the position
// just after the inserted text: 11 for "hello" in "beforehelloafter".
bool arm(EditTracker& tracker, std::u16string_view field, std::u16string_view inserted, std::int64_t caret,
         std::int64_t selection_length, std::uint64_t now) {
  bool found_anywhere = false;
  return arm_edit_tracker(tracker, field, inserted, caret, selection_length, now, found_anywhere);
}

// Describes a field that was read whole, since the length given is that of the text itself. The
// parameter is a view, so the string behind it has to live through the call that uses the reading.
FieldReading reading(std::u16string_view text) { return FieldReading{text, static_cast<std::int64_t>(text.size())}; }

bool accepts_request(std::string_view json, CorrectionTrackingRequest& request) {
  return parse_correction_request(json, request);
}

std::string built_json(std::string_view generation_id, std::string_view original, std::u16string_view edited) {
  return build_correction_json(CorrectionIdentity{generation_id, "POLISH", original}, edited, 1);
}

// A missing key gives nullopt, which equals no string, so comparing the result with an expected
// text fails for a missing field as well.
std::optional<std::string> json_field(std::string_view json, std::string_view key) {
  std::string value;
  if (!extract_json_string_field(json, key, value)) return std::nullopt;
  return value;
}

// ---- Pipeline: contamination, the request slot, clipboard context ----

void previous_clipboard_contamination() {
  const char* word = "flow-complete-observed-content-recovery";
  // The one positive case: the field holds exactly the previous clipboard text, and that text
  // differs from the inserted one.
  check(matches_previous_clipboard(true, u"old", u"new", u"old"), word);
  const std::u16string long_text = repeat(15001, u'x');
  struct Case {
    std::u16string_view previous, inserted, observed;
  };
  // None of these may match: the new text arrived, the old text is only part of the field, the
  // previous clipboard was empty, old and new are equal, or the previous text has 15,001 units
  // although the field repeats it exactly.
  for (const Case& c : {Case{u"old", u"new", u"new"}, Case{u"old", u"new", u"draft old"}, Case{u"", u"new", u""},
                        Case{u"old", u"old", u"old"}, Case{long_text, u"new", long_text}}) {
    check(!matches_previous_clipboard(true, c.previous, c.inserted, c.observed), word);
  }
}

// A submit returns true when the caller has to start a worker and false while one is busy. Request
// 3 replaces 2, and the take that finds nothing marks the worker as finished, so that request 4
// returns true again.
void latest_request_slot_steps() {
  const char* word = "busy-worker-must-retain-latest-request";
  LatestRequestSlot<std::int32_t> slot;
  check(submit_latest_request(slot, 1), word);
  check(take_latest_request(slot) == 1, word);
  check(!submit_latest_request(slot, 2), word);
  check(!submit_latest_request(slot, 3), word);
  check(take_latest_request(slot) == 3, word);
  check(!take_latest_request(slot).has_value(), word);
  check(submit_latest_request(slot, 4), word);
  check(take_latest_request(slot) == 4, word);
  check(!take_latest_request(slot).has_value(), word);
}

// One worker, held inside its first request while 999 more arrive: it must
// see only the newest after the release.
void blocked_provider() {
  const char* word = "blocked-provider-must-use-one-worker-and-process-latest-after-release";
  struct Context {
    LatestRequestSlot<std::int32_t> slot;
    // Written by the worker alone and read after the join, so it needs no lock.
    std::vector<std::uint32_t> processed;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
  } context;

  // Used on the normal path and on the failure path alike, since a join would hang while the
  // worker still waits for release. Setting the flag under the mutex keeps the wake-up from being
  // missed.
  auto release_worker = [&context] {
    {
      std::lock_guard<std::mutex> lock(context.mutex);
      context.release = true;
    }
    context.changed.notify_all();
  };

  // Submitted before the thread exists, so the worker's first take is sure to find request 1.
  submit_latest_request(context.slot, 1);
  std::thread worker;
  try {
    worker = std::thread([&context] {
      while (std::optional<std::int32_t> value = take_latest_request(context.slot)) {
        context.processed.push_back(static_cast<std::uint32_t>(*value));
        // The first request alone blocks; later ones are just recorded, and the loop ends when the
        // slot is empty.
        if (*value != 1) continue;
        std::unique_lock<std::mutex> lock(context.mutex);
        context.started = true;
        context.changed.notify_all();
        context.changed.wait(lock, [&context] { return context.release; });
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error(word);
  }

  bool second_worker_asked = false;
  try {
    {
      std::unique_lock<std::mutex> lock(context.mutex);
      // Submitting has to wait until request 1 has been taken. Otherwise request 2 could replace
      // it in the slot and the worker would never see 1.
      context.changed.wait(lock, [&context] { return context.started; });
    }
    for (std::int32_t value = 2; value <= 1000; ++value) {
      if (submit_latest_request(context.slot, value)) second_worker_asked = true;
    }
  } catch (...) {
    // The worker must be released and joined before the exception leaves, because destroying a
    // joinable std::thread terminates the program.
    release_worker();
    worker.join();
    throw std::runtime_error(word);
  }
  release_worker();
  worker.join();
  // No submit may have asked for a second worker, and of the requests 2 to 1000 the last one alone
  // may have been processed.
  check(!second_worker_asked && context.processed == std::vector<std::uint32_t>{1, 1000}, word);
}

void old_clipboard_over_selection() {
  const char* word = "old-clipboard-requires-exact-new-selection-replacement";
  struct Case {
    std::u16string_view before;
    std::int32_t start, length;
    std::u16string_view after, new_text;
    bool expected;
  };
  // The old clipboard is "old" in every row. The first two are a plain insertion and a replaced
  // selection. The others fail in turn because the field did not change, the new text arrived, old
  // equals new, the text landed at the wrong end, the position is unknown, or extra text follows.
  const Case cases[] = {
      {u"a b", 2, 0, u"a oldb", u"new", true},      {u"a selected b", 2, 8, u"a old b", u"new", true},
      {u"old", 0, 0, u"old", u"new", false},        {u"", 0, 0, u"new", u"new", false},
      {u"", 0, 0, u"old", u"old", false},           {u"prefix", 6, 0, u"oldprefix", u"new", false},
      {u"", -1, 0, u"old", u"new", false},          {u"", 0, 0, u"old extra", u"new", false},
  };
  for (const Case& c : cases) {
    check(shows_old_clipboard_over_selection(c.before, c.start, c.length, c.after, u"old", c.new_text) == c.expected,
          word);
  }
}

// The hex form carries its terminating zero. The text has six units, as the emoji takes two, so a
// count of 7 makes the round trip and the decoder drops the zero again.
void clipboard_context_hex() {
  const char* word = "private-clipboard-context-must-be-bounded-and-lossless";
  const std::u16string text = u"\u4E2D\u6587\U0001F600\r\n";
  // c_str() holds the terminating zero at index 6: a count of 7 reaches it.
  check(utf16_from_hex(velmora::text::utf16_to_hex(text.c_str(), 7)) == text, word);
  check(utf16_from_hex("0000").empty() && utf16_from_hex("xyz").empty(), word);
  // A count of 6 stops at the line feed instead of the zero, and the encoder answers with an empty
  // string.
  check(velmora::text::utf16_to_hex(text.c_str(), 6).empty(), word);
  // With its zero this makes 20,002 units, which is over the encoder's bound and must also give an
  // empty string, not a shortened text.
  const std::u16string too_long = repeat(20001, u'x');
  check(velmora::text::utf16_to_hex(too_long.c_str(), 20002).empty(), word);
}

void delivery_request() {
  // A DELIVERY request is accepted although its server original text is empty.
  CorrectionTrackingRequest request;
  check(accepts_request(
            R"({"generationId":"translation","operationType":"DELIVERY","serverOriginalText":"","insertedText":"translated"})",
            request),
        "delivery-observer-does-not-require-dictionary-binding");
}

// ---- Arming from the readings around a paste ----

void broker_arming() {
  {
    EditTracker tracker;
    EditEvaluation evaluation;
    // Starts as true so that the check proves the call cleared it: the pasted text is plainly
    // visible in the second reading, so no prediction was needed.
    bool used_prediction = true;
    const bool armed = arm_edit_tracker_from_transition(tracker, reading(u"before  after"), 7, 0,
                                                        reading(u"before generated after"), 16, 0, u"generated", 0,
                                                        evaluation, used_prediction);
    check(armed && !used_prediction, "broker-verified-transition-must-confirm");
  }
  {
    EditTracker tracker;
    EditEvaluation evaluation;
    // Here no reading from before the paste takes part; the tracker arms from the later field
    // alone, with the caret at 16 right after "generated" (7 + 9). A correction made afterwards
    // must still be found.
    check(arm_edit_tracker_after_paste(tracker, u"before generated after", 16, 0, u"generated", 0, evaluation),
          "broker-late-pre-must-preserve-learning");
    evaluate_edit(tracker, u"before corrected after", 100);
    const char* word = "broker-late-pre-must-learn-correction";
    check(!evaluate_edit(tracker, u"before corrected after", 900).emit, word);
    check(take_pending_edit(tracker).emit, word);
  }
  {
    EditTracker tracker;
    EditEvaluation evaluation;
    // "unrelated" has nine letters like "generated", so the caret position fits just as well. The
    // text itself has to match before a tracker is armed.
    check(!arm_edit_tracker_after_paste(tracker, u"before unrelated after", 16, 0, u"generated", 0, evaluation),
          "broker-missing-insertion-must-not-arm");
  }
}

// A provider that finishes after a cancel moved the generation on must not
// report for the old one.
void slow_provider_cancel() {
  const char* word = "slow-provider-cancel-suppresses-old-generation-emission";
  struct Context {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    // Stands for the current generation; the provider thread below works for number 7.
    std::atomic<std::int64_t> generation{7};
    std::atomic<bool> emitted{false};
  } context;

  std::thread provider;
  try {
    provider = std::thread([&context] {
      {
        std::unique_lock<std::mutex> lock(context.mutex);
        context.started = true;
        context.changed.notify_all();
        context.changed.wait(lock, [&context] { return context.release; });
      }
      // The number is compared after the slow part and not before it, so a change made meanwhile
      // is noticed.
      if (context.generation.load() == 7) context.emitted.store(true);
    });
  } catch (const std::system_error&) {
    throw std::runtime_error(word);
  }
  {
    std::unique_lock<std::mutex> lock(context.mutex);
    // Makes sure the provider is in the middle of its work when the cancel comes; without the
    // wait, the cancel could come before it began.
    context.changed.wait(lock, [&context] { return context.started; });
    // The number changes under the same lock as the release flag. The provider can go on only
    // after the lock is given up, so it is certain to read 8.
    context.generation.exchange(8);
    context.release = true;
  }
  context.changed.notify_all();
  provider.join();
  check(!context.emitted.load(), word);
}

// ---- Normalization, locating, suffix boundaries, raw text ----

const std::u16string kNormalizationFixture = u"\u67E5\r\n\u200B\u200C\u200D\u200E\u200F\uFEFF\u770B\u4E00\u4E0B";

void normalization_and_locating() {
  // Line breaks, zero-width characters, direction marks and the byte order mark are removed; the
  // four visible characters remain in order.
  check(normalize_text(kNormalizationFixture).text == u"\u67E5\u770B\u4E00\u4E0B", "normalization");
  const std::u16string field = u"prefix" + kNormalizationFixture + u"suffix";
  TextRange range;
  bool found_anywhere = false;
  // The caret and selection are passed as unknown (-1), so the text is found by searching its
  // normalized form. The range must still cover the raw text: start 6 and all 12 units, not the
  // four that were searched for.
  const bool located = locate_inserted_text(field, u"\u67E5\u770B\u4E00\u4E0B", -1, -1, range, found_anywhere);
  check(located && range.start + range.length <= field.size() &&
            std::u16string_view(field).substr(range.start, range.length) == kNormalizationFixture,
        "normalized-insertion-range");
}

// The suffix "END" occurs more than once after the edit, so the end of the edited text has to be
// picked among several places. Removed or added line breaks change the raw length and must not
// lead to the wrong one.
void repeated_suffix() {
  const std::u16string m = u"abcde" + repeat(8, u'\n') + u"fghij";
  EditTracker tracker;
  check(arm(tracker, u"P" + m + u"END", m, 19, 0, 0), "repeated-suffix-init");
  // The eight line breaks are gone and the last letter changed. Ending at the first "END" gives 11
  // units, ending at the second gives 16, which is nearer to the raw 18 that were inserted; the
  // first one is right.
  const std::u16string current = u"P\u200B" u"abcdefghikENDxxEND";
  evaluate_edit(tracker, current, 100);
  const EditEvaluation result = evaluate_terminal_edit(tracker, current, 900);
  check(result.emit && result.edited_text == u"\u200B" u"abcdefghik", "repeated-suffix-after-newline-removal");

  // Now the inserted text contains "END" itself and gains eight line breaks. In the result "END"
  // begins at 13, 21 and 26 units after the prefix. The inserted text had 13 units, yet 21 is
  // right. The second prefix adds an invisible character that the armed field did not have.
  for (const std::u16string& prefix : {std::u16string(u"P"), std::u16string(u"P\u200BRE")}) {
    const std::u16string normal_prefix = normalize_text(prefix).text;
    const std::u16string inserted = u"abcdeENDfghij";
    const std::u16string edited = u"abcde" + repeat(8, u'\n') + u"ENDfghik";
    const std::u16string current_text = prefix + edited + u"ENDxxEND";
    {
      EditTracker fresh;
      check(arm(fresh, normal_prefix + inserted + u"END", inserted,
                static_cast<std::int64_t>(normal_prefix.size()) + 13, 0, 0),
            "repeated-suffix-newlines-added-init");
      evaluate_edit(fresh, current_text, 100);
      const EditEvaluation terminal = evaluate_terminal_edit(fresh, current_text, 900);
      check(terminal.emit && terminal.edited_text == edited, "repeated-suffix-newlines-added");
    }
    {
      EditTracker fresh;
      EditEvaluation evaluation;
      const std::u16string before = normal_prefix + u"OLDEND";
      // The same edit when the pasted text was never seen unedited: the field before the paste had
      // "OLD" selected, and the first reading afterwards already holds the change.
      const bool armed = arm_edit_tracker_predicted(fresh, reading(before),
                                                    static_cast<std::int64_t>(normal_prefix.size()), 3,
                                                    reading(current_text), inserted, 100, evaluation);
      const char* word = "predicted-repeated-suffix-newlines-added";
      check(armed, word);
      check(evaluate_terminal_edit(fresh, current_text, 900).edited_text == edited, word);
    }
  }
}

// The suffix here is a line break, which normalization removes, so it cannot be compared like
// visible text. Two line breaks in the new field leave the end open, and the reading must be
// refused rather than cut at a guess.
void invisible_suffix() {
  EditTracker tracker;
  check(arm(tracker, u"Pabcdefghij\n", u"abcdefghij", 11, 0, 0), "invisible-suffix-init");
  const EditEvaluation ambiguous = evaluate_edit(tracker, u"Pabcdefghik\nmore\n", 100);
  check(!ambiguous.valid && !ambiguous.emit, "ambiguous-invisible-suffix-must-not-truncate");

  const char* word = "invisible-suffix-unique-boundary";
  // For each separator, two occurrences must give nothing and a single one must give the edited
  // text.
  for (const std::u16string& separator : {std::u16string(u"\n"), std::u16string(u"\r\n"), std::u16string(u"\u200B")}) {
    check(!extract_edited_text(u"Pabcdefghik" + separator + u"more" + separator, u"P", separator, 10, -1), word);
    check(extract_edited_text(u"Pabcdefghik" + separator, u"P", separator, 10, -1) == u"abcdefghik", word);
  }
}

const std::u16string kRawEdit = u"\r\nchanged\tterm\u200B\n\U0001F469\u200D\U0001F4BB\u200C\u200E\u200F\uFEFF\r\n";
// This has 20 units, 15 up to and including the line feed and 5 for the joined emoji, hence the
// carets 20 and 26 used below.
const std::u16string kRawGenerated = u"generated text\n\U0001F469\u200D\U0001F4BB";
const std::u16string kRawDelivered = u"\r\ngenerated\tterm\u200B\n\U0001F469\u200D\U0001F4BB\r\n";

void raw_text_preservation() {
  const char* word = "raw-edit-preservation";
  struct Case {
    std::u16string current, prefix, suffix;
  };
  // The last row puts invisible characters inside both anchors and more text behind the suffix.
  // The anchors must still be recognised and the edit returned unit for unit.
  const Case cases[] = {
      {u"prefix\r\n" + kRawEdit + u"\nsuffix", u"prefix\r\n", u"\nsuffix"},
      {kRawEdit, u"", u""},
      {u"pre\u200B" u"fix\r\n" + kRawEdit + u"\nsuf\u200B" u"fix trailing", u"prefix\r\n", u"\nsuffix"},
  };
  for (const Case& c : cases) {
    check(extract_edited_text(c.current, c.prefix, c.suffix, kRawEdit.size(), -1) == kRawEdit, word);
  }

  const std::u16string delivered_field = u"prefix" + kRawDelivered + u"suffix";
  {
    EditTracker tracker;
    check(arm(tracker, u"prefix" + kRawGenerated + u"suffix", kRawGenerated, 26, 0, 0), "raw-core-initialize");
    check(!evaluate_edit(tracker, delivered_field, 100).emit, "raw-core-initialize");
    const EditEvaluation terminal = evaluate_terminal_edit(tracker, delivered_field, 900);
    // Matching ignores line breaks and invisible characters, but the text reported must still hold
    // all of them as the field shows them.
    check(terminal.emit && terminal.edited_text == kRawDelivered, "raw-core-payload");
  }
  {
    EditTracker tracker;
    const char* formatting = "formatting-only-stays-semantic-noop";
    // A line feed turned into a carriage return and line feed normalizes to the same text, so
    // nothing may be reported, even at 15,100 ms, more than 15 seconds after arming.
    check(arm(tracker, kRawGenerated, kRawGenerated, 20, 0, 0), formatting);
    const std::u16string reformatted = u"generated text\r\n\U0001F469\u200D\U0001F4BB";
    check(!evaluate_edit(tracker, reformatted, 100).emit, formatting);
    check(!evaluate_edit(tracker, reformatted, 15100).emit, formatting);
  }
  {
    EditTracker tracker;
    EditEvaluation evaluation;
    const char* predicted = "raw-predicted-payload";
    check(arm_edit_tracker_predicted(tracker, reading(u"prefixOLDsuffix"), 6, 3, reading(delivered_field),
                                     kRawGenerated, 100, evaluation),
          predicted);
    check(evaluate_terminal_edit(tracker, delivered_field, 900).edited_text == kRawDelivered, predicted);
  }
  {
    const char* word_json = "raw-payload-json-roundtrip";
    std::string original = "server\r\noriginal\ttext";
    std::u16string edited = kRawDelivered;
    // Adds all 32 control characters, zero included, to both texts, so each one has to be escaped
    // on writing and restored on reading.
    for (int c = 0; c < 0x20; ++c) {
      original.push_back(static_cast<char>(c));
      edited.push_back(static_cast<char16_t>(c));
    }
    const std::string json = built_json("raw-edit", original, edited);
    check(json_field(json, "originalText") == original, word_json);
    check(json_field(json, "editedText") == correction_to_utf8(edited), word_json);
  }
}

void locating_and_windows() {
  {
    TextRange range;
    bool found_anywhere = false;
    // The text occurs at 0 and at 3. The caret at 5 stands right after the second copy, which
    // decides for 3.
    check(locate_inserted_text(u"\u672F\u8BED \u672F\u8BED", u"\u672F\u8BED", 5, 0, range, found_anywhere) &&
              range.start == 3,
          "selection-disambiguates-duplicate");
  }
  const SnapshotWindow window = compute_snapshot_window(4000, 4500, 1400);
  check(window.start == 4244 && window.length == 6008 && window.insertion_offset == 256,
        "dynamic-window-covers-long-insertion");
  const char* proof = "pre-post-transition-proof";
  check(prove_insertion_transition(reading(u"prefix old suffix"), 7, 3, reading(u"prefix generated suffix"),
                                   u"generated"),
        proof);
  // The field held "generated" before the paste as well and the selection is unknown, so finding
  // the word afterwards proves nothing.
  check(!prove_insertion_transition(reading(u"existing generated unchanged"), -1, -1,
                                    reading(u"existing generated but unrelated change"), u"generated"),
        proof);
  // Text may follow the suffix: a window cut from a longer field can end anywhere, so the suffix
  // is not required to close it.
  check(extract_edited_text(u"prefix longer edit suffix trailing-window-data", u"prefix ", u" suffix", 0, -1) ==
            u"longer edit",
        "suffix-anchor-does-not-require-window-end");
}

void request_fields() {
  CorrectionTrackingRequest split;
  // The escaped line break has to arrive decoded, and the server's text and the inserted text have
  // to stay in separate fields.
  check(accepts_request(
            R"({"generationId":"generation","operationType":"POLISH","serverOriginalText":"wrapped\nserver","insertedText":"inserted"})",
            split) &&
            split.server_original_text == "wrapped\nserver" && split.inserted_text == "inserted",
        "split-request-fields");
  CorrectionTrackingRequest legacy;
  // A request with a single originalText is refused, as it does not say which of the two texts it
  // means.
  check(!accepts_request(R"({"generationId":"generation","operationType":"POLISH","originalText":"legacy"})", legacy),
        "legacy-request-must-not-collapse-split-fields");
  const std::string json = build_correction_json(
      CorrectionIdentity{split.generation_id, split.operation_type, split.server_original_text}, u"edited", 1);
  // The report must carry the server's text as the original, with its line break escaped again,
  // and not the text that was inserted.
  check(contains(json, R"("originalText":"wrapped\nserver")") && !contains(json, R"("originalText":"inserted")"),
        "server-original-payload");
}

// ---- Edit evaluation: pauses, reverts, deadlines ----

const std::u16string kPasted = u"prefix generated text suffix";
const std::u16string kEdited = u"prefix generated term suffix";
constexpr std::u16string_view kInserted = u"generated text";

// Arms at time 0 with the caret after the inserted text, 7 + 14 = 21. The caller's word is used if
// this step fails, which tells a broken setup from a broken case.
EditTracker armed_tracker(const char* word) {
  EditTracker tracker;
  check(arm(tracker, kPasted, kInserted, 21, 0, 0), word);
  return tracker;
}

// Each case gives the tracker field texts at fixed times. Evaluating a reading must not emit,
// however long the user pauses; an edit leaves the tracker through take_pending_edit.
void timed_edits() {
  {
    const char* word = "post-paste-only-focused-acquisition";
    EditTracker tracker;
    EditEvaluation evaluation;
    check(arm_edit_tracker_after_paste(tracker, kPasted, 21, 0, kInserted, 0, evaluation) && evaluation.valid, word);
    check(!evaluate_edit(tracker, kEdited, 100).emit && !evaluate_edit(tracker, kEdited, 900).emit, word);
    check(take_pending_edit(tracker).emit, word);
  }
  {
    EditTracker tracker = armed_tracker("stable-initialize");
    const char* word = "pause-does-not-submit-terminal-flush-once";
    // These times cover the first sight of the edit, then 799 ms and 800 ms of rest; none of them
    // may emit.
    for (std::uint64_t now : {100, 899, 900}) check(!evaluate_edit(tracker, kEdited, now).emit, word);
    check(take_pending_edit(tracker).emit, word);
    // Taking an edit uses it up, so one correction is not reported twice.
    check(!take_pending_edit(tracker).emit, word);
  }
  {
    const char* word = "pending-edit-reverted-to-baseline";
    EditTracker tracker = armed_tracker(word);
    check(!evaluate_edit(tracker, kEdited, 100).emit && !evaluate_edit(tracker, kEdited, 900).emit &&
              !evaluate_edit(tracker, kPasted, 1000).emit && !evaluate_edit(tracker, kPasted, 1800).emit,
          word);
    // Going back to the pasted text must drop the waiting edit, even though that edit had stood
    // unchanged for 800 ms.
    check(!take_pending_edit(tracker).emit, word);
  }
  {
    const char* word = "unstable-edit-reverted-to-baseline-is-ignored";
    EditTracker tracker = armed_tracker(word);
    check(!evaluate_edit(tracker, kEdited, 100).emit && !evaluate_edit(tracker, kPasted, 200).emit &&
              !evaluate_edit(tracker, kPasted, 1000).emit,
          word);
  }
  {
    EditTracker tracker = armed_tracker("deadline-initialize");
    const char* word = "activity-extends-15-second-terminal-deadline";
    evaluate_edit(tracker, kEdited, 100);
    // Activity at 14,000 moves the end to 29,000. It is not reached at 28,999 and is reached at
    // 29,000 exactly, and the waiting edit can still be taken afterwards.
    extend_tracker_deadline(tracker, 14000);
    check(!evaluate_edit(tracker, kEdited, 15100).deadline_reached, word);
    check(!evaluate_edit(tracker, kEdited, 28999).deadline_reached, word);
    check(evaluate_edit(tracker, kEdited, 29000).deadline_reached, word);
    check(take_pending_edit(tracker).emit, word);
  }
  {
    EditTracker tracker = armed_tracker("enter-initialize");
    const char* word = "terminal-flushes-confirmed-edit";
    // A single reading is enough: an edit seen once is already available when tracking ends at
    // that moment.
    check(!evaluate_edit(tracker, kEdited, 100).emit, word);
    check(take_pending_edit(tracker).emit, word);
  }
}

const std::u16string kBeforeSelection = u"beforeOLDafter";
// The user had changed "text" to "term" before the first reading, so the pasted text itself
// appears in no reading.
const std::u16string kAfterEdited = u"beforegenerated termafter";

void predicted_arming() {
  EditTracker k;
  {
    EditEvaluation evaluation;
    bool used_prediction = false;
    // The field still looks as it did before the paste, so arming must fail. The same tracker is
    // used again below, which shows that a failed try leaves it usable.
    check(!arm_edit_tracker_from_transition(k, reading(kBeforeSelection), 6, 3, reading(kBeforeSelection), 6, 3,
                                            kInserted, 0, evaluation, used_prediction),
          "finish-keeps-grace-after-stale-post-paste-snapshot");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    EditEvaluation evaluation;
    bool used_prediction = false;
    // The expected field is worked out by putting the inserted text over the selection at 6 to 9.
    // The caret at 20 is 6 + 14, and the difference from that expectation is the user's edit.
    const bool armed = arm_edit_tracker_from_transition(k, reading(kBeforeSelection), 6, 3, reading(kAfterEdited),
                                                        20, 0, kInserted, 100, evaluation, used_prediction);
    check(armed && used_prediction && evaluation.valid && !evaluation.emit,
          "delayed-provider-immediate-edit-predicted-resolution");
  }
  check(take_pending_edit(k).emit, "mapped-predicted-snapshot-terminal-result");
  // After the first edit was taken, the field returns to the pasted text and is then edited again.
  // That counts as a new edit and must be available once more.
  evaluate_edit(k, u"beforegenerated textafter", 150);
  evaluate_edit(k, kAfterEdited, 200);
  const EditEvaluation confirmed = take_pending_edit(k);
  check(confirmed.emit && confirmed.edited_text == u"generated term", "confirmed-terminal-evaluation");

  // The same prediction on a new tracker, without a failed try before it.
  EditTracker l;
  EditEvaluation evaluation;
  bool used_prediction = false;
  check(arm_edit_tracker_from_transition(l, reading(kBeforeSelection), 6, 3, reading(kAfterEdited), 20, 0, kInserted,
                                         100, evaluation, used_prediction) &&
            used_prediction,
        "paste-dispatch-target-unavailable-predicted-resolution");
  check(take_pending_edit(l).emit, "mapped-prediction-terminal-result");
}

void long_fields_and_filters() {
  {
    const std::u16string p = repeat(256, u'p');
    const std::u16string g = repeat(1400, u'g');
    const std::u16string s = repeat(4500, u's');
    // The sizes follow compute_snapshot_window: 256 units of prefix and 1400 of insertion in a
    // window of 6008. The whole field has 6156 units, so the window ends inside the suffix.
    const std::u16string window = (p + g + s).substr(0, 6008);
    EditTracker tracker;
    check(arm(tracker, window, g, 1656, 0, 0), "long-window-initialize");
    std::u16string grown = g + u"x";
    grown[700] = u'h';
    // The insertion grew by one unit, which pushes one suffix unit out of the window: 4351 remain
    // of 4352. The reading must count as valid although its suffix is shorter than the remembered
    // one.
    const std::u16string window2 = (p + grown + s).substr(0, 6008);
    const char* word = "long-window-growth-keeps-suffix-anchor";
    check(evaluate_edit(tracker, window2, 100).valid, word);
    check(!evaluate_edit(tracker, window2, 900).emit, word);
    check(take_pending_edit(tracker).emit, word);
  }
  {
    EditTracker tracker;
    check(arm(tracker, u"beforegeneratedafter", u"generated", 15, 0, 0), "whole-insertion-deletion-initialize");
    // Deleting the whole insertion is a readable state, so it is valid, but it leaves no corrected
    // text and must not be reported.
    const EditEvaluation first = evaluate_edit(tracker, u"beforeafter", 100);
    const EditEvaluation second = evaluate_edit(tracker, u"beforeafter", 900);
    const char* word = "whole-insertion-deletion-is-not-a-learnable-word";
    check(first.valid && !first.emit && !second.emit, word);
    check(!take_pending_edit(tracker).emit, word);
  }
  {
    const std::u16string t = repeat(100, u'a');
    EditTracker tracker;
    const char* word = "large-change-filter";
    check(arm(tracker, t, t, 100, 0, 0), word);
    // Nearly everything in the field was removed, so this is seen as clearing or rewriting the
    // field and not as a correction.
    check(!evaluate_edit(tracker, u"cleared", 100).valid, word);
  }
  // Two of the three inserted characters are replaced, more than half of them, yet the edit is
  // accepted because the change is measured against the long sentence around it.
  check(check_edit_acceptance(
            u"\u5982\u679C\u4FEE\u6539\u5B50\u4EE3\u7406\uFF0C\u5927\u6982\u4F1A\u51E0\u5206\u949F\u6210\u529F\u554A"
            u"\uFF1F\u7532\u4E59\u4E19\u3002\u8BB0\u5FC6\u3002",
            u"\u5982\u679C\u4FEE\u6539\u5B50\u4EE3\u7406\uFF0C\u5927\u6982\u4F1A\u51E0\u5206\u949F\u6210\u529F\u554A"
            u"\uFF1F\u7532\u4E59\u4E19\u3002GE\u3002",
            u"\u8BB0\u5FC6\u3002", nullptr),
        "nimbra-full-field-change-denominator");
}

// ---- Punctuation ----

void punctuation_appends() {
  // The last suffix lies outside the basic plane and takes two units, so the test for punctuation
  // has to look at whole code points.
  const std::u16string suffixes[] = {u".",
                                     u"\u3002",
                                     u"\uFF0C\uFF01\uFF1F",
                                     u"...",
                                     u" \u201D\u300D\uFF09",
                                     u"\r\n\t\uFF1B\u200B\r\n",
                                     u"\U00010100"};
  for (const std::u16string& suffix : suffixes) {
    const std::u16string h = u"hello" + suffix;
    const std::u16string field = u"before" + h + u"after";
    EditTracker tracker;
    check(arm(tracker, u"beforehelloafter", u"hello", 11, 0, 0), "punctuation-append-init");
    const EditEvaluation evaluation = evaluate_edit(tracker, field, 100);
    // The appended mark must be held as a waiting edit without being emitted yet, and must not
    // count as a large change.
    check(evaluation.valid && !evaluation.emit && tracker.pending && !is_large_modification(tracker, field),
          "punctuation-append-is-a-correction");
    extend_tracker_deadline(tracker, 14000);
    check(tracker.deadline == 29000, "punctuation-append-renews-edit-deadline");
    const EditEvaluation taken = take_pending_edit(tracker);
    const char* once = "punctuation-append-keeps-raw-text-and-emits-once";
    check(taken.emit && taken.edited_text == h, once);
    check(!take_pending_edit(tracker).emit, once);
    const std::string json = built_json("punctuation", "hello", h);
    // The report keeps the edited text with its line breaks and invisible characters, next to the
    // unchanged original.
    check(json_field(json, "editedText") == correction_to_utf8(h) && json_field(json, "originalText") == "hello",
          "punctuation-upload-payload-keeps-original-and-edited-text");

    EditTracker predicted;
    EditEvaluation fresh;
    const char* word = "predicted-punctuation-append";
    // The same append when the first reading already contains it; "OLD" was the selection that the
    // paste replaced.
    check(arm_edit_tracker_predicted(predicted, reading(u"beforeOLDafter"), 6, 3, reading(field), u"hello", 0, fresh),
          word);
    check(take_pending_edit(predicted).edited_text == h, word);
  }

  {
    EditTracker tracker;
    const char* word = "short-original-ellipsis-is-not-a-large-rewrite";
    check(arm(tracker, u"A", u"A", 1, 0, 0), word);
    // Three characters added to one would be over the general limit, which the table of the last
    // case shows as four added to two. Pure punctuation is exempt from it.
    check(!is_large_modification(tracker, u"A..."), word);
    check(evaluate_edit(tracker, u"A...", 100).valid, word);
    check(take_pending_edit(tracker).edited_text == u"A...", word);
  }
  // Marks may also stand before or inside the original, as long as its own characters all remain
  // in order.
  for (const std::u16string_view edited : {u"\u201Chello\u201D", u"(hello)", u"he\uFF0Cllo\u3002"}) {
    const char* word = "punctuation-insertion-keeps-original-characters";
    EditTracker tracker;
    arm(tracker, u"beforehelloafter", u"hello", 11, 0, 0);
    const std::u16string field = u"before" + std::u16string(edited) + u"after";
    check(!is_large_modification(tracker, field), word);
    check(evaluate_edit(tracker, field, 100).valid, word);
    check(take_pending_edit(tracker).edited_text == edited, word);
  }
  // Punctuation followed by words or digits, an emoji, a plus sign, and pure white space or
  // invisible characters are the user writing on. None of them may be taken for a correction.
  for (const std::u16string_view continuation :
       {u" world", u"\u3002next", u"123", u"\uFF0C\uFF11\uFF12\uFF13", u"\U0001F469\u200D\U0001F4BB", u"+",
        u" \r\n\t", u"\u200B\r\n"}) {
    EditTracker tracker;
    arm(tracker, u"hello", u"hello", 5, 0, 0);
    evaluate_edit(tracker, u"hello" + std::u16string(continuation), 100);
    check(!take_pending_edit(tracker).emit, "punctuation-exception-must-not-allow-continuation");
  }
  {
    EditTracker tracker;
    arm(tracker, u"hello", u"hello", 5, 0, 0);
    evaluate_edit(tracker, u"hello.", 100);
    evaluate_edit(tracker, u"hello", 200);
    // The full stop was removed again, so no edit remains to be taken.
    check(!take_pending_edit(tracker).emit, "undone-punctuation-is-not-submitted");
    evaluate_edit(tracker, u"hello.", 300);
    evaluate_edit(tracker, u"hello. next sentence", 400);
    // The full stop was waiting at 300, but the text written after it shows that the user was
    // going on, and this must clear it.
    check(!take_pending_edit(tracker).emit, "later-continuation-clears-punctuation-candidate");
    evaluate_edit(tracker, u"hello.", 500);
    const std::u16string long_continuation = u"hello. " + repeat(100, u'x');
    // More than 100 added characters must not count as a large change here; the evaluation that
    // follows must see the text and drop the candidate left from 500.
    check(!is_large_modification(tracker, long_continuation),
          "enter-after-long-continuation-must-not-flush-stale-punctuation");
    evaluate_edit(tracker, long_continuation, 600);
    check(!take_pending_edit(tracker).emit, "long-continuation-clears-punctuation-candidate");
  }
  {
    EditTracker tracker;
    arm(tracker, u"beforehelloafter", u"hello", 11, 0, 0);
    // The mark follows "hello" correctly, but text was also added behind "after". The exception
    // holds only if the surroundings stay as they were.
    evaluate_edit(tracker, u"beforehello.after next sentence", 100);
    check(!take_pending_edit(tracker).emit, "punctuation-exception-requires-unchanged-surroundings");
  }
  {
    EditTracker tracker;
    arm(tracker, u"hello", u"hello", 5, 0, 0);
    evaluate_edit(tracker, u"hello world", 100);
    check(!take_pending_edit(tracker).emit, "pure-append-is-not-a-correction");
  }
  {
    EditTracker tracker;
    arm(tracker, u" a ", u" a ", 3, 0, 0);
    // The letter is gone and only spaces remain, which is empty once trimmed and so no correction.
    evaluate_edit(tracker, u"   ", 100);
    check(!take_pending_edit(tracker).emit, "nimbra-trimmed-empty-field-is-not-a-correction");
    evaluate_edit(tracker, u"\n", 200);
    // A field holding just a line break still has content, so activity at 300 moves the deadline
    // to 15,300.
    extend_tracker_deadline(tracker, 300);
    check(tracker.deadline == 15300, "nimbra-raw-nonempty-field-extends-timer");
  }
}

// ---- The acceptance filter and its diagnostics ----

void acceptance_filter() {
  {
    const std::u16string reference = repeat(1000, u'a');
    std::u16string edited = reference;
    edited[5] = u'b';
    edited[995] = u'c';
    // Two changed letters 990 places apart count as two small changes and not as everything
    // between them.
    check(check_edit_acceptance(reference, edited, reference, nullptr), "distant-small-edits");
    const char* word = "large-replacement-and-diff-work-bound";
    check(!check_edit_acceptance(reference, repeat(1000, u'b'), reference, nullptr), word);
    // Two long texts with nothing in common must be refused without the comparison growing out of
    // bounds.
    check(!check_edit_acceptance(repeat(3000, u'a'), repeat(3000, u'b'), u"a", nullptr), word);
  }
  {
    const char* word = "diagnostic-anchor-rejection";
    struct Case {
      std::u16string_view text;
      std::string_view reason;
    };
    for (const Case& c : {Case{u"other hallo after", "reason=prefix-mismatch"},
                          Case{u"before hallo elsewhere", "reason=suffix-mismatch"}}) {
      EditTracker tracker;
      arm(tracker, u"before hello after", u"hello", 12, 0, 0);
      const EditEvaluation result = evaluate_edit(tracker, c.text, 100);
      // The diagnostic names the reason but must not contain what the user typed, here "hallo".
      check(!result.valid && contains(result.diagnostic, c.reason) && !contains(result.diagnostic, "hallo"), word);
      check(!take_pending_edit(tracker).emit, word);
    }
  }
  {
    EditTracker tracker;
    arm(tracker, u"hello", u"hello", 5, 0, 0);
    const EditEvaluation rewrite = evaluate_edit(tracker, u"WORLD", 100);
    // The comparison respects case, so "hello" and "WORLD" share no character and all five count
    // as removed and added.
    check(!rewrite.valid && contains(rewrite.diagnostic, "reason=removed-over-50-percent") &&
              contains(rewrite.diagnostic, "removed=5 added=5"),
          "diagnostic-edit-threshold");
    const char* word = "diagnostic-candidate-and-quiet-poll";
    // Arming the same tracker again after the rejected rewrite starts over from the new field.
    arm(tracker, u"hello", u"hello", 5, 0, 0);
    check(contains(evaluate_edit(tracker, u"hallo", 100).diagnostic, "reason=candidate"), word);
    // A repeated reading of the same text gives no diagnostic, so polling does not fill the log
    // with equal lines.
    check(evaluate_edit(tracker, u"hallo", 300).diagnostic.empty(), word);
    check(take_pending_edit(tracker).emit, word);
  }

  struct ReferenceRow {
    const char* word;
    std::u16string before, after;
    bool rejected;
    std::uint64_t removed, added;
  };
  // Removing 2 of 4 characters is exactly half and passes; 4 of 4 fails. Adding 4 to a text of 2
  // passes, adding 5 does not. An emoji counts as one character, and a text of just one may be
  // replaced. Changes behind the first 1000 characters count as 0, with the cut made before line
  // breaks are removed; otherwise one "b" would move into the compared part.
  const ReferenceRow rows[] = {
      {"nimbra-reference-diff-short-replace", u"abcd", u"wxyz", true, 4, 4},
      {"nimbra-reference-diff-half-replace", u"abcd", u"abxy", false, 2, 2},
      {"nimbra-reference-diff-one-edit", u"hello", u"hallo", false, 1, 1},
      {"nimbra-reference-diff-emoji", u"a\U0001F600", u"a\U0001F603", false, 1, 1},
      {"nimbra-reference-diff-only-emoji", u"\U0001F600", u"\U0001F603", false, 1, 1},
      {"nimbra-reference-diff-normalize", u"ab\ncd", u"abXd", false, 1, 1},
      {"nimbra-reference-diff-slice-before-normalize", repeat(999, u'a') + u"\n" + repeat(9, u'b'),
       repeat(999, u'a') + u"\n" + repeat(9, u'c'), false, 0, 0},
      {"nimbra-reference-diff-after-prefix", repeat(1000, u'a') + repeat(500, u'b'),
       repeat(1000, u'a') + repeat(500, u'c'), false, 0, 0},
      {"nimbra-reference-diff-shrink", u"abcdefghij", u"a", true, 9, 0},
      {"nimbra-reference-diff-append-limit", u"ab", u"abcdef", false, 0, 4},
      {"nimbra-reference-diff-append-over", u"ab", u"abcdefg", true, 0, 5},
      {"nimbra-reference-diff-empty-prefix", u"\n\r", u"\u200B", false, 0, 0},
  };
  for (const ReferenceRow& row : rows) {
    AcceptanceVerdict verdict;
    // The original text is passed as the inserted text too, so here the insertion is the entire
    // field. The counts are checked along with the answer, because a right answer could come from
    // wrong counts.
    const bool accepted = check_edit_acceptance(row.before, row.after, row.before, &verdict);
    check(accepted != row.rejected && verdict.removed == row.removed && verdict.added == row.added, row.word);
  }
}

}  // namespace

// Runs the groups one after another; they share no tracker or slot, so each can be moved or run
// alone. A failure arrives as an exception whose text becomes the reason, and the remaining groups
// are skipped.
bool run_correction_tracking_self_test(std::string& reason) {
  try {
    previous_clipboard_contamination();
    latest_request_slot_steps();
    blocked_provider();
    old_clipboard_over_selection();
    clipboard_context_hex();
    delivery_request();
    broker_arming();
    slow_provider_cancel();
    normalization_and_locating();
    repeated_suffix();
    invisible_suffix();
    raw_text_preservation();
    locating_and_windows();
    request_fields();
    timed_edits();
    predicted_arming();
    long_fields_and_filters();
    punctuation_appends();
    acceptance_filter();
  } catch (const std::exception& error) {
    reason = error.what();
    return false;
  }
  // Clears what the caller's string held before, so a reason is left only after a failure.
  reason.clear();
  return true;
}

}  // namespace travik
