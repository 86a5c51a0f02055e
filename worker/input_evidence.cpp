/*
 * Decides whether a paste reached the target field by comparing a baseline snapshot with later
 * ones. The constructor reads the baseline on the caller's thread; start_sampling then runs a loop
 * that feeds each new snapshot to two rules, one for text inserted at the caret and one for a
 * field replaced as a whole. The first proof, a failed read, a changed element, the deadline or
 * stop() ends the loop. Results leave the thread through atomics and a locked set of after values,
 * which view() copies out.
 */
#include "worker/input_evidence.h"

#include <chrono>

namespace mirelle {
namespace {

constexpr char16_t kObjectReplacement = 0xFFFC;

// The source counts too, because the same field can read differently through the Text and the
// Value pattern, and such a difference would look like an edit.
bool same_element(const EditableInputSnapshot& a, const EditableInputSnapshot& b) {
  return a.process_name == b.process_name && a.element_key == b.element_key && a.source == b.source;
}

bool comparable_sample(const EditableInputSnapshot& baseline, const EditableInputSnapshot& sample,
                       std::uint64_t window, std::u16string_view expected) {
  return !expected.empty() && expected.size() <= kMaxEvidenceTextUnits &&
         is_usable_evidence_snapshot(baseline, window) &&
         is_usable_evidence_snapshot(sample, window) && same_element(baseline, sample);
}

}  // namespace

SamplingPace steady_sampling_pace() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// Accepts a snapshot just when it holds the whole field: offset 0 and full_units equal to the text
// length. A cut text would make the length arithmetic of both rules meaningless. A zero window is
// refused even if both sides are zero.
bool is_usable_evidence_snapshot(const EditableInputSnapshot& s, std::uint64_t window) {
  return window != 0 && window == s.window_handle && s.has_text && s.confirmed &&
         s.write_state == WriteState::writable && s.source != TextSource::none &&
         !s.process_name.empty() && !s.element_key.empty() && s.text_offset == 0 &&
         s.text.size() <= kMaxEvidenceTextUnits && s.full_units >= 0 &&
         static_cast<std::size_t>(s.full_units) == s.text.size();
}

bool is_preserved_text_receipt(const EditableInputSnapshot& baseline,
                               const EditableInputSnapshot& sample, std::uint64_t window,
                               std::u16string_view expected) {
  if (!comparable_sample(baseline, sample, window, expected)) return false;
  // Pasting "hi" over a selected "hi" would satisfy the comparison below without any visible
  // change, so an unchanged field counts as no proof.
  if (sample.text == baseline.text) return false;

  // An empty field whose text pattern shows a lone placeholder: the only
  // proof is the field holding exactly the text.
  const bool placeholder = baseline.text.size() == 1 &&
                           (baseline.text[0] == kObjectReplacement || baseline.text[0] == u'\n');
  if (baseline.empty_field && baseline.coordinates_known && baseline.caret == 0 &&
      baseline.selection == 0 && placeholder && sample.text == expected) {
    return true;
  }

  std::size_t p = 0, r = 0;
  if (baseline.text.empty() && baseline.caret == -1 && baseline.selection == -1) {
    // Empty field with unknown caret: 0 is the only place to insert.
  } else {
    if (baseline.caret < 0 || baseline.selection < 0 || !baseline.coordinates_known) return false;
    // p is the caret and r the number of selected units. For "abXYcd" with p = 2 and r = 2,
    // pasting "Q" must give "abQcd", of length 6 - 2 + 1 = 5.
    p = static_cast<std::size_t>(baseline.caret);
    r = static_cast<std::size_t>(baseline.selection);
  }
  const std::u16string_view before = baseline.text;
  const std::size_t n = before.size();
  // Written as a subtraction after p > n was excluded, so neither side can wrap around.
  if (p > n || r > n - p) return false;
  const std::u16string_view after = sample.text;
  // This length check must come before the substr calls: it guarantees that p plus the expected
  // length lies inside after, where substr would otherwise throw.
  if (after.size() != n - r + expected.size()) return false;
  return after.substr(0, p) == before.substr(0, p) && after.substr(p, expected.size()) == expected &&
         after.substr(p + expected.size()) == before.substr(p + r);
}

bool is_full_value_transition(const EditableInputSnapshot& baseline,
                              const EditableInputSnapshot& sample, std::uint64_t window,
                              std::u16string_view expected) {
  if (!comparable_sample(baseline, sample, window, expected)) return false;
  if (sample.text == baseline.text) return false;
  // Covers a field whose shown text vanishes on input: "Type here" with caret 0 becoming "hello"
  // with caret 5 fails the first rule on length but passes here. A baseline that already contains
  // the text is refused, since the text would then prove nothing new.
  return baseline.coordinates_known && baseline.caret >= 0 && baseline.selection == 0 &&
         baseline.text.size() >= static_cast<std::size_t>(baseline.caret) &&
         std::u16string_view(baseline.text).find(expected) == std::u16string_view::npos &&
         sample.text == expected && sample.coordinates_known && sample.selection == 0 &&
         sample.caret >= 0 && static_cast<std::size_t>(sample.caret) == expected.size();
}

InputEvidenceMonitor::InputEvidenceMonitor(std::uint64_t target_window, std::u16string expected_text,
                                           SnapshotReader reader, SamplingPace pace)
    : target_window_(target_window),
      expected_text_(std::move(expected_text)),
      reader_(std::move(reader)),
      pace_(std::move(pace)) {
  // Each early return leaves prepared_ false, which later keeps start_sampling from creating a
  // thread.
  if (expected_text_.empty() || expected_text_.size() > kMaxEvidenceTextUnits || !reader_) return;
  bool read = false;
  try {
    read = reader_(baseline_, true);
  } catch (...) {
    read = false;
  }
  if (!read || !is_usable_evidence_snapshot(baseline_, target_window_)) return;
  if (baseline_.caret >= 0 && baseline_.selection >= 0 && baseline_.coordinates_known) {
    prepared_ = true;
  } else {
    // The same exception as in is_preserved_text_receipt: an empty field without a known caret has
    // one possible insertion point.
    prepared_ = baseline_.text.empty() && baseline_.caret == -1 && baseline_.selection == -1;
  }
}

InputEvidenceMonitor::~InputEvidenceMonitor() { stop(); }

void InputEvidenceMonitor::start_sampling() {
  if (!prepared_ || sampling_thread_.joinable()) return;
  try {
    sampling_thread_ = std::thread([this] {
      sample_input_evidence();
      // Set after the sampling function returns, so whoever sees it true also sees the final
      // inserted_ value.
      sampling_ended_ = true;
    });
  } catch (...) {
    // No thread, no evidence; the transaction does not depend on it.
  }
}

void InputEvidenceMonitor::stop() {
  // Must be set before the join. The loop looks at it between samples, so stop() can still wait
  // for a running read and one pause.
  stop_requested_ = true;
  if (sampling_thread_.joinable()) sampling_thread_.join();
}

void InputEvidenceMonitor::sample_input_evidence() {
  const auto deadline = pace_.now() + std::chrono::milliseconds(kEvidenceSamplingMs);
  bool previous_full_value = false;
  while (!stop_requested_ && pace_.now() < deadline) {
    EditableInputSnapshot sample;
    bool read = false;
    try {
      read = reader_(sample, false);
    } catch (...) {
      read = false;
    }
    // A failed read ends the sampling for good; it is not retried at the next gap.
    if (!read) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      after_source_ = static_cast<std::int32_t>(sample.source);
      after_write_state_ = static_cast<std::int32_t>(sample.write_state);
      after_units_ = sample.text.size();
      after_caret_ = sample.caret;
      after_selection_ = sample.selection;
      after_coordinates_known_ = sample.coordinates_known;
      after_confirmed_ = sample.confirmed;
      ++after_samples_;
    }
    if (is_preserved_text_receipt(baseline_, sample, target_window_, expected_text_)) {
      evidence_kind_ = 1;
      inserted_ = true;  // last: insertion_observed reads it without the lock
      return;
    }
    const bool full_value = is_full_value_transition(baseline_, sample, target_window_, expected_text_);
    // One full-value sample may be a passing state, so two in a row are needed. A sample in
    // between that fails the rule resets the count.
    if (full_value && previous_full_value) {
      evidence_kind_ = 2;
      inserted_ = true;
      return;
    }
    previous_full_value = full_value;
    // The focus went elsewhere or the field can no longer be read whole.
    if (!is_usable_evidence_snapshot(sample, target_window_) || !same_element(baseline_, sample)) {
      return;
    }
    pace_.pause(std::chrono::milliseconds(kEvidenceSampleGapMs));
  }
}

InputEvidenceView InputEvidenceMonitor::view() const {
  InputEvidenceView v;
  v.prepared = prepared_;
  // The baseline is not written after the constructor, so these fields need no lock.
  v.before_source = static_cast<std::int32_t>(baseline_.source);
  v.before_write_state = static_cast<std::int32_t>(baseline_.write_state);
  v.before_units = baseline_.text.size();
  v.before_caret = baseline_.caret;
  v.before_selection = baseline_.selection;
  v.before_coordinates_known = baseline_.coordinates_known;
  v.before_confirmed = baseline_.confirmed;
  std::lock_guard<std::mutex> guard(lock_);
  v.evidence_kind = evidence_kind_.load();
  v.after_source = after_source_;
  v.after_write_state = after_write_state_;
  v.after_units = after_units_;
  v.after_caret = after_caret_;
  v.after_selection = after_selection_;
  v.after_coordinates_known = after_coordinates_known_;
  v.after_confirmed = after_confirmed_;
  v.after_samples = after_samples_;
  return v;
}

}  // namespace mirelle
