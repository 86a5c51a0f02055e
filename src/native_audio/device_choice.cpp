/*
 * Turns a stored microphone setting into an input device to capture from, and builds the flagged
 * microphone list by the same rules. select_configured_microphone tries the setting as an
 * identifier, then as a display name, and otherwise hands over to resolve_capture_device, which
 * walks the default, communications and enumerated devices in that order. build_input_device_list
 * runs that same automatic choice to learn which entry to flag, so list and capture agree on
 * "auto" while the system's devices stay the same. Prefixed identifiers, not names, tell devices
 * apart. No state is kept between calls: the host is asked afresh.
 */
#include "native_audio/device_choice.h"

#include <algorithm>

#include "common/text.h"
#include "native_audio/log_targets.h"
#include "shell/reply.h"

namespace velmora::native_audio {

using platform::audio::AudioHost;
using platform::audio::CommunicationsLookup;
using platform::audio::Device;

namespace {

constexpr std::string_view kPrefix = "wasapi";

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Usable means that the device reports a default input configuration at this moment. The query is
// repeated on each call, so the answer can change between two checks.
bool usable(const Device& device) { return device.default_input_config().has_value(); }

// Why the communications default cannot serve, or the device when it can.
struct CommunicationsFallback {
  // Null exactly when communications_fallback gave up; reason then holds the text for the log and
  // is empty otherwise.
  DevicePtr device;
  std::string reason;
};

// Adds the prefix and takes it off again through parse_device_id, so device_by_id receives the
// bare endpoint identifier. A failing step ends the chain with its own reason, which
// resolve_capture_device logs at debug level instead of returning it as an error.
CommunicationsFallback communications_fallback(AudioHost& host) {
  auto endpoint = default_communications_input_id(host);
  if (!endpoint.has_value()) return {nullptr, endpoint.error().message};
  auto parsed = parse_device_id("wasapi:" + endpoint.value());
  if (!parsed) return {nullptr, "解析 Windows 默认通信麦克风标识失败：not a device identifier"};
  DevicePtr device = host.device_by_id(*parsed);
  if (!device) return {nullptr, "Windows 默认通信麦克风当前不可用。"};
  auto config = device->default_input_config();
  if (!config.has_value()) return {nullptr, "Windows 默认通信麦克风配置不可用：" + config.error().message};
  return {device, {}};
}

}  // namespace

// Only the first colon counts and it must stand right after the prefix, at index 6. "WASAPI:{a}:b"
// gives "{a}:b", while "Mic: USB" has its colon at 3 and gives none. "wasapi:" alone gives an
// empty string, which is not the same as none.
std::optional<std::string> parse_device_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon != kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    // Folds just A to Z by hand, so the comparison does not depend on the locale.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kPrefix[i]) return std::nullopt;
  }
  return std::string(text.substr(colon + 1));
}

Result<std::string> capture_device_identifier(const Device& device) {
  auto id = device.endpoint_id();
  if (!id.has_value()) return make_error(ErrorCode::unavailable, "读取 Windows 麦克风标识失败：" + id.error().message);
  return "wasapi:" + id.value();
}

bool device_name_equals(std::string_view text, const Device& device) { return device.name() == text; }

Result<DevicePtr> resolve_capture_device(AudioHost& host) {
  // Holds the default's identifier, entered before its usability check. Once the default has
  // failed that check, the later stages use this to pass over the same endpoint when it turns up
  // again.
  std::set<std::string> tried;
  if (DevicePtr fallback_default = host.default_input_device()) {
    if (auto id = capture_device_identifier(*fallback_default); id.has_value()) tried.insert(id.value());
    if (usable(*fallback_default)) return fallback_default;
    log_warn(kCaptureTarget, "[native-audio] Windows default input device has no usable input configuration device=" +
                                 fallback_default->name());
  } else {
    log_warn(kCaptureTarget, "[native-audio] Windows reports no default input device; searching enumerated devices");
  }

  CommunicationsFallback communications = communications_fallback(host);
  if (communications.device) {
    auto id = capture_device_identifier(*communications.device);
    // One endpoint can hold both default roles. If it was already tried, control drops to the
    // enumeration without a log line; an identifier that cannot be read counts as a different
    // device.
    if (!id.has_value() || !tried.contains(id.value())) {
      log_info(kCaptureTarget, "[native-audio] using Windows communications-default input as automatic fallback device=" +
                                   communications.device->name());
      return communications.device;
    }
  } else {
    log_debug(kCaptureTarget,
              "[native-audio] Windows communications-default input fallback is unavailable: " + communications.reason);
  }

  auto devices = host.input_devices();
  if (!devices.has_value()) {
    return make_error(ErrorCode::unavailable, "读取 Windows 麦克风列表失败：" + devices.error().message);
  }
  for (const DevicePtr& device : devices.value()) {
    // A device is skipped only on a known identifier; one whose identifier cannot be read is still
    // probed.
    if (auto id = capture_device_identifier(*device); id.has_value() && tried.contains(id.value())) continue;
    auto config = device->default_input_config();
    if (config.has_value()) {
      log_info(kCaptureTarget, "[native-audio] using enumerated Windows input device fallback device=" + device->name());
      return device;
    }
    log_debug(kCaptureTarget, "[native-audio] skipping unusable Windows input device device=" + device->name() +
                                  " error=" + config.error().message);
  }
  return make_error(ErrorCode::not_found, std::string(kNoUsableMicrophone));
}

// A setting that parses as an identifier but leads to no usable device is still compared with the
// display names before the automatic choice takes over. If the enumeration needed for that
// comparison fails, its error is returned and the automatic choice is not tried.
Result<DevicePtr> select_configured_microphone(AudioHost& host, const std::string& setting) {
  if (setting == "auto" || is_blank(setting)) return resolve_capture_device(host);
  if (auto endpoint = parse_device_id(setting)) {
    if (DevicePtr device = host.device_by_id(*endpoint); device && usable(*device)) return device;
  }
  auto devices = host.input_devices();
  if (!devices.has_value()) return make_error(ErrorCode::unavailable, "读取麦克风列表失败：" + devices.error().message);
  DevicePtr first;
  bool ambiguous = false;
  for (const DevicePtr& device : devices.value()) {
    if (!device_name_equals(setting, *device)) continue;
    // With two devices both named "Microphone" the name cannot tell which one was meant, so the
    // search stops and neither is picked by name. Usability is checked after the loop, so an
    // unusable namesake makes the name ambiguous too.
    if (first) {
      ambiguous = true;
      break;
    }
    first = device;
  }
  if (ambiguous) {
    log_warn(kCaptureTarget, "[native-audio] legacy microphone name is ambiguous; user selection is required device=" + setting);
  } else if (first && usable(*first)) {
    return first;
  }
  log_warn(kCaptureTarget, "[native-audio] selected microphone is unavailable; falling back to default device=" + setting);
  return resolve_capture_device(host);
}

Result<std::string> default_communications_input_id(AudioHost& host) {
  const std::int32_t initialized = host.com_initialize();
  // kComOk and kComFalse both count as a successful initialisation and each needs its own
  // uninitialise. kComChangedMode means the thread already runs COM in another mode: the lookup
  // can go ahead, but there is nothing of ours to undo.
  const bool balance = initialized == platform::audio::kComOk || initialized == platform::audio::kComFalse;
  if (!balance && initialized != platform::audio::kComChangedMode) {
    return make_error(ErrorCode::unavailable,
                      "初始化 Windows 音频设备查询失败：" + platform::audio::hresult_text(initialized));
  }
  // The outcome is stored before COM is released, and the switch below works on that stored
  // outcome alone.
  const CommunicationsLookup lookup = host.communications_default_endpoint();
  if (balance) host.com_uninitialize();
  switch (lookup.failed) {
    case CommunicationsLookup::Failed::none: return lookup.endpoint_id;
    case CommunicationsLookup::Failed::enumerator:
      return make_error(ErrorCode::unavailable, "创建 Windows 音频设备枚举器失败：" + lookup.error);
    case CommunicationsLookup::Failed::endpoint:
      return make_error(ErrorCode::unavailable, "读取 Windows 默认通信麦克风失败：" + lookup.error);
    case CommunicationsLookup::Failed::endpoint_id:
      return make_error(ErrorCode::unavailable, "读取 Windows 默认通信麦克风标识失败：" + lookup.error);
    case CommunicationsLookup::Failed::id_text:
      return make_error(ErrorCode::unavailable, "解析 Windows 默认通信麦克风标识失败：" + lookup.error);
  }
  return make_error(ErrorCode::internal, "读取 Windows 默认通信麦克风失败：unknown");
}

std::optional<AudioInputDevice> describe_input_device(DeviceListing& listing, const Device& device) {
  AudioInputDevice entry;
  entry.name = device.name();
  auto id = capture_device_identifier(device);
  if (!id.has_value()) return std::nullopt;
  entry.id = id.value();
  if (is_blank(entry.name) || is_blank(entry.id)) return std::nullopt;
  // Recorded before the usability check, so the first occurrence settles an identifier: a repeat
  // is dropped even if the first one turned out unusable.
  if (!listing.seen.insert(entry.id).second) return std::nullopt;
  if (!usable(device)) return std::nullopt;
  // An optional without a value never equals a string, so a role that could not be looked up flags
  // no entry.
  entry.is_default = listing.default_id == entry.id;
  entry.is_communications_default = listing.communications_id == entry.id;
  entry.is_auto_selected = listing.auto_id == entry.id;
  return entry;
}

// The three roles are looked up first, and a failure there only leaves the matching flag false on
// every entry; a failed enumeration is what fails the list. The automatic choice writes its
// fallback log lines on each list build as well.
Result<std::vector<AudioInputDevice>> build_input_device_list(AudioHost& host) {
  DeviceListing listing;
  if (DevicePtr fallback_default = host.default_input_device()) {
    if (auto id = capture_device_identifier(*fallback_default); id.has_value()) listing.default_id = id.value();
  }
  if (auto chosen = resolve_capture_device(host); chosen.has_value()) {
    if (auto id = capture_device_identifier(*chosen.value()); id.has_value()) listing.auto_id = id.value();
  }
  if (auto communications = default_communications_input_id(host); communications.has_value()) {
    listing.communications_id = "wasapi:" + communications.value();
  } else {
    log_debug(kCaptureTarget,
              "[native-audio] Windows communications input role is unavailable: " + communications.error().message);
  }
  auto devices = host.input_devices();
  if (!devices.has_value()) return make_error(ErrorCode::unavailable, "读取麦克风列表失败：" + devices.error().message);
  std::vector<AudioInputDevice> entries;
  for (const DevicePtr& device : devices.value()) {
    if (auto entry = describe_input_device(listing, *device)) entries.push_back(std::move(*entry));
  }
  // Puts the automatic choice first, then the default, then the rest by name in byte order.
  // Identifiers are unique in the list, so at most one entry carries each flag, and equal names
  // keep the enumeration order.
  std::stable_sort(entries.begin(), entries.end(), [](const AudioInputDevice& a, const AudioInputDevice& b) {
    if (a.is_auto_selected != b.is_auto_selected) return a.is_auto_selected;
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return entries;
}

std::string serialize_input_device_list(const std::vector<AudioInputDevice>& devices) {
  std::string text = "[";
  for (const auto& device : devices) {
    // Text longer than the opening bracket means an entry is already written; an empty list gives
    // "[]".
    if (text.size() > 1) text += ',';
    text += "{\"id\":" + shell::json_quote(device.id) + ",\"name\":" + shell::json_quote(device.name) +
            ",\"isDefault\":" + (device.is_default ? "true" : "false") +
            ",\"isCommunicationsDefault\":" + (device.is_communications_default ? "true" : "false") +
            ",\"isAutoSelected\":" + (device.is_auto_selected ? "true" : "false") + "}";
  }
  return text + "]";
}

std::optional<std::string> reconcile_microphone_selection(const std::string& value,
                                                          const std::vector<AudioInputDevice>& devices) {
  if (value == "auto" || is_blank(value)) return std::nullopt;
  const AudioInputDevice* named = nullptr;
  int names = 0;
  for (const auto& device : devices) {
    // An identifier match keeps the setting at once, whatever name matches were counted before it.
    if (device.id == value) return std::nullopt;
    if (device.name == value) {
      named = &device;
      ++names;
    }
  }
  // A name found twice counts 2 and ends as "auto", just like a value that matches nothing.
  if (names == 1) return named->id;
  return std::string("auto");
}

}  // namespace velmora::native_audio
