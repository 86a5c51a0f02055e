/*
 * Follows one inserted text from arming to at most one recovery offer. Arming resets the record
 * and stores the ids and the text; later reports only set or clear flags on it, and the snapshot
 * step weighs those flags together and claims the offer. The target handle has to be recorded
 * before capability lines and observations count, since both are compared with it and a zero
 * target rejects them. Malformed or mismatched reports are dropped silently.
 */
#include "native_helper/tracked_correction.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/helper_line.h"

namespace velmora::native_helper {
namespace {

// A reset record has an empty id, so the armed flag is what keeps an empty id from matching it.
bool armed_for(const TrackedCorrection& record, std::string_view generation_id) {
  return record.armed && record.generation_id == generation_id;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text, bool allow_plus) {
  // Only one sign is removed: "+7" gives 7, while "++7" fails the digit check and "+" alone is
  // left empty.
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits is refused, not wrapped: 18446744073709551615 parses,
  // 18446744073709551616 does not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::size_t utf16_units_up_to(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 up starts a four-byte character, which takes a surrogate pair. "a"
    // plus one emoji is therefore 3 units; with a limit of 1 the result is 2, not 3.
    units += c >= 0xF0 ? 2 : 1;
    if (units > limit) return limit + 1;
  }
  return units;
}

std::optional<InputObservation> decode_input_observation(std::string_view json) {
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is no object either, so
  // this one test covers both.
  if (!value.is_object()) return std::nullopt;
  InputObservation out;
  // The three readers below clear this flag and carry on; a partly filled observation never leaves
  // the function.
  bool ok = true;
  auto text = [&](const char* key, std::string& field) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) ok = false;
    else field = found->get<std::string>();
  };
  auto flag = [&](const char* key, bool& field) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_boolean()) ok = false;
    else field = found->get<bool>();
  };
  auto count = [&](const char* key, std::uint64_t& field) {
    auto found = value.find(key);
    // Negative numbers and fractions such as -1 or 3.0 fail here, where a plain conversion would
    // change them silently.
    if (found == value.end() || !found->is_number_unsigned()) ok = false;
    else field = found->get<std::uint64_t>();
  };
  text("generationId", out.generation_id);
  text("operation", out.operation);
  text("scope", out.scope);
  flag("diagnosticOnly", out.diagnostic_only);
  text("textPresence", out.text_presence);
  flag("applicationKnown", out.application_known);
  flag("elementKnown", out.element_known);
  flag("contentComplete", out.content_complete);
  flag("rangeLocated", out.range_located);
  count("availableSamples", out.available_samples);
  count("targetHwnd", out.target_hwnd);
  flag("previousClipboardMatch", out.previous_clipboard_match);
  if (!ok) return std::nullopt;
  return out;
}

void arm_correction_tracking(TrackedCorrection& record, std::string_view trace_id, std::string_view generation_id,
                             std::string_view inserted_text) {
  // Reset comes before the checks, so a refused text also ends the tracking of the earlier one.
  record = TrackedCorrection{};
  if (trace_id.empty() || generation_id.empty() || inserted_text.empty()) return;
  if (utf16_units_up_to(inserted_text, kMaxTrackedTextUtf16) > kMaxTrackedTextUtf16) return;
  record.armed = true;
  record.trace_id = trace_id;
  record.generation_id = generation_id;
  record.inserted_text = inserted_text;
}

void record_tracked_correction_target(TrackedCorrection& record, std::string_view generation_id, std::uint64_t handle) {
  if (!armed_for(record, generation_id)) return;
  // A not-editable verdict belongs to the handle it was reported for; reporting the same handle
  // again keeps it.
  if (handle != record.target) record.target_not_editable = false;
  record.target = handle;
}

void set_tracked_correction_flag(TrackedCorrection& record, std::string_view generation_id, bool result_shown) {
  if (armed_for(record, generation_id)) record.result_shown = result_shown;
}

void mark_tracked_correction_complete(TrackedCorrection& record, std::string_view generation_id) {
  if (armed_for(record, generation_id)) record.completed = true;
}

void apply_input_target_capability(TrackedCorrection& record, std::string_view line) {
  const auto fields = helper_line::split_fields(line);
  if (fields.size() != 6 || !armed_for(record, fields[1]) || record.target == 0) return;
  const auto target = parse_u64(fields[4]);
  // The last field must be a valid number, though its value is not used.
  if (!target.has_value() || *target != record.target || !parse_u64(fields[5]).has_value()) return;
  // Assigned both ways: a later line for the same target with another verdict or source withdraws
  // the earlier refusal.
  record.target_not_editable = fields[2] == "not-editable" && fields[3] == "uia-capability";
}

void apply_input_observation(TrackedCorrection& record, std::string_view json) {
  const auto observation = decode_input_observation(json);
  if (!observation.has_value() || !armed_for(record, observation->generation_id)) return;
  const auto& o = *observation;
  if (o.scope != "post-only" || !o.diagnostic_only || (o.operation != "DELIVERY" && o.operation != "POLISH")) return;
  if (!o.application_known || !o.element_known || !o.content_complete || o.available_samples == 0) return;
  if (record.target == 0 || record.target != o.target_hwnd) return;
  // Absence shows only that the target was looked at; it does not undo an earlier confirmation.
  if (o.text_presence == "not-found") {
    record.observed_at_target = true;
  } else if (o.text_presence == "present") {
    record.observed_at_target = true;
    if (o.range_located && !o.previous_clipboard_match) {
      record.text_confirmed = true;
      // Confirmed text overrides an earlier finding that the old clipboard was pasted.
      record.previous_clipboard_inserted = false;
    }
  }
}

void mark_previous_clipboard_inserted(TrackedCorrection& record, std::string_view generation_id) {
  if (!armed_for(record, generation_id)) return;
  // Depends on order: without an earlier accepted observation, or after a confirmation, the call
  // changes nothing.
  if (record.observed_at_target && !record.text_confirmed) record.previous_clipboard_inserted = true;
}

std::optional<PasteRecoverySnapshot> take_paste_recovery_snapshot(TrackedCorrection& record, std::string_view trace_id,
                                                                  bool dictation_active) {
  if (dictation_active || !record.armed || record.trace_id != trace_id) return std::nullopt;
  const bool refused = record.delivery_unverified && record.target_not_editable;
  // Confirmed text rules out both reasons for an offer, even a target reported as not editable.
  const bool needed = !record.text_confirmed && (record.previous_clipboard_inserted || refused);
  if (!needed || record.result_shown || !record.completed || record.recovery_taken) return std::nullopt;
  // Claims the offer, so further calls return nothing until the record is armed again.
  record.recovery_taken = true;
  PasteRecoverySnapshot snapshot;
  snapshot.trace_id = record.trace_id;
  snapshot.generation_id = record.generation_id;
  snapshot.inserted_text = record.inserted_text;
  snapshot.not_editable = refused;
  // When both reasons hold, the outcome names the previous clipboard while not_editable stays
  // true.
  snapshot.target_not_editable_outcome = refused && !record.previous_clipboard_inserted;
  return snapshot;
}

}  // namespace velmora::native_helper
