#pragma once

// The playback endpoints whose mute switch velmora sets while the user
// dictates. Backends: PulseAudio sinks through libpulse
// (output_mute_pulse.h) and a fake table for tests (output_mute_fake.h).
//
// Contract:
// - open() is called on the worker's own thread and gives that thread's
//   session (the COM apartment and enumerator on Windows); a session is used
//   on that thread only and closed by destroying it.
// - Errors carry the system's description.
// - Volume levels are never read or written; only the switch.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::platform::output_mute {

class EndpointSession {
 public:
  virtual ~EndpointSession() = default;
  // Identifiers of the active playback endpoints; one whose identifier
  // cannot be read is left out.
  virtual Result<std::vector<std::string>> list_active_render_endpoints() = 0;
  virtual Result<bool> read_endpoint_mute(const std::string& endpoint_id) = 0;
  virtual Result<void> set_endpoint_mute(const std::string& endpoint_id, bool muted) = 0;
};

class OutputEndpoints {
 public:
  virtual ~OutputEndpoints() = default;
  virtual Result<std::unique_ptr<EndpointSession>> open() = 0;
  // What open() sets up, in this platform's words, for the log line that
  // says it failed ("COM initialization" on Windows).
  virtual std::string_view session_setup() const = 0;
};

// The system's playback endpoints (PulseAudio's sinks here,
// output_mute_pulse.h).
std::shared_ptr<OutputEndpoints> make_system_output_endpoints();

}  // namespace velmora::platform::output_mute
