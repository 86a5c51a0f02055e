// Insertion evidence suites of the flow self-test: the receipt rule and the
// whole-value rule on fixture snapshots, then whole transactions whose target
// reads only an already rendered text, so that only the evidence monitor can
// prove the insertion.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/flow_suites.h"
#include "worker/input_evidence.h"
#include "worker/private_desktop.h"
#include "worker/protocol.h"
#include "worker/simulated_readers.h"
#include "worker/transaction_run.h"
#include "worker/win32_support.h"

namespace mirelle::flow {
namespace {

// A plain number for comparison, not a real window; the evidence rules only have to find it equal
// in both snapshots and in the request.
constexpr std::uint64_t kFixtureWindow = 42;
constexpr char16_t kPayload[] = u"new ASCII payload";
// Length of kPayload in UTF-16 units (3 + 1 + 5 + 1 + 7). It serves as the caret position after a
// paste, so change both together.
constexpr std::int32_t kPayloadUnits = 17;

// Builds a snapshot that passes as complete and confirmed, so that a test can spoil one property
// at a time. The default caret 2 and selection 3 mark "old" in "a old z"; for shorter texts used
// as a baseline, callers replace them through with_caret.
EditableInputSnapshot make_fixture_snapshot(std::u16string text) {
  EditableInputSnapshot snapshot;
  snapshot.window_handle = kFixtureWindow;
  snapshot.process_name = "fixture.exe";
  snapshot.element_key = "field-1";
  snapshot.has_text = true;
  snapshot.source = TextSource::text_pattern;
  snapshot.write_state = WriteState::writable;
  snapshot.coordinates_known = true;
  snapshot.confirmed = true;
  // Taken before the text is moved away on the next line.
  snapshot.full_units = static_cast<std::int32_t>(text.size());
  snapshot.text = std::move(text);
  snapshot.caret = 2;
  snapshot.selection = 3;
  return snapshot;
}

EditableInputSnapshot with_caret(EditableInputSnapshot snapshot, std::int32_t caret, std::int32_t selection) {
  snapshot.caret = caret;
  snapshot.selection = selection;
  return snapshot;
}

// Keeps the full length in step with the text, so a refusal comes from the text itself and not
// from an apparent truncation.
void set_text(EditableInputSnapshot& snapshot, std::u16string text) {
  snapshot.full_units = static_cast<std::int32_t>(text.size());
  snapshot.text = std::move(text);
}

// The defaults let a case be written as just {baseline, sample}; the refusals overwrite the other
// two when those are what they spoil.
struct ReceiptCase {
  EditableInputSnapshot baseline;
  EditableInputSnapshot sample;
  std::u16string inserted = kPayload;
  std::uint64_t window = kFixtureWindow;
};

void expect_receipt(const ReceiptCase& c, bool expected, const char* failure) {
  expect(is_preserved_text_receipt(c.baseline, c.sample, c.window, c.inserted) == expected, failure);
}

// The fifteen ways a receipt must be refused, each one change to A and B.
std::vector<std::function<void(ReceiptCase&)>> receipt_refusals(const EditableInputSnapshot& a) {
  // The first entry copies the snapshot into its lambda because the list outlives this call. Among
  // the less obvious entries, a full length one above the text means a truncated read, caret 100
  // lies beyond the 7 units of the baseline, and the "prefix" text contains the payload but has
  // also changed outside the selection.
  return {
      [a](ReceiptCase& c) { c.sample = a; },
      [](ReceiptCase& c) { c.baseline = c.sample; },
      [](ReceiptCase& c) { c.baseline.caret = -1; },
      [](ReceiptCase& c) { c.baseline.selection = -1; },
      [](ReceiptCase& c) { c.baseline.caret = 100; },
      [](ReceiptCase& c) { c.baseline.selection = 100; },
      [](ReceiptCase& c) { c.sample.window_handle = 43; },
      [](ReceiptCase& c) { c.sample.element_key = "field-2"; },
      [](ReceiptCase& c) { c.sample.process_name = "other.exe"; },
      [](ReceiptCase& c) { c.sample.full_units += 1; },
      [](ReceiptCase& c) { c.baseline.text_offset = 1; },
      [](ReceiptCase& c) { c.sample.element_key.clear(); },
      [](ReceiptCase& c) { c.inserted.clear(); },
      [](ReceiptCase& c) { set_text(c.sample, u"prefix a new ASCII payload z"); },
      [](ReceiptCase& c) { c.window = 0; },
  };
}

// Carries no window, since the callers always ask about kFixtureWindow; a window mismatch is made
// through the sample.
struct GuardCase {
  EditableInputSnapshot baseline;
  EditableInputSnapshot sample;
  std::u16string inserted;
};

// Always yields a source different from the given one, so the same refusal works for bases of
// either pattern.
TextSource other_source(TextSource source) {
  return source == TextSource::text_pattern ? TextSource::value_pattern : TextSource::text_pattern;
}

// The 22 changes that must each make the whole-value condition fail.
std::vector<std::function<void(GuardCase&)>> full_value_refusals() {
  // These are applied to bases with different inserted texts, so they build on c.inserted rather
  // than on fixed strings. The second entry puts the text into the baseline, where finding it
  // later proves nothing. Caret 100 is outside the 13-unit baseline.
  return {
      [](GuardCase& c) { c.baseline = c.sample; },
      [](GuardCase& c) { set_text(c.baseline, u"already " + c.inserted + u" here"); },
      [](GuardCase& c) { set_text(c.sample, c.inserted + u" extra"); },
      [](GuardCase& c) { c.sample.caret = 0; },
      [](GuardCase& c) { c.sample.selection = 1; },
      [](GuardCase& c) { c.sample = with_caret(c.sample, -1, -1); },
      [](GuardCase& c) { c.sample.source = other_source(c.sample.source); },
      [](GuardCase& c) { c.baseline.confirmed = false; },
      [](GuardCase& c) { c.sample.confirmed = false; },
      [](GuardCase& c) { c.baseline.write_state = WriteState::unknown; },
      [](GuardCase& c) { c.sample.write_state = WriteState::read_only; },
      [](GuardCase& c) { c.baseline.coordinates_known = false; },
      [](GuardCase& c) { c.sample.coordinates_known = false; },
      [](GuardCase& c) { c.baseline.selection = 1; },
      [](GuardCase& c) { c.baseline.caret = 100; },
      [](GuardCase& c) { c.baseline.caret = -1; },
      [](GuardCase& c) { c.sample.window_handle = 43; },
      [](GuardCase& c) { c.sample.process_name = "different.exe"; },
      [](GuardCase& c) { c.sample.element_key = "different-field"; },
      [](GuardCase& c) { c.baseline.source = TextSource::none; },
      [](GuardCase& c) { c.sample.full_units += 1; },
      [](GuardCase& c) { c.inserted.clear(); },
  };
}

// The field the fake snapshot reader shows in one cached-target case.
struct CachedField {
  // Connects the reader's progress to what the evidence monitor sees. Cases 0 to 11 start from an
  // empty or placeholder field, later ones from unrelated text that the paste replaces as a whole.
  // The counter is atomic and is checked once the monitor is gone.
  int index = 0;
  const InterferenceSlots* slots = nullptr;
  std::atomic<std::uint32_t> post_read_samples{0};

  void fill(EditableInputSnapshot& snapshot, bool baseline) {
    // A baseline never counts as after the read. Other samples keep showing the old field until
    // the reader is done, as a real target would.
    const bool after_read = !baseline && slots->read_done.load();
    if (index <= 11) {
      fill_empty_field(snapshot, baseline, after_read);
      return;
    }
    if (!after_read) {
      // In case 16 the payload is already in the field before the paste, so seeing it afterwards
      // is no proof. Case 22 only moves the starting caret, which must not matter.
      snapshot = make_fixture_snapshot(index == 16 ? u"old new ASCII payload suffix" : u"arbitrary accessibility surface");
      snapshot = with_caret(snapshot, index == 22 ? 12 : 0, 0);
    } else {
      const std::uint32_t post = ++post_read_samples;
      snapshot = with_caret(make_fixture_snapshot(kPayload), kPayloadUnits, 0);
      // The first sample after the read looks like a good insertion and every later one differs,
      // so a monitor that trusted a single sample would wrongly accept case 14.
      if (index == 14 && post >= 2) set_text(snapshot, u"transient value changed");
      if (index == 15) snapshot.caret = 1;
      if (index == 17) snapshot.source = TextSource::value_pattern;
      if (index == 18) snapshot.confirmed = false;
      if (index == 19) snapshot.element_key = "other-field";
      if (index == 20) {
        snapshot = with_caret(snapshot, -1, -1);
        snapshot.coordinates_known = false;
      }
    }
    // Applied before and after the read, so in case 21 the source stays the same throughout. Case
    // 17 changes it only after the read, which must be refused.
    if (index == 21) snapshot.source = TextSource::value_pattern;
  }

  void fill_empty_field(EditableInputSnapshot& snapshot, bool baseline, bool after_read) const {
    if (after_read) {
      snapshot = make_fixture_snapshot(kPayload);
    } else {
      snapshot = with_caret(make_fixture_snapshot(u""), 0, 0);
      if (index == 10 || index == 11) {
        set_text(snapshot, index == 10 ? u"\uFFFC" : u"\n");
        // Only the baseline marks the single character as a placeholder; later samples show it
        // unmarked until the payload arrives.
        snapshot.empty_field = baseline;
      }
    }
    if (index == 1 && !baseline) snapshot.element_key = "other-field";
  }
};

// The text expected on the clipboard when the transaction must not restore. The default is the
// published payload, left in place because insertion was not proven. Case 7 ends with "old", yet
// its outcome must still say that nothing was restored.
const wchar_t* kept_text(int index) {
  switch (index) {
    case 2: return L"user copy before receipt";
    case 3: case 11: case 13: return L"user copy during grace";
    case 5: return L"";
    case 6: return L"same-owner new sequence";
    case 7: return L"old";
    case 8: return L"lock race";
    default: return kReaderPayload;
  }
}

// The cases with proven insertion and no newer copy, the only ones here where the original text
// must come back.
bool restores_after_insertion(int index) {
  return index == 0 || index == 10 || index == 12 || index == 21 || index == 22;
}

// The cases where non-empty text is replaced as a whole and accepted. Case 13 belongs here
// although it does not restore, because a user copy arrives after the proof.
bool whole_value_case(int index) { return index == 12 || index == 13 || index == 21 || index == 22; }

// Runs one full transaction. The dispatch hook renders the text for a foreign process and starts
// the reader, the monitor then samples the fake field, and its verdict decides whether the old
// clipboard comes back. Slots and field are declared before the monitor because its callback uses
// them.
void run_cached_case(HDESK desktop, HWND window, int index) {
  seed_clipboard_text(window, L"old");
  InterferenceSlots slots;
  CachedField field;
  field.index = index;
  field.slots = &slots;
  std::uint32_t dispatches = 0;
  std::uint32_t read_notices = 0;
  ReaderThread reader;

  auto monitor = std::make_unique<InputEvidenceMonitor>(
      kFixtureWindow, std::u16string(kPayload), [&field](EditableInputSnapshot& snapshot, bool baseline) {
        field.fill(snapshot, baseline);
        return true;
      });
  // This test process is named as the target, so the read by the separate fixture process counts
  // as foreign.
  std::unique_ptr<ClipboardTransaction> transaction =
      init_clipboard_transaction(kReaderPayload, GetCurrentProcessId(), nullptr);
  // Must be filled in before the dispatch hook starts the reader, which receives these slots.
  slots.owner_window = transaction->owner_window();

  TransactionHooks hooks;
  hooks.dispatch_paste = [&]() -> std::uint32_t {
    ++dispatches;
    // Rendered once, for a foreign reader: the target's read that follows
    // is answered by the system and never reaches the transaction.
    read_with_fixture_process(false, CF_UNICODETEXT);
    reader = run_interference_reader(desktop, index, slots);
    // Claims all four events of a Ctrl+V chord, although no key was sent.
    return 4;
  };
  hooks.on_dispatched = [&](const Outcome&) { monitor->start_sampling(); };
  hooks.insertion_observed = [&] { return monitor->inserted(); };
  hooks.on_read = [&](const Outcome&) {
    ++read_notices;
    // Tells the reader that the insertion was noticed. In case 8 the hook then waits until the
    // reader holds the clipboard lock, so that the restore really meets a locked clipboard.
    // Messages are pumped meanwhile, and the wait gives up after one second.
    slots.receipt.store(true);
    if (index != 8) return;
    const std::int64_t until = steady_now_ms() + 1000;
    while (!slots.lock_taken.load()) {
      expect(steady_now_ms() < until, "reader did not acquire restore race lock");
      pump_messages(1);
    }
  };
  const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
  reader.join();

  if (whole_value_case(index)) {
    const InputEvidenceView evidence = monitor->view();
    expect(evidence.evidence_kind == 2, "whole-value evidence kind lost");
    // The evidence text is appended straight after a value, so it has to bring its own leading
    // comma.
    const std::string json = "{\"probe\":true" + format_input_evidence(evidence) + "}";
    // Searches for parts of the field text from both before and after the paste; the metadata may
    // describe the input but not quote it.
    expect(json.find("new ASCII payload") == std::string::npos &&
               json.find("accessibility surface") == std::string::npos,
           "input text leaked in evidence metadata");
    if (index != 13) write_standard_output("EVIDENCE_JSON " + json + "\n");
  }
  // Both are ended before the checks below, so the clipboard is read as the transaction leaves it
  // and the sample counter no longer moves.
  transaction.reset();
  monitor.reset();

  if (whole_value_case(index)) {
    expect(field.post_read_samples.load() >= 2, "full value accepted without two post samples");
  }
  expect(slots.match && dispatches == 1 && outcome.foreign_read && !outcome.target_read,
         "cached-read fixture lost isolation or repeated dispatch");

  if (restores_after_insertion(index)) {
    expect(outcome.target_inserted && outcome.restored && read_clipboard_text(window) == L"old" &&
               outcome.restore_reason == RestoreReason::target_insertion,
           "cached target insertion did not restore original clipboard");
    return;
  }
  // The newer copy is a picture here, so pixels are compared and the case leaves before the text
  // check.
  if (index == 9) {
    expect(!outcome.restored, "new screenshot was overwritten");
    expect(read_clipboard_bitmap_pixels(window) == test_bitmap_pixels(), "new screenshot pixels changed");
    return;
  }
  expect(!outcome.restored && read_clipboard_text(window) == kept_text(index), "new user clipboard was overwritten");
  // A different field received the text, so there must be neither an insertion nor a notice of
  // one.
  if (index == 1) expect(!outcome.target_inserted && read_notices == 0, "changed-field evidence accepted");
  // Insertion was proven first and the user copied afterwards: the proof stands, but the newer
  // copy wins over the restore.
  if (index == 11 || index == 13) {
    expect(outcome.target_inserted && outcome.restore_reason == RestoreReason::clipboard_changed,
           "confirmed first paste did not preserve a new copy");
  }
}

}  // namespace

void run_receipt_suite() {
  const EditableInputSnapshot a = make_fixture_snapshot(u"a old z");
  const EditableInputSnapshot b = make_fixture_snapshot(u"a new ASCII payload z");
  const EditableInputSnapshot e = with_caret(make_fixture_snapshot(u""), 0, 0);
  const EditableInputSnapshot n = make_fixture_snapshot(kPayload);

  expect_receipt({a, b}, true, "exact selection replacement rejected");
  expect_receipt({e, n}, true, "empty field insertion rejected");
  // An empty field has only one place to insert, so an unknown caret is no obstacle.
  expect_receipt({with_caret(e, -1, -1), n}, true, "complete empty value-only field rejected");

  // Some empty fields show one filler character. Without the empty_field mark it could be real
  // content, so the same pair of texts is refused unmarked and accepted marked. Five checks for
  // two placeholders give ten of the thirty cases.
  for (const char16_t* placeholder : {u"\uFFFC", u"\n"}) {
    const EditableInputSnapshot p = with_caret(make_fixture_snapshot(placeholder), 0, 0);
    EditableInputSnapshot flagged = p;
    flagged.empty_field = true;
    EditableInputSnapshot other_field = n;
    other_field.element_key = "field-2";
    expect_receipt({p, n}, false, "uncorroborated placeholder accepted");
    expect_receipt({flagged, n}, true, "first insertion into placeholder rejected");
    expect_receipt({flagged, make_fixture_snapshot(u"new ASCII payload!")}, false, "placeholder accepted a substring");
    expect_receipt({flagged, other_field}, false, "placeholder accepted a different field");
    expect_receipt({with_caret(flagged, 1, 0), n}, false, "placeholder accepted a caret outside the start");
  }

  // With nothing selected the payload goes in at unit 2 and "old" must survive behind it.
  expect_receipt({with_caret(a, 2, 0), make_fixture_snapshot(u"a new ASCII payloadold z")}, true,
                 "caret insertion rejected");
  for (const auto& change : receipt_refusals(a)) {
    // A fresh pair for each change, so refusals never add up and each one must suffice alone.
    ReceiptCase c{a, b};
    change(c);
    expect_receipt(c, false, "ambiguous insertion accepted");
  }
  expect(!is_usable_evidence_snapshot(make_fixture_snapshot(std::u16string(15001, u'x')), kFixtureWindow),
         "oversized snapshot accepted");
  write_standard_output("PASS 30 exact insertion/placeholder/selection/identity/truncation/substring receipt cases\n");
}

// Three texts, two sources and two carets give 12 bases. Each is accepted once and then refused
// under 22 changes, so the message reports 12 * 23 = 276 guards.
void run_full_value_guard_suite() {
  std::uint32_t guards = 0;
  const auto refusals = full_value_refusals();
  // The last text is 3 units long, since the emoji takes two, so a caret counted in characters
  // would fail.
  for (const char16_t* inserted : {u"new", u"中文", u"A\U0001F600"}) {
    for (TextSource source : {TextSource::text_pattern, TextSource::value_pattern}) {
      // Both lie within the 13 units of the old value; when the whole value is replaced, the
      // starting caret does not matter.
      for (std::int32_t caret : {0, 12}) {
        const std::u16string text(inserted);
        GuardCase base;
        base.baseline = with_caret(make_fixture_snapshot(u"opaque value!"), caret, 0);
        base.baseline.source = source;
        base.sample = with_caret(make_fixture_snapshot(text), static_cast<std::int32_t>(text.size()), 0);
        base.sample.source = source;
        base.inserted = text;
        expect(is_full_value_transition(base.baseline, base.sample, kFixtureWindow, base.inserted),
               "generic full-value transition rejected");
        ++guards;
        for (const auto& change : refusals) {
          GuardCase c = base;
          change(c);
          expect(!is_full_value_transition(c.baseline, c.sample, kFixtureWindow, c.inserted),
                 "unsafe full-value transition accepted");
          ++guards;
        }
      }
    }
  }
  write_standard_output("PASS " + std::to_string(guards) +
                        " generic full-value source/scope/selection/completeness guards\n");
}

void run_cached_target_suite(HDESK desktop, HWND window) {
  for (int index = 0; index < 23; ++index) run_cached_case(desktop, window, index);
  write_standard_output(
      "PASS 23 cached Unicode target receipt and intervening-copy ownership/sequence/bitmap/lock-race cases "
      "(private clipboard, no real keys)\n");
}

}  // namespace mirelle::flow
