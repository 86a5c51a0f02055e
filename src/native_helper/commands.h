#pragma once

// Every command line velmora sends to travik, with the condition under
// which it is sent. Senders whose line only makes sense for a configured
// helper send nothing (and succeed) before its ready line: the ready line
// sends the whole configuration again.
//
// Generation ids come from the speech service and reach travik's command
// lines raw; one holding a byte below 0x20 (a TAB or LF would split or
// inject lines) is never sent: the send fails with "invalid generation id".
// The probe's request id must also be one travik answers (1 to 128 of
// A-Z, a-z, 0-9 and "-", helper_line::is_probe_request_id); any other
// fails with "invalid probe request id ...".
//
// The lines themselves are those of common/helper_line.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "native_helper/native_helper.h"

namespace velmora::native_helper {

struct ShortcutBindings {
  std::vector<std::string> dictate;
  std::vector<std::string> translate;
};

struct CorrectionTrackingRequest {
  std::string generation_id;
  std::string operation_type;  // "POLISH" or "DELIVERY"
  std::string server_original_text;
  std::string inserted_text;
};

inline constexpr std::size_t kMaxPolishTextUtf16 = 20'000;

// Compact JSON, keys in order, "ask" always []; an error names the
// serialiser's complaint (text that is not UTF-8).
Result<std::string> serialize_shortcut_bindings(const ShortcutBindings& bindings);
Result<std::string> serialize_correction_tracking_request(const CorrectionTrackingRequest& request);

Result<void> send_helper_line(NativeHelper& helper, std::string_view line);
Result<void> sync_helper_bindings(NativeHelper& helper);
Result<void> send_capture_mode(NativeHelper& helper, bool on);
Result<void> send_onboarding_active(NativeHelper& helper, bool on);
// phase "start", "stop" or "cancel".
Result<void> send_dictation_lifecycle(NativeHelper& helper, std::string_view phase, std::string_view trace_id);
Result<void> send_probe_input_target(NativeHelper& helper, std::string_view request_id, std::uint64_t handle);
Result<void> sync_recorder_active(NativeHelper& helper);
// The operation type may turn into "DELIVERY" (texts too long to compare).
Result<void> send_track_correction(NativeHelper& helper, CorrectionTrackingRequest request);
Result<void> send_correction_paste_starting(NativeHelper& helper, bool prepared, std::string_view generation_id);
Result<void> send_correction_paste_dispatched(NativeHelper& helper, std::string_view generation_id);
Result<void> send_cancel_correction(NativeHelper& helper, std::string_view generation_id);
Result<void> send_correction_previous_clipboard(NativeHelper& helper, std::string_view generation_id,
                                                std::string_view hex);

bool is_sendable_generation_id(std::string_view id);

}  // namespace velmora::native_helper
