/*
 * Maps the per-account store entry and its retention policy to JSON through one field table each.
 * The text readers parse a string, while the map readers consume a value that is already parsed;
 * both return the JSON layer's result or error unchanged.
 */
#include "store/account_local_data.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

template <>
struct Record<store::HistoryRetentionPolicy> {
  using P = store::HistoryRetentionPolicy;
  static constexpr std::string_view name = "HistoryRetentionPolicy";
  // An absent day count still appears in the output as null, unlike the optional members of
  // AccountLocalData, which are left out altogether.
  static constexpr auto fields = std::make_tuple(defaulted("keepHistory", &P::keep_history),
                                                 absent_null("historyRetentionDays", &P::history_retention_days));
};

template <>
struct Record<store::AccountLocalData> {
  using A = store::AccountLocalData;
  static constexpr std::string_view name = "AccountLocalData";
  // The key strings are the file format: a renamed key would no longer find its value in files
  // already written.
  static constexpr auto fields = std::make_tuple(
      defaulted("history", &A::history), defaulted("bookedWords", &A::booked_words),
      absent_omitted("audioStorageKey", &A::audio_storage_key),
      absent_omitted("historyStorageKey", &A::history_storage_key),
      absent_omitted("historyRetention", &A::history_retention));
};

}  // namespace velmora::json

namespace velmora::store {

VELMORA_JSON_RECORD(HistoryRetentionPolicy)
VELMORA_JSON_RECORD(AccountLocalData)

Result<AccountLocalData> read_account_local_data_json(std::string_view text) {
  return json::from_text<AccountLocalData>(text);
}

// The parsed value is moved onwards, so the caller must not rely on its content afterwards.
Result<AccountLocalData> account_local_data_from_map(nlohmann::json&& value) {
  return json::from_value<AccountLocalData>(std::move(value));
}

Result<AccountProfiles> account_profiles_from_map(nlohmann::json&& value) {
  return json::from_value<AccountProfiles>(std::move(value));
}

Result<HistoryRetentionPolicy> read_history_retention_json(std::string_view text) {
  return json::from_text<HistoryRetentionPolicy>(text);
}

Result<HistoryRetentionPolicy> history_retention_from_map(nlohmann::json&& value) {
  return json::from_value<HistoryRetentionPolicy>(std::move(value));
}

}  // namespace velmora::store
