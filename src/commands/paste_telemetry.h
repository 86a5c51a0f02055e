#pragma once

// The parameters of the "voice_auto_paste" action event, one per delivered
// dictation result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/payload_enums.h"

namespace velmora::commands {

inline constexpr std::string_view kPasteTelemetryEvent = "voice_auto_paste";

struct PasteTelemetry {
  records::AssistantMode mode = records::AssistantMode::dictate;
  std::string trace_id;
  std::string utterance_id;
  std::string session_id;
  std::string application_id;
  std::string application_name;
  std::string paste_result;
  std::string fallback_result;
  bool auto_paste_succeeded = false;
  bool show_result_window = false;
  std::uint64_t text_length = 0;  // Unicode scalar values
  std::optional<std::string> target_language;
};

// A map sorted by key, as the telemetry sender writes it.
nlohmann::json build_paste_telemetry_params(const PasteTelemetry& telemetry);

}  // namespace velmora::commands
