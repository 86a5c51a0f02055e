#pragma once

// The record that follows one inserted dictation text and decides whether a
// paste recovery is offered. Every operation here runs with the application
// state lock held by the caller; those that take a generation id do nothing
// unless the record is armed for exactly that id.

#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::native_helper {

struct TrackedCorrection {
  bool armed = false;
  std::string trace_id;
  std::string generation_id;
  std::string inserted_text;
  std::uint64_t target = 0;
  bool previous_clipboard_inserted = false;
  bool observed_at_target = false;
  bool text_confirmed = false;
  bool result_shown = false;
  bool completed = false;
  bool recovery_taken = false;
  bool target_not_editable = false;
  bool delivery_unverified = false;
};

// The JSON object of an "input_observation" line: all twelve keys required
// with their types, others ignored.
struct InputObservation {
  std::string generation_id;
  std::string operation;
  std::string scope;
  bool diagnostic_only = false;
  std::string text_presence;
  bool application_known = false;
  bool element_known = false;
  bool content_complete = false;
  bool range_located = false;
  std::uint64_t available_samples = 0;
  std::uint64_t target_hwnd = 0;
  bool previous_clipboard_match = false;
};

std::optional<InputObservation> decode_input_observation(std::string_view json);

struct PasteRecoverySnapshot {
  std::string trace_id;
  std::string generation_id;
  std::string inserted_text;
  bool not_editable = false;
  bool target_not_editable_outcome = false;  // "target-not-editable", else "previous-clipboard-inserted"
  std::string_view outcome() const {
    return target_not_editable_outcome ? "target-not-editable" : "previous-clipboard-inserted";
  }
};

inline constexpr std::size_t kMaxTrackedTextUtf16 = 200'000;

void arm_correction_tracking(TrackedCorrection& record, std::string_view trace_id, std::string_view generation_id,
                             std::string_view inserted_text);
void record_tracked_correction_target(TrackedCorrection& record, std::string_view generation_id, std::uint64_t handle);
void set_tracked_correction_flag(TrackedCorrection& record, std::string_view generation_id, bool result_shown);
void mark_tracked_correction_complete(TrackedCorrection& record, std::string_view generation_id);
void apply_input_target_capability(TrackedCorrection& record, std::string_view line);
void apply_input_observation(TrackedCorrection& record, std::string_view json);
void mark_previous_clipboard_inserted(TrackedCorrection& record, std::string_view generation_id);
std::optional<PasteRecoverySnapshot> take_paste_recovery_snapshot(TrackedCorrection& record, std::string_view trace_id,
                                                                  bool dictation_active);

// UTF-16 code units of UTF-8 text, counted until `limit` is passed (the
// result is then limit + 1).
std::size_t utf16_units_up_to(std::string_view text, std::size_t limit);
// An unsigned 64-bit decimal, optionally with a leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text, bool allow_plus = false);

}  // namespace velmora::native_helper
