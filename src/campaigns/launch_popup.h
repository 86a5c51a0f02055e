#pragma once

// The launch pop-up: a campaign picture with an optional link that the main
// window may show a signed-in user. The host fetches and checks the
// placement, applies its date window and display rule against the store's
// counters, and keeps the one offer it handed out under a fresh token, so
// that marking and opening act only on what was really offered, in the same
// window, environment and login.
//
// Overlapping fetches are settled by a generation counter: every fetch that
// gets past its preconditions takes a new generation and drops the offer,
// and only a fetch still the newest when its answer arrives installs one.
// The state's lock is taken before the store's (the store neighbours below run
// under the store lock and are called with the state locked), and nothing is
// locked while the request runs.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/login_state.h"
#include "store/store_data.h"

namespace velmora::campaigns {

inline constexpr std::uint64_t kLaunchPopupBodyCap = 262'144;
inline constexpr std::int64_t kDayMs = 86'400'000;

struct Frequency {
  enum class Mode { interval_days, max_displays };
  Mode mode = Mode::max_displays;
  std::uint32_t value = 0;
  friend bool operator==(const Frequency&, const Frequency&) = default;
};

struct LaunchPopupConfig {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;  // the named end minute plus one minute: the window closes there
  std::string campaign_id;          // trimmed
  std::optional<std::string> link_url;
  std::string image_url;
  Frequency frequency;
  friend bool operator==(const LaunchPopupConfig&, const LaunchPopupConfig&) = default;
};

// {"mode": ..., "value": ...} in either order (other members skipped, either
// one missing or repeated refused) or [mode, value]. `mode_or_value_repeated`
// is what the text showed: a parsed object keeps only the later member.
Result<Frequency> read_frequency(const nlohmann::json& value, bool mode_or_value_repeated = false);

// The runtime item's text; none when a check fails. `force` lets a disabled
// placement through.
std::optional<LaunchPopupConfig> parse_launch_popup_config(std::string_view body_text, bool force);

// ["<environment>","desktop-client","<campaignId>"], compact, non-ASCII as is.
std::string launch_popup_display_key(std::string_view environment, std::string_view campaign_id);

bool inside_date_window(const LaunchPopupConfig& config, std::int64_t now_unix_ms);
bool display_allowed(const LaunchPopupConfig& config, const std::optional<store::LaunchPopupDisplayRecord>& record,
                     std::int64_t now_unix_ms);

// The store's display counters, valid only inside `LaunchPopupNeighbours::with_store`.
struct DisplayCounters {
  std::function<std::optional<store::LaunchPopupDisplayRecord>(const std::string& key)> record;
  // Counts one display at `now` and writes the store file; an error when the
  // file could not be written (the count stays in memory).
  std::function<Result<void>(const std::string& key, std::int64_t now_unix_ms)> count;
};

// The main window, the settings, the login and the store; the request, the
// clock, new tokens and the link opener ride along.
struct LaunchPopupNeighbours {
  // The window's label is "main" and it reports, asked in this order, that it
  // is focused, visible and not minimized; a failed query counts as false.
  std::function<bool(const std::string& label)> is_active_main_window;
  std::function<bool()> test_mode_enabled;
  // A copy of the stored login state; none while signed out or onboarding.
  std::function<std::optional<records::LoginState>()> login_snapshot;
  // "production" or "test"; none when the service configuration cannot be resolved.
  std::function<std::optional<std::string>()> environment;
  // The runtime item's body text for the environment (capped), or none.
  std::function<std::optional<std::string>(const std::string& environment)> fetch;
  // Runs `use` under the store lock; false when the store is not open.
  std::function<bool(const std::function<void(const DisplayCounters&)>& use)> with_store;
  std::function<std::int64_t()> now_unix_ms;
  std::function<std::string()> new_token;  // a random version 4 UUID, lower case
  std::function<Result<void>(const std::string& link)> open_link;
};

class LaunchPopupState {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::campaigns::LaunchPopupState";

  explicit LaunchPopupState(LaunchPopupNeighbours neighbours);

  // The pop-up's JSON ({token, campaignId, imageUrl, linkUrl, validUntil}) or
  // "null". Blocks on the request: run it off the main thread.
  std::string get(const std::string& window, bool force);
  // True when the display was counted (or a forced offer was marked shown).
  bool mark_shown(const std::string& window, const std::string& token);
  // Opens the offer's link; the rejection text otherwise.
  Result<void> open_link(const std::string& window, const std::string& token);

 private:
  struct Entry {
    LaunchPopupConfig config;
    std::string token;
    records::LoginState login;
    std::string environment;
    bool shown = false;
    bool forced = false;
  };

  bool force_allowed(bool force) const;
  // Under mutex_: the entry when its token, environment and login still match.
  Entry* matching_entry(const std::string& token, const std::string& environment, const records::LoginState& login);

  LaunchPopupNeighbours neighbours_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::optional<Entry> entry_;
};

}  // namespace velmora::campaigns
