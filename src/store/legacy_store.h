#pragma once

// Streaming an older store file whose history lives inside the document (a
// top-level `history` array and one in each `accountProfiles` entry). The
// file is read front to back through one 8 KiB buffer; each history record
// goes to the sink as soon as it is read, and only the members that are kept
// are built in memory, so a file of hundreds of MiB never is.
//
// read_legacy_store, collect mode (no storage key): returns the document's
// members without the top-level `history` and `historyStorageKey`; each
// account profile comes back without its `history`, whose records were handed
// to the sink under "legacy:" + the profile's key, and with `historyStorageKey`
// set to that storage key. Top-level mode (a storage key): hands the
// top-level history to the sink under that key and returns an empty object.
// A member met twice is handled twice (a later kept value replaces the
// earlier one; a history array is streamed again).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json/byte_source.h"
#include "common/json/secret_codec.h"
#include "common/result.h"
#include "records/history_item.h"
#include "records/login_state.h"
#include "store/settings_probe.h"
#include "store/store_data.h"

namespace velmora::store {

// Files one record; an error ends the read with that error.
using LegacyHistorySink = std::function<Result<void>(const std::string& storage_key, records::HistoryItem&& item)>;

Result<nlohmann::json> read_legacy_store(json::ByteSource& source, const LegacyHistorySink& sink,
                                         const std::optional<std::string>& storage_key);

inline constexpr std::string_view legacy_migration_failed_prefix = "旧数据迁移失败，原文件已保留：";

struct MigratedStore {
  StoreData data;
  std::optional<StoreProbe> probe;  // none: the older settings held no readable probe
};

using AccountKeyOf = std::function<std::string(const records::LoginState& login)>;

// Takes an older store file over: the first pass collects the document and
// files every account profile's history; the document is then read as the
// store data (and its settings as the probe). Only when the document has no
// account profiles does a second pass file the top-level history, under
// "legacy:" + account_key(login), and a profile is added for that key (its
// booked words from the settings, that storage key, nothing else). Errors:
// the first pass's with legacy_migration_failed_prefix before it; the
// document's and the second pass's as they are; opening the file, the
// system's text. The file is only read.
Result<MigratedStore> migrate_store_history(const std::filesystem::path& source, const LegacyHistorySink& sink,
                                            const AccountKeyOf& account_key, const json::SecretCodec* secrets);

}  // namespace velmora::store
