#pragma once

// What the store keeps per account key ("guest" or "account-" and an MD5
// hex digest) in the document's `accountProfiles` map, and the account's
// history retention policy. Every member is optional when read; an empty
// object (or array) is an entry with no history, empty booked words, no keys
// and no policy. The readers accept any day count from 0 to 65,535; loading
// the store keeps only 1, 7 and 30.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"
#include "common/result.h"
#include "records/history_item.h"

namespace velmora::store {

struct HistoryRetentionPolicy {
  bool keep_history = true;
  std::optional<std::uint16_t> history_retention_days;  // written as null when absent
  friend bool operator==(const HistoryRetentionPolicy&, const HistoryRetentionPolicy&) = default;
};
VELMORA_JSON_DECLARE(HistoryRetentionPolicy)

struct AccountLocalData {
  std::vector<records::HistoryItem> history;
  std::string booked_words;
  std::optional<std::string> audio_storage_key;
  std::optional<std::string> history_storage_key;
  std::optional<HistoryRetentionPolicy> history_retention;
  friend bool operator==(const AccountLocalData&, const AccountLocalData&) = default;
};
VELMORA_JSON_DECLARE(AccountLocalData)

using AccountProfiles = std::map<std::string, AccountLocalData>;

Result<AccountLocalData> read_account_local_data_json(std::string_view text);
Result<AccountLocalData> account_local_data_from_map(nlohmann::json&& value);
// A parsed `accountProfiles` object; a later member of one name replaces the earlier.
Result<AccountProfiles> account_profiles_from_map(nlohmann::json&& value);
Result<HistoryRetentionPolicy> read_history_retention_json(std::string_view text);
Result<HistoryRetentionPolicy> history_retention_from_map(nlohmann::json&& value);

}  // namespace velmora::store
