#pragma once

// The store document: the sixteen members of the store file, read all or
// nothing. No member is required (the empty object, or the empty array, is
// the empty store); a member that fails to read fails the whole document;
// the three maps are ordered by key bytes and take the later of two members
// with one name.
//
// Secrets at rest: `accountSessionToken` and the login's `pci`, `pc` and `tp`
// are held in the protected form. Readers and writers given a SecretCodec
// (store/credential_form.h) turn them into plain text and back; a value that
// cannot be unprotected reads as absent, and the codec logs why.

#include <cstddef>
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
#include "store/account_local_data.h"
#include "store/acquisition_state.h"
#include "store/calendar_date.h"
#include "records/dictation_settings.h"
#include "records/login_state.h"
#include "store/settings_probe.h"

namespace velmora::json {
class ByteSink;
}

namespace velmora::store {

struct FnUsageSnapshot {
  bool existed = false;               // required
  std::optional<std::int32_t> value;  // left out when absent
  friend bool operator==(const FnUsageSnapshot&, const FnUsageSnapshot&) = default;
};
VELMORA_JSON_DECLARE(FnUsageSnapshot)

struct LaunchPopupDisplayRecord {
  std::uint64_t count = 0;                // required
  std::int64_t last_displayed_at_ms = 0;  // required
  friend bool operator==(const LaunchPopupDisplayRecord&, const LaunchPopupDisplayRecord&) = default;
};
VELMORA_JSON_DECLARE(LaunchPopupDisplayRecord)

struct StoreData {
  std::optional<AcquisitionState> acquisition;
  std::optional<std::string> install_channel;
  std::string device_id;
  std::map<std::string, std::string> sentry_daily_alive_days;  // left out when empty
  records::DictationSettings settings;
  records::LoginState login;
  std::optional<std::string> account_session_token;
  std::vector<records::HistoryItem> history;
  AccountProfiles account_profiles;
  bool recorder_shortcut_tip_shown = false;
  std::map<std::string, LaunchPopupDisplayRecord> launch_popup_displays;
  std::optional<CalendarDate> typing_hint_dismissed_date;
  std::optional<std::int64_t> typing_hint_last_shown_at_ms;
  std::optional<FnUsageSnapshot> fn_usage_override;  // written as null when absent
  bool legacy_installation = false;
  bool legacy_autostart_cleanup_complete = false;

  friend bool operator==(const StoreData&, const StoreData&) = default;
};
VELMORA_JSON_DECLARE(StoreData)

// A store file nests one level deeper than a history record may on its own
// (128 levels counted from the top of the file).
inline constexpr std::size_t store_nesting_depth = 128;

// The bytes of a store file: exactly one value with only space, tab, line
// feed and carriage return around it (a byte-order mark is refused).
Result<StoreData> parse_store_document(std::string_view bytes, const json::SecretCodec* secrets);
// The probe from the same bytes; callers treat a failure as no probe.
Result<StoreProbe> parse_store_probe(std::string_view bytes);
// A parsed document (an older store assembled by the migration), taken over.
Result<StoreData> store_data_from_value(nlohmann::json&& value, const json::SecretCodec* secrets);

Result<FnUsageSnapshot> read_fn_usage_snapshot_json(std::string_view text);
Result<FnUsageSnapshot> fn_usage_snapshot_from_map(nlohmann::json&& value);

// The compact store text, members in declaration order, secrets protected;
// fails when a secret cannot be protected or the sink fails. A partly
// written text is the caller's to discard.
Result<void> write_store_json(const StoreData& data, json::ByteSink& sink, const json::SecretCodec& secrets);
Result<std::string> store_json_text(const StoreData& data, const json::SecretCodec& secrets);

}  // namespace velmora::store
