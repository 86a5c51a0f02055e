#pragma once

// Remotely configured campaign items of the runtime JSON store: the reading
// of campaign times and https links that every item shares, the store
// request itself, and the homepage activity (a banner picture and its link
// for the main window's home page, valid within an optional date window and
// aimed at the desktop client among other channels).
//
// Nothing here keeps state, logs or retries: every fetch decides from the
// item and the current time alone, and any failed rule means "nothing".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "state/http_client.h"

namespace velmora::campaigns {

inline constexpr std::chrono::milliseconds kRuntimeStoreTimeout{8'000};
inline constexpr std::size_t kMaxLinkBytes = 4096;
inline constexpr std::int64_t kEndMinuteMs = 60'000;

// The runtime JSON store's origins; the environment label picks one.
inline constexpr char kProductionRuntimeStore[] = "https://runtime.orvane-velmora.com";
inline constexpr char kTestRuntimeStore[] = "https://runtime-test.orvane-velmora.com";

// "production" for the server profile prod, "test" for every other.
std::string_view environment_label(bool production_profile);
std::string_view runtime_store_base(std::string_view environment_label);

// none: no time; a time in Unix milliseconds; an error: invalid. Times are
// written "YYYY-MM-DDTHH:MM+08:00" exactly.
Result<std::optional<std::int64_t>> parse_campaign_time(const nlohmann::json& object, std::string_view member);

// The WHATWG serialization of an https link without credentials of 8 to
// 4,096 bytes after trimming, or none.
std::optional<std::string> normalize_https_link(const nlohmann::json& value);

// GET <base>/api/v1/runtime/projects/velmora/items?key=<key>, Accept JSON,
// 8 s for the whole exchange; a status outside 200..299, a transport
// failure, a body over `max_body_bytes` or one that is not JSON: none.
// The same request, its body as text.
std::optional<std::string> fetch_runtime_text(const state::HttpClient& http, std::string_view base,
                                              std::string_view key,
                                              std::optional<std::uint64_t> max_body_bytes = std::nullopt);
std::optional<nlohmann::json> fetch_runtime_item(const state::HttpClient& http, std::string_view base,
                                                 std::string_view key,
                                                 std::optional<std::uint64_t> max_body_bytes = std::nullopt);

struct HomepageActivity {
  std::string image_url;
  std::string link_url;
  std::optional<std::int64_t> valid_until;
  friend bool operator==(const HomepageActivity&, const HomepageActivity&) = default;
};
std::string homepage_activity_json(const HomepageActivity& activity);

bool has_desktop_client_channel(const nlohmann::json& channels);
std::optional<HomepageActivity> parse_homepage_activity(const nlohmann::json& body, std::int64_t now_unix_ms);

// The activity for the environment, or none.
std::optional<HomepageActivity> get_homepage_activity(const state::HttpClient& http, std::string_view base,
                                                      std::int64_t now_unix_ms);

// Hands a checked link to `open`; "Invalid activity link" when it fails the check.
Result<void> open_activity_link(std::string_view url, const std::function<Result<void>(const std::string&)>& open);

}  // namespace velmora::campaigns
