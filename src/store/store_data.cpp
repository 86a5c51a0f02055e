/*
 * Maps the store document and two of its nested records to JSON names, and offers thin entry
 * points that read and write them through the json helpers. The Record specializations tie each
 * name to a struct member and say how an absent or empty value is treated; the functions below add
 * the secret codec and the nesting limit where they apply.
 */
#include "store/store_data.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

template <>
struct Record<store::FnUsageSnapshot> {
  static constexpr std::string_view name = "FnUsageSnapshot";
  static constexpr std::size_t min_elements = 2;
  static constexpr auto fields = std::make_tuple(required("existed", &store::FnUsageSnapshot::existed),
                                                 absent_omitted("value", &store::FnUsageSnapshot::value));
};

template <>
struct Record<store::LaunchPopupDisplayRecord> {
  using L = store::LaunchPopupDisplayRecord;
  static constexpr std::string_view name = "LaunchPopupDisplayRecord";
  static constexpr auto fields =
      std::make_tuple(required("count", &L::count), required("lastDisplayedAtMs", &L::last_displayed_at_ms));
};

template <>
struct Record<store::StoreData> {
  using S = store::StoreData;
  static constexpr std::string_view name = "StoreData";
  // These strings are the names in the store file, so renaming one makes values already on disk
  // unreadable under the new name. The token is marked concealed so that it passes through the
  // codec.
  static constexpr auto fields = std::make_tuple(
      absent_omitted("acquisition", &S::acquisition), absent_omitted("installChannel", &S::install_channel),
      defaulted("deviceId", &S::device_id), defaulted_unless_empty("sentryDailyAliveDays", &S::sentry_daily_alive_days),
      defaulted("settings", &S::settings), defaulted("login", &S::login),
      absent_omitted("accountSessionToken", &S::account_session_token).concealed(),
      defaulted("history", &S::history), defaulted("accountProfiles", &S::account_profiles),
      defaulted("recorderShortcutTipShown", &S::recorder_shortcut_tip_shown),
      defaulted("launchPopupDisplays", &S::launch_popup_displays),
      absent_omitted("typingHintDismissedDate", &S::typing_hint_dismissed_date),
      absent_omitted("typingHintLastShownAtMs", &S::typing_hint_last_shown_at_ms),
      absent_null("fnUsageOverride", &S::fn_usage_override), defaulted("legacyInstallation", &S::legacy_installation),
      defaulted("legacyAutostartCleanupComplete", &S::legacy_autostart_cleanup_complete));
};

}  // namespace velmora::json

namespace velmora::store {

// Has to follow the specializations above: C++ requires an explicit specialization to be declared
// before any use that would instantiate the template.
VELMORA_JSON_RECORD(FnUsageSnapshot)
VELMORA_JSON_RECORD(LaunchPopupDisplayRecord)
VELMORA_JSON_RECORD(StoreData)

Result<StoreData> parse_store_document(std::string_view bytes, const json::SecretCodec* secrets) {
  return json::from_text<StoreData>(bytes, secrets, store_nesting_depth);
}

// Reads without a codec, so probing a file needs no access to the secrets.
Result<StoreProbe> parse_store_probe(std::string_view bytes) {
  return json::from_text<StoreProbe>(bytes, nullptr, store_nesting_depth);
}

// The value is handed over as an rvalue, so the caller must not rely on its contents afterwards.
Result<StoreData> store_data_from_value(nlohmann::json&& value, const json::SecretCodec* secrets) {
  return json::from_value<StoreData>(std::move(value), secrets);
}

Result<FnUsageSnapshot> read_fn_usage_snapshot_json(std::string_view text) {
  return json::from_text<FnUsageSnapshot>(text);
}

Result<FnUsageSnapshot> fn_usage_snapshot_from_map(nlohmann::json&& value) {
  return json::from_value<FnUsageSnapshot>(std::move(value));
}

// The codec is a reference here, where the readers take a pointer that may be null, so a store
// cannot be written without supplying one.
Result<void> write_store_json(const StoreData& data, json::ByteSink& sink, const json::SecretCodec& secrets) {
  return json::write_text(data, sink, &secrets);
}

Result<std::string> store_json_text(const StoreData& data, const json::SecretCodec& secrets) {
  return json::to_text(data, secrets);
}

}  // namespace velmora::store
