#pragma once

// The setup step of the native capture: the capture layer (PortAudio, or
// the scripted source that VELMORA_AUDIO_SCRIPT_WAV names), the mute worker
// on PulseAudio, the audio control thread and the permission services, all
// registered as state; the exit's stop of every capture, and the end of it
// all when the program ends.

#include <chrono>
#include <functional>

#include "state/registry.h"

namespace velmora::lib {

// Stops the process with "failed to start the native audio control thread"
// when the thread cannot be started.
void start_native_audio(state::App& app);
// Posts the stop of every capture; `stopped` once they have stopped.
void stop_native_audio_captures(state::App& app, std::function<void()> stopped = nullptr);
// The end of the program, after the event loop: ends the control thread
// (its capture closed) by the deadline, then unmutes whatever playback is
// still muted. False when the thread did not end: it still runs with what it
// holds, and the caller must end the process without destroying that.
bool shut_down_native_audio(state::App& app, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::lib
