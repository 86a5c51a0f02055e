#pragma once

// The shortcut probe: the store document's `settings` member read a second
// time for its six shortcut keys only, recording which of them the document
// really held (the settings reader fills absent keys with defaults). No
// defaults: absent and null both give "not present"; texts are kept exactly.
// The array form has exactly six values. Callers treat a probe that does not
// read as no probe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::store {

struct StoredSettingsProbe {
  std::optional<std::string> polish_hotkey;
  std::optional<std::string> translate_hotkey;
  std::optional<std::string> ask_hotkey;
  std::optional<std::vector<std::string>> polish_hotkeys;
  std::optional<std::vector<std::string>> translate_hotkeys;
  std::optional<std::vector<std::string>> ask_hotkeys;
  friend bool operator==(const StoredSettingsProbe&, const StoredSettingsProbe&) = default;
};
VELMORA_JSON_DECLARE(StoredSettingsProbe)

// Read from the same document as the store data: only `settings` counts.
struct StoreProbe {
  std::optional<StoredSettingsProbe> settings;
  friend bool operator==(const StoreProbe&, const StoreProbe&) = default;
};
VELMORA_JSON_DECLARE(StoreProbe)

Result<StoredSettingsProbe> deserialize_stored_settings_probe(std::string_view text);
Result<StoredSettingsProbe> stored_settings_probe_from_value(const nlohmann::json& value);
// From a parsed object (or one-element array) holding the `settings` member.
Result<StoreProbe> store_probe_from_value(const nlohmann::json& value);

}  // namespace velmora::store
