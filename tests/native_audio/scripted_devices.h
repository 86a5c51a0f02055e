#pragma once

// Endpoint rows for the scripted source, and a log capture that keeps only
// the native capture's own lines.

#include <string>
#include <vector>

#include "platform/audio_scripted.h"

namespace velmora::native_audio::test {

inline platform::audio::ScriptedDevice mic(std::string id, std::string name,
                                           platform::audio::InputConfig config = {2, 48000,
                                                                                  platform::audio::SampleFormat::F32}) {
  platform::audio::ScriptedDevice row;
  row.endpoint_id = std::move(id);
  row.name = std::move(name);
  row.config = config;
  row.script.frames_per_packet = 480;
  return row;
}

inline platform::audio::ScriptedDevice unusable(std::string id, std::string name) {
  auto row = mic(std::move(id), std::move(name));
  row.config_error = "AUDCLNT_E_DEVICE_INVALIDATED";
  return row;
}

}  // namespace velmora::native_audio::test
