/*
 * Lists the input devices and, through the store's repair callback, replaces a microphone setting
 * that no longer fits that list. Listing and storing errors go back to the caller, while a failed
 * announcement is only logged, since the repaired setting is already stored by then.
 */
#include "native_audio/capture_commands.h"

#include "native_audio/log_targets.h"

namespace velmora::native_audio {

Result<std::vector<AudioInputDevice>> list_and_reconcile_input_devices(const NativeAudioCapture& capture,
                                                                       const MicrophoneSettingStore& store) {
  auto devices = request_list_input_devices(capture);
  if (!devices.has_value()) return devices.error();
  std::string previous;
  std::optional<std::string> next;
  // The decision runs under the store lock, so previous and next are copied out for the log lines
  // written after repair returns.
  auto stored = store.repair([&](const std::string& current) {
    previous = current;
    next = reconcile_microphone_selection(current, devices.value());
    return next;
  });
  if (!stored.has_value()) return stored.error();
  if (!stored.value()) return devices;
  if (*next == "auto") {
    log_info(kDeviceListTarget, "[native-audio] reset unavailable microphone selection to auto previous=" + previous);
  } else {
    log_info(kDeviceListTarget,
             "[native-audio] migrated legacy microphone name to stable device id name=" + previous + " id=" + *next);
  }
  if (auto emitted = store.emit_settings_changed(*stored.value()); !emitted.has_value()) {
    log_warn(kDeviceListTarget, "[native-audio] failed to emit reconciled microphone settings: " + emitted.error().message);
  }
  return devices;
}

}  // namespace velmora::native_audio
