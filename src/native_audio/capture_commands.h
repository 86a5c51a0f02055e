#pragma once

// What the native capture commands do beyond one request: the microphone
// list with the repair of a stale microphone setting.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "native_audio/audio_control.h"

namespace velmora::native_audio {

// The settings store as the repair sees it. `repair` runs `decide` on the
// current setting with the store lock held; when it answers a new value the
// settings are stored (update_settings) before the lock is released, and
// `repair` answers the stored settings' JSON, or the store's error.
struct MicrophoneSettingStore {
  std::function<Result<std::optional<std::string>>(
      const std::function<std::optional<std::string>(const std::string& current)>& decide)>
      repair;
  std::function<Result<void>(const std::string& settings_json)> emit_settings_changed;
};

// The device list of the control thread; a stale setting is repaired once
// and announced with "settings:changed". The list answered is the one that
// was reconciled (its flags are not recomputed).
Result<std::vector<AudioInputDevice>> list_and_reconcile_input_devices(const NativeAudioCapture& capture,
                                                                       const MicrophoneSettingStore& store);

}  // namespace velmora::native_audio
