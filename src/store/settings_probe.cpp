/*
 * Maps the two probe structs to their JSON names and reads them from text or from a parsed value.
 * The Record specialisations tie each member to its key, and the functions below only pick the
 * input form and hand over to the shared JSON reader.
 */
#include "store/settings_probe.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

// Specialisations must stand in the json namespace and come before the first use that would
// instantiate them, so this block precedes the readers below.
template <>
struct Record<store::StoredSettingsProbe> {
  using P = store::StoredSettingsProbe;
  static constexpr std::string_view name = "StoredSettingsProbe";
  static constexpr std::size_t min_elements = 6;
  static constexpr auto fields = std::make_tuple(
      absent_omitted("polishHotkey", &P::polish_hotkey), absent_omitted("translateHotkey", &P::translate_hotkey),
      absent_omitted("askHotkey", &P::ask_hotkey), absent_omitted("polishHotkeys", &P::polish_hotkeys),
      absent_omitted("translateHotkeys", &P::translate_hotkeys), absent_omitted("askHotkeys", &P::ask_hotkeys));
};

// The settings member is itself a StoredSettingsProbe, so it is read through the record above.
template <>
struct Record<store::StoreProbe> {
  static constexpr std::string_view name = "StoreProbe";
  static constexpr std::size_t min_elements = 1;
  static constexpr auto fields = std::make_tuple(absent_omitted("settings", &store::StoreProbe::settings));
};

}  // namespace velmora::json

namespace velmora::store {

VELMORA_JSON_RECORD(StoredSettingsProbe)
VELMORA_JSON_RECORD(StoreProbe)

Result<StoredSettingsProbe> deserialize_stored_settings_probe(std::string_view text) {
  return json::from_text<StoredSettingsProbe>(text);
}

Result<StoredSettingsProbe> stored_settings_probe_from_value(const nlohmann::json& value) {
  return json::from_value<StoredSettingsProbe>(value);
}

Result<StoreProbe> store_probe_from_value(const nlohmann::json& value) {
  return json::from_value<StoreProbe>(value);
}

}  // namespace velmora::store
