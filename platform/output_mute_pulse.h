#pragma once

// Playback endpoints as PulseAudio sinks (libpulse): an endpoint identifier
// is the sink's name, the switch is the sink's mute. open() connects to the
// user's server (or PULSE_SERVER's); without one it fails with libpulse's
// error text.

#include <memory>

#include "platform/output_mute.h"

namespace velmora::platform::output_mute {

std::shared_ptr<OutputEndpoints> make_pulse_output_endpoints();

}  // namespace velmora::platform::output_mute
