#pragma once

// From the microphone setting to the input endpoint to open, and the
// microphone list with its flags.
//
// The setting holds "auto" (or a blank text: the automatic choice), a
// device identifier "wasapi:<endpoint id>" (the prefix in any letter case),
// or, from older versions, a device's display name. The automatic choice
// tries the default input, then the communications-role default, then the
// endpoints in the system's order; every fallback is logged. The stored
// setting is never changed here.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/audio_capture.h"

namespace velmora::native_audio {

using DevicePtr = std::shared_ptr<platform::audio::Device>;

inline constexpr std::string_view kNoUsableMicrophone = "Windows 没有可用的麦克风，请在系统声音设置中启用输入设备。";

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_communications_default = false;
  bool is_auto_selected = false;
  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// The endpoint identifier of a device identifier text, or none.
std::optional<std::string> parse_device_id(std::string_view text);
// "wasapi:<endpoint id>", or "读取 Windows 麦克风标识失败：<error>".
Result<std::string> capture_device_identifier(const platform::audio::Device& device);
bool device_name_equals(std::string_view text, const platform::audio::Device& device);

Result<DevicePtr> resolve_capture_device(platform::audio::AudioHost& host);
Result<DevicePtr> select_configured_microphone(platform::audio::AudioHost& host, const std::string& setting);
// The communications-role default's endpoint identifier; balances the COM
// initialisation of the calling thread itself.
Result<std::string> default_communications_input_id(platform::audio::AudioHost& host);

struct DeviceListing {
  std::set<std::string> seen;
  std::optional<std::string> default_id;
  std::optional<std::string> communications_id;
  std::optional<std::string> auto_id;
};
std::optional<AudioInputDevice> describe_input_device(DeviceListing& listing, const platform::audio::Device& device);
Result<std::vector<AudioInputDevice>> build_input_device_list(platform::audio::AudioHost& host);

std::string serialize_input_device_list(const std::vector<AudioInputDevice>& devices);

// The repair of a stale setting against the list: none keeps it, otherwise
// the value to store (a device's id for a unique legacy name, else "auto").
std::optional<std::string> reconcile_microphone_selection(const std::string& value,
                                                          const std::vector<AudioInputDevice>& devices);

}  // namespace velmora::native_audio
