#pragma once

// The repairs a load applies once to values an older version or a hand edit
// may have left invalid: device id, shortcuts, retention days, microphone id
// and the account profiles.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/dictation_settings.h"
#include "store/local_store.h"
#include "store/settings_probe.h"

namespace velmora::store {

// Without leading and trailing space, tab, line feed, carriage return, form feed, vertical tab.
std::string_view trim_white_space(std::string_view text);

// Trimmed, 1 to 128 bytes; otherwise a new id from `new_uuid`.
std::string normalize_device_id(std::string_view stored, const std::function<std::string()>& new_uuid);

// "+"-separated parts trimmed, empty parts dropped, ASCII lower case.
std::string normalized_chord(std::string_view chord);
// At most three valid, distinct chords (trimmed); none valid gives {fallback}.
std::vector<std::string> sanitize_hotkey_list(const std::vector<std::string>& list, const std::string& fallback);

bool is_kept_retention_days(std::optional<std::uint16_t> days);  // absent, 1, 7 or 30

void repair_settings(records::DictationSettings& settings, const std::optional<StoreProbe>& probe);
// Profiles repaired, the stored login's profile made current (or created).
void repair_account_profiles(LocalStore& store);
// Items counted and sorted newest first; a duration of 0 becomes absent.
void normalize_history_list(std::vector<records::HistoryItem>& items, const StoreSeams& seams);

}  // namespace velmora::store
