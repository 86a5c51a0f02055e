#pragma once

// The setup step of the native capture: the capture layer (PortAudio, or
// the scripted source that VELMORA_AUDIO_SCRIPT_WAV names), the mute worker
// on PulseAudio, the audio control thread and the permission services, all
// registered as state; and the exit's stop of every capture.

#include "state/registry.h"

namespace velmora::lib {

// Stops the process with "failed to start the native audio control thread"
// when the thread cannot be started.
void start_native_audio(state::App& app);
void stop_native_audio_captures(state::App& app);

}  // namespace velmora::lib
