#pragma once

// The capture layer over PortAudio (ALSA here, PulseAudio through ALSA's
// pulse device). Endpoint identifiers are "<host API>/<device name>". There
// is no RAW stream option and no communications role: open_raw answers
// unsupported, and the communications default is never found.

#include <memory>

#include "platform/audio_capture.h"

namespace velmora::platform::audio {

// Initialises PortAudio; fails with its error text.
Result<std::shared_ptr<AudioHost>> make_portaudio_host();

}  // namespace velmora::platform::audio
