#pragma once

// The capture layer over PortAudio (ALSA here, PulseAudio through ALSA's
// pulse device). Endpoint identifiers are "<host API>/<device name>". There
// is no RAW stream option and no communications role: open_raw answers
// unsupported, and the communications default is never found.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/audio_capture.h"

namespace velmora::platform::audio {

// Initialises PortAudio; fails with its error text. With `messages`, what
// ALSA and JACK report from then on goes there instead of to standard error
// (a device scan on a machine without a sound card prints dozens of their
// configuration errors); the last host made with one keeps it.
Result<std::shared_ptr<AudioHost>> make_portaudio_host(SoundLibraryMessages messages = {});

}  // namespace velmora::platform::audio
