/*
 * Fetches a campaign item from the runtime store and turns it into a homepage activity, or into
 * nothing if any check fails. get_homepage_activity passes the fetched JSON to
 * parse_homepage_activity, which tests the envelope, the channel, the time window and the links in
 * turn; callers can't tell a network failure from a campaign that is off. The current time comes
 * in as an argument, in Unix milliseconds like the parsed dates. Links go through
 * normalize_https_link when they are parsed and again when one is opened.
 */
#include "campaigns/campaigns.h"

#include <cctype>

#include "common/text.h"
#include "env/url.h"

namespace velmora::campaigns {

namespace {

// Looked for in targeting.channels and also used as the key into channelImages and channelLinks.
constexpr char kDesktopClient[] = "desktop-client";

// The caller must make sure that at + count lies within the text. Signs and spaces are refused,
// and value may hold a partial number when the answer is false.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end. For 1970-01-01 this gives y =
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 to round down: y = -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, but the sum wraps back: March gives 0, January
  // gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A member of an object by its exact name; nothing inside anything else.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// JSON Pointer steps that each name an object member.
const nlohmann::json* pointer(const nlohmann::json& root, std::initializer_list<std::string_view> steps) {
  const nlohmann::json* at = &root;
  for (auto step : steps) {
    at = member(*at, step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Takes null, so a lookup can be passed in directly. The number 1 and the string "true" do not
// count.
bool is_true(const nlohmann::json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::string_view environment_label(bool production_profile) { return production_profile ? "production" : "test"; }

// Any label other than "production" leads to the test store.
std::string_view runtime_store_base(std::string_view label) {
  return label == "production" ? kProductionRuntimeStore : kTestRuntimeStore;
}

// Three outcomes: a missing, null or blank member means no bound, a malformed one is an error, and
// the rest become Unix milliseconds.
Result<std::optional<std::int64_t>> parse_campaign_time(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  const auto invalid = [] { return make_error(ErrorCode::invalid_argument, "invalid campaign time"); };
  if (!value->is_string()) return invalid();
  const std::string& text = value->get_ref<const std::string&>();
  if (text::trim_white_space(text).empty()) return std::optional<std::int64_t>();
  // The strict pattern with its round trip leaves exactly this shape.
  if (text.size() != 22 || text.compare(16, 6, "+08:00") != 0 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':') {
    return invalid();
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  // The length of 22 checked above keeps these fixed positions inside the text.
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute)) {
    return invalid();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return invalid();
  // 2024-02-29 passes, 2023-02-29 does not.
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return invalid();
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local_minutes = days * 1440 + hour * 60 + minute;
  // The text is local time at +08:00, so eight hours come off: 1970-01-01T08:00+08:00 has 480
  // local minutes and gives 0.
  return std::optional<std::int64_t>((local_minutes - 8 * 60) * 60'000);
}

std::optional<std::string> normalize_https_link(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.size() < 8 || trimmed.size() > kMaxLinkBytes) return std::nullopt;
  static constexpr std::string_view kScheme = "https://";
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(trimmed[i])) != kScheme[i]) return std::nullopt;
  }
  // Browsers read a backslash in an https URL as a slash, so text holding one is refused before
  // parsing.
  if (trimmed.find('\\') != std::string_view::npos) return std::nullopt;
  auto parsed = url::parse_url(trimmed);
  if (!parsed.has_value()) return std::nullopt;
  const auto& link = parsed.value();
  if (link.scheme != "https" || !link.has_host() || !link.username.empty() || !link.password.empty()) {
    return std::nullopt;
  }
  // Callers get the parser's form of the link, not the text they passed; the length limit was
  // applied to the trimmed text.
  return link.href;
}

// The key goes into the query as it stands, so it must need no escaping.
std::optional<std::string> fetch_runtime_text(const state::HttpClient& http, std::string_view base,
                                              std::string_view key, std::optional<std::uint64_t> max_body_bytes) {
  state::HttpRequest request;
  request.url = std::string(base) + "/api/v1/runtime/projects/velmora/items?key=" + std::string(key);
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kRuntimeStoreTimeout;
  request.max_body_bytes = max_body_bytes;
  auto response = http.send(request);
  if (!response.has_value()) return std::nullopt;
  if (response.value().status < 200 || response.value().status > 299) return std::nullopt;
  return std::move(response.value().body);
}

std::optional<nlohmann::json> fetch_runtime_item(const state::HttpClient& http, std::string_view base,
                                                 std::string_view key, std::optional<std::uint64_t> max_body_bytes) {
  auto text = fetch_runtime_text(http, base, key, max_body_bytes);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  auto body = nlohmann::json::parse(*text, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

std::string homepage_activity_json(const HomepageActivity& activity) {
  nlohmann::ordered_json out;
  out["imageUrl"] = activity.image_url;
  out["linkUrl"] = activity.link_url;
  // An activity without an end still has the key, with null as its value.
  out["validUntil"] = activity.valid_until ? nlohmann::ordered_json(*activity.valid_until) : nlohmann::ordered_json();
  return out.dump();
}

// The match is exact, including case. Entries that are not strings are skipped here, while
// parse_homepage_activity refuses a list that holds one.
bool has_desktop_client_channel(const nlohmann::json& channels) {
  if (!channels.is_array()) return false;
  for (const auto& channel : channels) {
    if (channel.is_string() && channel.get_ref<const std::string&>() == kDesktopClient) return true;
  }
  return false;
}

std::optional<HomepageActivity> parse_homepage_activity(const nlohmann::json& body, std::int64_t now) {
  if (!is_true(member(body, "success"))) return std::nullopt;
  const nlohmann::json* data = member(body, "data");
  if (data == nullptr) return std::nullopt;
  const nlohmann::json* schema = member(*data, "schemaVersion");
  // The type is tested before the value is read: 2 passes, 2.0 and "2" do not.
  if (schema == nullptr || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 2) return std::nullopt;
  if (!is_true(member(*data, "enabled"))) return std::nullopt;

  const nlohmann::json* channels = pointer(*data, {"targeting", "channels"});
  if (channels == nullptr || !channels->is_array()) return std::nullopt;
  for (const auto& channel : *channels) {
    if (!channel.is_string()) return std::nullopt;
  }
  if (!has_desktop_client_channel(*channels)) return std::nullopt;

  auto start = parse_campaign_time(*data, "startDate");
  auto end = parse_campaign_time(*data, "endDate");
  if (!start.has_value() || !end.has_value()) return std::nullopt;
  // Equal dates are allowed; such a campaign runs for kEndMinuteMs.
  if (start.value() && end.value() && *start.value() > *end.value()) return std::nullopt;
  std::optional<std::int64_t> end_bound;
  // The bound lies kEndMinuteMs after endDate and is itself excluded, while the start is included.
  // This later value, not endDate, is returned with the activity.
  if (end.value()) end_bound = *end.value() + kEndMinuteMs;
  if (start.value() && now < *start.value()) return std::nullopt;
  if (end_bound && now >= *end_bound) return std::nullopt;

  const nlohmann::json* image = pointer(*data, {"channelImages", kDesktopClient});
  const nlohmann::json* link = pointer(*data, {"channelLinks", kDesktopClient});
  if (image == nullptr || link == nullptr) return std::nullopt;
  auto image_url = normalize_https_link(*image);
  if (!image_url) return std::nullopt;
  auto link_url = normalize_https_link(*link);
  if (!link_url) return std::nullopt;
  return HomepageActivity{*image_url, *link_url, end_bound};
}

std::optional<HomepageActivity> get_homepage_activity(const state::HttpClient& http, std::string_view base,
                                                      std::int64_t now_unix_ms) {
  auto body = fetch_runtime_item(http, base, "homepage-activity");
  if (!body) return std::nullopt;
  return parse_homepage_activity(*body, now_unix_ms);
}

// The text is wrapped in a JSON string so that it passes the same check as a fetched link. open
// gets the normalized form, is not called for a refused link, and must not be empty.
Result<void> open_activity_link(std::string_view url, const std::function<Result<void>(const std::string&)>& open) {
  auto link = normalize_https_link(nlohmann::json(std::string(url)));
  if (!link) return make_error(ErrorCode::invalid_argument, "Invalid activity link");
  return open(*link);
}

}  // namespace velmora::campaigns
