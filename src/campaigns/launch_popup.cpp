/*
 * Decides whether the main window gets a launch pop-up offer and guards what may be done with it
 * afterwards. LaunchPopupState::get fetches the item text, reduces it to a checked config, applies
 * the date window and display rule, and keeps one entry under a new token. mark_shown then counts
 * the display in the store, and open_link works only after that, because it requires the entry's
 * shown flag. The three share that entry under mutex_, and the last two find it again by token,
 * environment and login.
 */
#include "campaigns/launch_popup.h"

#include <limits>
#include <set>
#include <vector>

#include "campaigns/campaigns.h"
#include "common/text.h"

namespace velmora::campaigns {

namespace {

constexpr std::size_t kMaxCampaignIdBytes = 256;

// Returns nullptr both for a missing member and for a value that is not an object, while a member
// holding JSON null gives a non-null pointer. The result points into `object`, so it must not
// outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

Error invalid_frequency(std::string reason) { return make_error(ErrorCode::invalid_argument, std::move(reason)); }

Result<Frequency::Mode> read_mode(const nlohmann::json& mode) {
  if (mode.is_string()) {
    const auto& name = mode.get_ref<const std::string&>();
    if (name == "intervalDays") return Frequency::Mode::interval_days;
    if (name == "maxDisplays") return Frequency::Mode::max_displays;
  }
  return invalid_frequency("unknown variant, expected one of `intervalDays`, `maxDisplays`");
}

// Negative numbers, fractions and numbers written like 3.0 are refused, because only an unsigned
// integer passes the type test. The limit is inclusive: 4294967295 is accepted and 4294967296 is
// not.
Result<std::uint32_t> read_value(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  return invalid_frequency("invalid value, expected u32");
}

Result<Frequency> frequency_of(const nlohmann::json& mode, const nlohmann::json& value) {
  auto read = read_mode(mode);
  if (!read.has_value()) return read.error();
  auto number = read_value(value);
  if (!number.has_value()) return number.error();
  return Frequency{read.value(), number.value()};
}

// Parses the body and tells whether the placement's frequency object named
// `mode` or `value` twice, which the parsed value no longer shows (the later
// member replaces the earlier one).
struct ParsedBody {
  nlohmann::json value;
  bool frequency_member_repeated = false;
};

// Runs the JSON parser with a callback that keeps one frame per open object or array, so the
// position of each key is known while the text is read. Text that is not valid JSON gives none
// instead of an exception.
std::optional<ParsedBody> parse_body(std::string_view text) {
  struct Frame {
    bool object = false;
    std::string key;  // the member being read
    std::set<std::string> seen;
  };
  // Four keys lead to the frequency object, so its own frame is the fifth: the root, data,
  // placements, desktop-client and frequency. Deeper objects make the stack longer and are not
  // mistaken for it.
  static constexpr std::string_view kPath[] = {"data", "placements", "desktop-client", "frequency"};
  std::vector<Frame> frames;
  bool repeated = false;
  const auto in_frequency = [&frames] {
    if (frames.size() != std::size(kPath) + 1) return false;
    for (std::size_t i = 0; i < std::size(kPath); ++i) {
      if (!frames[i].object || frames[i].key != kPath[i]) return false;
    }
    return frames.back().object;
  };
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // The frame goes on the stack before the test below, since in_frequency expects the newly
        // opened object to be the last frame.
        frames.push_back(Frame{event == Event::object_start, {}, {}});
        // A later frequency member replaces the earlier one, and with it
        // whatever that one repeated.
        if (in_frequency()) repeated = false;
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Event::key: {
        if (frames.empty()) break;
        auto name = parsed.get<std::string>();
        // insert reports false in its second part when the name is already in the set, which marks
        // a repeat within this same object.
        const bool again = !frames.back().seen.insert(name).second;
        if (again && in_frequency() && (name == "mode" || name == "value")) repeated = true;
        frames.back().key = std::move(name);
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  // The final false turns parse exceptions off, so a syntax error comes back as a discarded value.
  // The callback returns true throughout, so it drops nothing from the result.
  auto value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) return std::nullopt;
  return ParsedBody{std::move(value), repeated};
}

// Subtracts without signed overflow, which would be undefined, by clamping to the nearer end of
// the range. For example, 0 minus the smallest int64 gives the largest int64.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The ordered type keeps the members in the order they are added. A forced offer reports
// validUntil as null even if the campaign has an end, because the date window is not applied to
// it.
std::string popup_json(const LaunchPopupConfig& config, const std::string& token, bool forced) {
  nlohmann::ordered_json out;
  out["token"] = token;
  out["campaignId"] = config.campaign_id;
  out["imageUrl"] = config.image_url;
  out["linkUrl"] = config.link_url ? nlohmann::ordered_json(*config.link_url) : nlohmann::ordered_json();
  out["validUntil"] = !forced && config.end ? nlohmann::ordered_json(*config.end) : nlohmann::ordered_json();
  return out.dump();
}

}  // namespace

Result<Frequency> read_frequency(const nlohmann::json& value, bool mode_or_value_repeated) {
  // The array form is handled before the repeat flag is looked at, because the flag describes
  // members of an object and may be left over from an earlier frequency member that this array
  // replaced.
  if (value.is_array()) {
    if (value.size() != 2) return invalid_frequency("invalid length, expected adjacently tagged enum Frequency");
    return frequency_of(value[0], value[1]);
  }
  if (!value.is_object()) return invalid_frequency("invalid type, expected adjacently tagged enum Frequency");
  if (mode_or_value_repeated) return invalid_frequency("duplicate field");
  const nlohmann::json* mode = member(value, "mode");
  const nlohmann::json* number = member(value, "value");
  if (mode == nullptr) return invalid_frequency("missing field `mode`");
  if (number == nullptr) return invalid_frequency("missing field `value`");
  return frequency_of(*mode, *number);
}

// The member pointers below borrow from `parsed`, which has to live until the config is filled.
// The current time plays no part here: an expired campaign still parses, and the window is tested
// by the callers. `force` excuses only a false `enabled`; a missing or non-boolean one is refused
// either way.
std::optional<LaunchPopupConfig> parse_launch_popup_config(std::string_view body_text, bool force) {
  auto parsed = parse_body(body_text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& body = parsed->value;

  const nlohmann::json* success = member(body, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  const nlohmann::json* data = member(body, "data");
  if (data == nullptr) return std::nullopt;
  const nlohmann::json* schema = member(*data, "schemaVersion");
  if (schema == nullptr || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return std::nullopt;
  const nlohmann::json* placements = member(*data, "placements");
  const nlohmann::json* placement = placements == nullptr ? nullptr : member(*placements, "desktop-client");
  if (placement == nullptr || !placement->is_object()) return std::nullopt;

  const nlohmann::json* enabled = member(*placement, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return std::nullopt;
  if (!enabled->get<bool>() && !force) return std::nullopt;

  const nlohmann::json* campaign = member(*placement, "campaignId");
  if (campaign == nullptr || !campaign->is_string()) return std::nullopt;
  // This is a view into the parsed body, and the length limit applies to the trimmed bytes.
  const std::string_view campaign_id = text::trim_white_space(campaign->get_ref<const std::string&>());
  if (campaign_id.empty() || campaign_id.size() > kMaxCampaignIdBytes) return std::nullopt;

  const nlohmann::json* frequency_member = member(*placement, "frequency");
  if (frequency_member == nullptr) return std::nullopt;
  auto frequency = read_frequency(*frequency_member, parsed->frequency_member_repeated);
  // Zero is refused for both modes: as an interval it would let the pop-up show at every chance,
  // as a maximum it would never show it.
  if (!frequency.has_value() || frequency.value().value < 1) return std::nullopt;

  auto start = parse_campaign_time(*placement, "startDate");
  if (!start.has_value()) return std::nullopt;
  auto end = parse_campaign_time(*placement, "endDate");
  if (!end.has_value()) return std::nullopt;
  // Compared before the end is extended, so equal start and end minutes are valid and give a
  // window of one minute.
  if (start.value() && end.value() && *start.value() > *end.value()) return std::nullopt;

  std::optional<std::string> link;
  if (const nlohmann::json* link_member = member(*placement, "linkUrl"); link_member != nullptr &&
                                                                         !link_member->is_null()) {
    // A link that fails its check leaves the picture without one; a link of
    // another type means the placement is malformed.
    if (!link_member->is_string()) return std::nullopt;
    link = normalize_https_link(*link_member);
  }
  const nlohmann::json* image_member = member(*placement, "imageUrl");
  if (image_member == nullptr) return std::nullopt;
  auto image = normalize_https_link(*image_member);
  if (!image) return std::nullopt;

  LaunchPopupConfig config;
  config.start = start.value();
  // The end minute is included whole. An end of 12:30 is stored as 12:31:00.000, so 12:30:59.999
  // is still inside the window.
  if (end.value()) config.end = *end.value() + kEndMinuteMs;
  config.campaign_id = std::string(campaign_id);
  config.link_url = std::move(link);
  config.image_url = std::move(*image);
  config.frequency = frequency.value();
  return config;
}

// Being a JSON array, the key quotes each part, so a separator inside a campaign id cannot make
// two different pairs collide. Invalid UTF-8 is replaced instead of making dump throw. Counters
// are looked up by this exact text, so changing the format would orphan the stored ones.
std::string launch_popup_display_key(std::string_view environment, std::string_view campaign_id) {
  nlohmann::json key = nlohmann::json::array({std::string(environment), "desktop-client", std::string(campaign_id)});
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The start is inclusive and the end exclusive; a missing bound leaves that side open.
bool inside_date_window(const LaunchPopupConfig& config, std::int64_t now) {
  if (config.start && now < *config.start) return false;
  if (config.end && now >= *config.end) return false;
  return true;
}

bool display_allowed(const LaunchPopupConfig& config, const std::optional<store::LaunchPopupDisplayRecord>& record,
                     std::int64_t now) {
  if (!inside_date_window(config, now)) return false;
  if (!record) return true;
  // Widened to 64 bits before it is multiplied by kDayMs. Even the largest u32 gives about 3.7e17
  // ms, well within int64. A value of 3 requires 259,200,000 ms since the last display.
  const auto n = static_cast<std::int64_t>(config.frequency.value);
  switch (config.frequency.mode) {
    case Frequency::Mode::interval_days:
      // A clock set back before the last display keeps the pop-up hidden.
      return saturating_sub(now, record->last_displayed_at_ms) >= n * kDayMs;
    case Frequency::Mode::max_displays:
      // With a maximum of 2, recorded counts of 0 and 1 allow another display and 2 refuses it.
      return record->count < config.frequency.value;
  }
  return false;
}

LaunchPopupState::LaunchPopupState(LaunchPopupNeighbours neighbours) : neighbours_(std::move(neighbours)) {}

// Asked again at each step instead of once per offer, so a forced offer stops working as soon as
// test mode is turned off.
bool LaunchPopupState::force_allowed(bool force) const { return !force || neighbours_.test_mode_enabled(); }

// The returned pointer is good only while the caller keeps mutex_ locked. For a forced entry
// test_mode_enabled runs under that lock, so it must not call back into this object.
LaunchPopupState::Entry* LaunchPopupState::matching_entry(const std::string& token, const std::string& environment,
                                                          const records::LoginState& login) {
  if (!entry_ || entry_->token != token || entry_->environment != environment || !(entry_->login == login)) {
    return nullptr;
  }
  return force_allowed(entry_->forced) ? &*entry_ : nullptr;
}

// The checks before the generation is taken leave an existing offer untouched. Past that point the
// old offer is gone, even if this fetch ends in "null".
std::string LaunchPopupState::get(const std::string& window, bool force) {
  if (!neighbours_.is_active_main_window(window) || !force_allowed(force)) return "null";
  const auto login = neighbours_.login_snapshot();
  if (!login) return "null";
  const auto environment = neighbours_.environment();
  if (!environment) return "null";
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // If one call takes generation 1 and a second takes 2 while the first is still fetching, the
    // first finds 2 on its return and gives up, whichever answer arrives first.
    generation = ++generation_;
    entry_.reset();
  }

  const auto body = neighbours_.fetch(*environment);
  if (!body) return "null";
  auto config = parse_launch_popup_config(*body, force);
  if (!config) return "null";

  // The window, environment or login may have changed while the request ran.
  if (!neighbours_.is_active_main_window(window) || neighbours_.environment() != environment ||
      neighbours_.login_snapshot() != login || !force_allowed(force)) {
    return "null";
  }

  std::lock_guard lock(mutex_);
  if (generation != generation_) return "null";
  // A forced offer skips both the date window and the display rule.
  if (!force) {
    const std::string key = launch_popup_display_key(*environment, config->campaign_id);
    // Stays false when with_store does not run the callback, so without an open store there is no
    // offer.
    bool shown = false;
    neighbours_.with_store([&](const DisplayCounters& counters) {
      shown = display_allowed(*config, counters.record(key), neighbours_.now_unix_ms());
    });
    if (!shown) return "null";
  }
  std::string token = neighbours_.new_token();
  // Built before the next line moves the config and the token into the entry.
  std::string reply = popup_json(*config, token, force);
  entry_ = Entry{std::move(*config), std::move(token), *login, *environment, false, force};
  return reply;
}

// Window, environment and login are queried before the lock is taken, and the entry must match
// those fresh values. A second mark of the same offer returns false.
bool LaunchPopupState::mark_shown(const std::string& window, const std::string& token) {
  if (!neighbours_.is_active_main_window(window)) return false;
  const auto environment = neighbours_.environment();
  if (!environment) return false;
  const auto login = neighbours_.login_snapshot();
  if (!login) return false;

  std::lock_guard lock(mutex_);
  Entry* entry = matching_entry(token, *environment, *login);
  if (entry == nullptr || entry->shown) return false;
  // Forced displays never touch the store's counters, so testing does not use up a campaign's
  // allowance.
  if (entry->forced) {
    entry->shown = true;
    return true;
  }
  const std::string key = launch_popup_display_key(entry->environment, entry->config.campaign_id);
  bool written = false;
  // The rule is tested again in the same store lock as the count, because time has passed and
  // other displays may have been counted since the offer was made. If it now refuses, the entry
  // stays unshown and open_link rejects it.
  neighbours_.with_store([&](const DisplayCounters& counters) {
    const std::int64_t now = neighbours_.now_unix_ms();
    if (!display_allowed(entry->config, counters.record(key), now)) return;
    written = counters.count(key, now).has_value();
    // Shown even when the file could not be written: the count stands in
    // memory, and a second mark must not count the same display again.
    entry->shown = true;
  });
  return written;
}

// Opening does not use up the offer, so the link can be opened again while the entry still
// matches.
Result<void> LaunchPopupState::open_link(const std::string& window, const std::string& token) {
  const auto reject = [](const char* message) { return make_error(ErrorCode::invalid_argument, message); };
  if (!neighbours_.is_active_main_window(window)) return reject("Popup is only available in the active main window");
  const auto environment = neighbours_.environment();
  if (!environment) return reject("Popup environment unavailable");
  const auto login = neighbours_.login_snapshot();
  if (!login) return reject("Popup requires a signed-in main window");

  std::string link;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = matching_entry(token, *environment, *login);
    if (entry == nullptr || !entry->shown) return reject("Popup expired");
    // Only the dates are checked again, not the display rule: with a maximum of 1, the display
    // just counted would already forbid opening its own link.
    if (!entry->forced && !inside_date_window(entry->config, neighbours_.now_unix_ms())) return reject("Popup expired");
    if (!entry->config.link_url) return reject("Popup has no link");
    // Copied so that the opener runs after mutex_ is released and does not hold up other calls.
    link = *entry->config.link_url;
  }
  return neighbours_.open_link(link);
}

}  // namespace velmora::campaigns
