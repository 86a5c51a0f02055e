#pragma once

// The setup step of the native capture: the capture layer (PortAudio, or
// the scripted source that VELMORA_AUDIO_SCRIPT_WAV names), the mute worker
// on PulseAudio, the audio control thread and the permission services, all
// registered as state; the exit's stop of every capture, and the end of it
// all when the program ends.

#include <chrono>
#include <functional>

#include "platform/audio_capture.h"
#include "platform/output_mute.h"
#include "state/registry.h"
#include "windows_output_mute/output_mute.h"

namespace velmora::app {

// What the capture runs on: the program's own (PortAudio or the scripted
// file, PulseAudio's sinks) or a test's.
struct NativeAudioPlatform {
  std::shared_ptr<platform::audio::AudioHost> host;
  std::shared_ptr<platform::output_mute::OutputEndpoints> endpoints;
  output_mute::OutputMuteTiming mute_timing;
};

// Stops the process with "failed to start the native audio control thread"
// when the thread cannot be started.
void start_native_audio(state::App& app);
void start_native_audio(state::App& app, NativeAudioPlatform platform);
// The exit: no capture starts after it, so a request that waits for an
// audio host still being made (a device scan that does not end) stops
// waiting and answers as without devices.
void stop_waiting_for_audio_host(state::App& app);
// Posts the stop of every capture; `stopped` once they have stopped.
void stop_native_audio_captures(state::App& app, std::function<void()> stopped = nullptr);
// The end of the program, after the event loop: ends the control thread
// (its capture closed) by the deadline, then unmutes whatever playback is
// still muted. False when the thread did not end, or when the audio host's
// making (the device scan) has not ended a short while after the exit
// stopped waiting for it: it still runs with what it holds, and the caller
// must end the process without destroying that.
bool shut_down_native_audio(state::App& app, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::app
