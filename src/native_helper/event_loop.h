#pragma once

// What velmora does with each line travik writes on its output: events for
// the web interface, dictation triggers, the configuration again at every
// ready line, the correction-tracking record fed with probe and observation
// reports, and corrections handed to the outbox. Called on the output reader
// thread, one trimmed line at a time, in arrival order. Shortcut, capture,
// diagnostic and correction lines pass only while onboarding runs or a
// signed-in account has a verified session; the dictate and translate
// triggers always pass, so dictation control can ask the user to sign in.

#include <optional>
#include <string_view>

#include "native_helper/native_helper.h"

namespace velmora::native_helper {

void native_helper_event_loop(NativeHelper& helper, std::string_view line);

// The correction of a "correction_changed" line: canonical Base64 of the
// JSON object; nothing when it does not decode or is not a valid POLISH
// correction of at most 20,000 characters per text.
std::optional<ReportedCorrection> decode_native_correction(std::string_view base64);

}  // namespace velmora::native_helper
