/*
 * Flattens one delivered dictation result into the JSON object sent with the paste event. The
 * application's id and name are trimmed once up front, so the fields derived from them all see the
 * same text.
 */
#include "commands/paste_telemetry.h"

#include "commands/dictation_session.h"
#include "common/text.h"

namespace velmora::commands {

nlohmann::json build_paste_telemetry_params(const PasteTelemetry& telemetry) {
  const std::string id(text::trim_white_space(telemetry.application_id));
  const std::string name(text::trim_white_space(telemetry.application_name));
  nlohmann::json params = nlohmann::json::object();
  params["mode"] = std::string(records::wire_name(telemetry.mode));
  params["source"] = "realtime_v2";
  params["result"] = telemetry.paste_result;
  params["fallback_clipboard_result"] = telemetry.fallback_result;
  params["target_app_name"] = name.empty() ? "unknown" : name;
  params["target_bundle_id"] = id.empty() ? "unknown" : id;
  // Compares the trimmed id, so surrounding blanks do not hide our own application; an empty id is
  // sent as "unknown" and gives false here.
  params["target_is_self"] = id == kOwnApplicationId;
  params["auto_paste_succeeded"] = telemetry.auto_paste_succeeded;
  params["show_result_window"] = telemetry.show_result_window;
  params["trace_id"] = telemetry.trace_id;
  params["utterance_id"] = telemetry.utterance_id;
  params["session_id"] = telemetry.session_id;
  params["text_length"] = telemetry.text_length;
  if (telemetry.target_language.has_value()) {
    const std::string language(text::trim_white_space(*telemetry.target_language));
    // A missing or blank language leaves the key out altogether, unlike the application fields,
    // which fall back to "unknown".
    if (!language.empty()) params["target_language"] = language;
  }
  return params;
}

}  // namespace velmora::commands
