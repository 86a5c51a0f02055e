/*
 * Tests how a launch popup is read, offered, counted and opened. The parser tests alter one good
 * body, and the decision test passes the time and the display record as arguments. The state tests
 * drive LaunchPopupState through FakeHost, whose fields answer the state's callbacks, so changing
 * a field between calls changes what the state sees. The usual order is get, which gives a token,
 * then mark_shown, which counts the display, then open_link, which needs a token already shown.
 * The last test swaps in a real HTTPS fetch to overlap two requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "campaigns/campaigns.h"
#include "campaigns/launch_popup.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace velmora;
using campaigns::Frequency;
using campaigns::LaunchPopupConfig;
using nlohmann::json;
using store::LaunchPopupDisplayRecord;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;
// 2026-01-05T09:00+08:00 is 01:00 UTC.
constexpr std::int64_t kJan5Nine = 1'767'574'800'000;

// Passes the parser and is inside its window at kJan5Nine. The blanks around the campaign id and
// the capitals in the link are there to be normalised. Three displays are allowed, so a test can
// mark one popup and still get another offer.
json popup_body() {
  return json::parse(R"({
    "success": true,
    "data": {
      "schemaVersion": 1,
      "placements": {
        "desktop-client": {
          "enabled": true,
          "campaignId": "  spring-2026 ",
          "frequency": {"value": 3, "mode": "maxDisplays"},
          "startDate": "2026-01-01T00:00+08:00",
          "endDate": "2026-01-05T09:00+08:00",
          "linkUrl": "HTTPS://Example.COM/Promo",
          "imageUrl": "https://cdn.example.com/p.png"
        }
      }
    }
  })");
}

// Returns a reference into body, so writing through it edits the body itself. The non-const
// operator[] creates members that are missing, so a mistyped name would add one instead of
// failing.
json& placement(json& body) { return body["data"]["placements"]["desktop-client"]; }

// The parser takes text, so the object is written out first. The dump keeps 3.0 distinct from 3,
// which the number type cases rely on.
std::optional<LaunchPopupConfig> parse(const json& body, bool force = false) {
  return campaigns::parse_launch_popup_config(body.dump(), force);
}

TEST(LaunchPopupConfig, ReadsThePlacementTrimmedAndNormalised) {
  const auto config = parse(popup_body());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->campaign_id, "spring-2026");
  EXPECT_EQ(config->start, std::optional<std::int64_t>(1'767'196'800'000));
  EXPECT_EQ(config->end, std::optional<std::int64_t>(kJan5Nine + kMinute));
  EXPECT_EQ(config->link_url, std::optional<std::string>("https://example.com/Promo"));
  EXPECT_EQ(config->image_url, "https://cdn.example.com/p.png");
  EXPECT_EQ(config->frequency, (Frequency{Frequency::Mode::max_displays, 3}));

  auto array_form = popup_body();
  // The short form is [mode, value] and must give an equal config.
  placement(array_form)["frequency"] = json::array({"maxDisplays", 3});
  EXPECT_EQ(parse(array_form), config);

  // A link that fails its check leaves the picture without one.
  for (const std::string link : {std::string("http://example.com/"), std::string("https://user@example.com/"),
                                 std::string("https://example.com/a\\b"),
                                 "https://example.com/" + std::string(4077, 'a')}) {
    SCOPED_TRACE(link.substr(0, 40));
    auto body = popup_body();
    // The last link has 20 + 4077 = 4097 bytes, one over the limit. A linkUrl that is no text at
    // all is treated differently: it refuses the whole popup, as the next test shows.
    placement(body)["linkUrl"] = link;
    auto linkless = parse(body);
    ASSERT_TRUE(linkless.has_value());
    EXPECT_EQ(linkless->link_url, std::nullopt);
  }
  auto body = popup_body();
  // 256 bytes is the longest id that passes; 257 is refused in the next test.
  placement(body)["campaignId"] = std::string(256, 'c');
  placement(body)["startDate"] = placement(body)["endDate"];  // equal times: a one-minute window
  EXPECT_TRUE(parse(body).has_value());
}

TEST(LaunchPopupConfig, EachFailedCheckMeansNoPopup) {
  // The value past u32 is 4294967296, which would turn into 0 if it were simply cut to 32 bits.
  // The placements array still holds a good placement, so its container type is what must be
  // refused.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  } cases[] = {
      {"success false", [](json& b) { b["success"] = false; }},
      {"no data", [](json& b) { b.erase("data"); }},
      {"schema 2", [](json& b) { b["data"]["schemaVersion"] = 2; }},
      {"schema 1.0", [](json& b) { b["data"]["schemaVersion"] = 1.0; }},
      {"schema as text", [](json& b) { b["data"]["schemaVersion"] = "1"; }},
      {"no desktop placement", [](json& b) { b["data"]["placements"] = json{{"web", json::object()}}; }},
      {"placements an array", [](json& b) { b["data"]["placements"] = json::array({placement(b)}); }},
      {"disabled", [](json& b) { placement(b)["enabled"] = false; }},
      {"enabled as text", [](json& b) { placement(b)["enabled"] = "true"; }},
      {"campaign of spaces", [](json& b) { placement(b)["campaignId"] = " \u3000 "; }},
      {"campaign of 257 bytes", [](json& b) { placement(b)["campaignId"] = std::string(257, 'c'); }},
      {"campaign a number", [](json& b) { placement(b)["campaignId"] = 7; }},
      {"no frequency", [](json& b) { placement(b).erase("frequency"); }},
      {"value 0", [](json& b) { placement(b)["frequency"]["value"] = 0; }},
      {"value 3.0", [](json& b) { placement(b)["frequency"]["value"] = 3.0; }},
      {"value negative", [](json& b) { placement(b)["frequency"]["value"] = -1; }},
      {"value past u32", [](json& b) { placement(b)["frequency"]["value"] = 4'294'967'296ull; }},
      {"unknown mode", [](json& b) { placement(b)["frequency"]["mode"] = "maxdisplays"; }},
      {"no mode", [](json& b) { placement(b)["frequency"].erase("mode"); }},
      {"no value", [](json& b) { placement(b)["frequency"].erase("value"); }},
      {"array of three", [](json& b) { placement(b)["frequency"] = json::array({"maxDisplays", 3, 1}); }},
      {"start with seconds", [](json& b) { placement(b)["startDate"] = "2026-01-01T00:00:00+08:00"; }},
      {"end in UTC", [](json& b) { placement(b)["endDate"] = "2026-01-05T09:00Z"; }},
      {"start after end", [](json& b) { placement(b)["startDate"] = "2026-01-05T09:01+08:00"; }},
      {"link a number", [](json& b) { placement(b)["linkUrl"] = 7; }},
      {"no image", [](json& b) { placement(b).erase("imageUrl"); }},
      {"http image", [](json& b) { placement(b)["imageUrl"] = "http://cdn.example.com/p.png"; }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto body = popup_body();
    entry.change(body);
    EXPECT_EQ(parse(body), std::nullopt);
  }
  // Text that breaks off must give nothing rather than throw.
  EXPECT_EQ(campaigns::parse_launch_popup_config("{\"success\": true,", false), std::nullopt);
}

TEST(LaunchPopupConfig, ForceLetsADisabledPlacementThroughButNoOtherFault) {
  auto body = popup_body();
  placement(body)["enabled"] = false;
  EXPECT_EQ(parse(body, false), std::nullopt);
  EXPECT_TRUE(parse(body, true).has_value());
  // The placement is still disabled here; force overlooks that, but not the value of 0.
  placement(body)["frequency"]["value"] = 0;
  EXPECT_EQ(parse(body, true), std::nullopt);
}

// A parsed object keeps only the later of two like-named members, so these
// are told from the text.
TEST(LaunchPopupConfig, AFrequencyThatNamesModeOrValueTwiceIsRefused) {
  const auto with_frequency = [](const std::string& frequency) {
    // The frequency text is spliced in as it stands, so it can repeat members or even close its
    // own object and add another member.
    return R"({"success":true,"data":{"schemaVersion":1,"placements":{"desktop-client":{"enabled":true,)"
           R"("campaignId":"c","frequency":)" +
           frequency + R"(,"imageUrl":"https://cdn.example.com/p.png"}}}})";
  };
  EXPECT_TRUE(campaigns::parse_launch_popup_config(with_frequency(R"({"mode":"maxDisplays","x":1,"value":2})"), false));
  // Both modes are alike, so the repetition itself is refused, not a conflict between values.
  EXPECT_FALSE(campaigns::parse_launch_popup_config(with_frequency(R"({"mode":"maxDisplays","value":2,"mode":"maxDisplays"})"), false));
  EXPECT_FALSE(campaigns::parse_launch_popup_config(with_frequency(R"({"value":2,"mode":"intervalDays","value":2})"), false));
  // Repeats elsewhere, or in an earlier frequency member that a later one replaces, are no concern of the rule.
  EXPECT_TRUE(campaigns::parse_launch_popup_config(
      with_frequency(R"({"mode":"maxDisplays","value":2,"extra":{"mode":1,"mode":2}})"), false));
  EXPECT_TRUE(campaigns::parse_launch_popup_config(
      with_frequency(R"({"mode":"maxDisplays","mode":"maxDisplays","value":2},"frequency":["maxDisplays",2])"),
      false));
}

TEST(LaunchPopupDisplayKey, IsACompactArrayWithOnlyWhatJsonMustEscape) {
  // FakeHost finds records by this exact text, so a change in spacing or escaping would lose the
  // earlier counts.
  EXPECT_EQ(campaigns::launch_popup_display_key("production", "spring"), R"(["production","desktop-client","spring"])");
  // The quote, the backslash and the control characters are escaped, while 春 stays as raw UTF-8.
  EXPECT_EQ(campaigns::launch_popup_display_key("test", "春 \"q\" \\ \n\x01"),
            "[\"test\",\"desktop-client\",\"春 \\\"q\\\" \\\\ \\n\\u0001\"]");
}

TEST(LaunchPopupDisplayDecision, AppliesTheWindowAndTheFrequency) {
  LaunchPopupConfig config;
  config.start = kJan5Nine - kDay;
  config.end = kJan5Nine + kMinute;
  // Copies config, so the rules share one window and differ in their frequency.
  const auto rule = [&](Frequency::Mode mode, std::uint32_t n) {
    auto c = config;
    c.frequency = {mode, n};
    return c;
  };
  const auto max2 = rule(Frequency::Mode::max_displays, 2);
  const auto every_day = rule(Frequency::Mode::interval_days, 1);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // For the daily rule a gap of 86399999 ms is too short and 86400000 is enough. A display dated
  // in the future gives a negative gap, so it waits too. With the smallest int64 as the last
  // display, plain subtraction would overflow, which is undefined for signed numbers. The largest
  // interval is about 3.7e17 ms, which needs 64-bit arithmetic.
  struct Case {
    const char* name;
    LaunchPopupConfig config;
    std::optional<LaunchPopupDisplayRecord> record;
    std::int64_t now;
    bool shown;
  } cases[] = {
      {"never shown", max2, std::nullopt, kJan5Nine, true},
      {"before the start", max2, std::nullopt, kJan5Nine - kDay - 1, false},
      {"last instant of the end minute", max2, std::nullopt, kJan5Nine + kMinute - 1, true},
      {"after the end minute", max2, std::nullopt, kJan5Nine + kMinute, false},
      {"one of two displays", max2, LaunchPopupDisplayRecord{1, kJan5Nine}, kJan5Nine, true},
      {"two of two displays", max2, LaunchPopupDisplayRecord{2, kJan5Nine}, kJan5Nine, false},
      {"a day less a millisecond", every_day, LaunchPopupDisplayRecord{1, kJan5Nine - kDay + 1}, kJan5Nine, false},
      {"a day since", every_day, LaunchPopupDisplayRecord{1, kJan5Nine - kDay}, kJan5Nine, true},
      {"clock set back", every_day, LaunchPopupDisplayRecord{1, kJan5Nine + kDay}, kJan5Nine, false},
      {"far past saturates", every_day, LaunchPopupDisplayRecord{1, kMin}, kJan5Nine, true},
      {"largest interval", rule(Frequency::Mode::interval_days, 4'294'967'295u),
       LaunchPopupDisplayRecord{1, kJan5Nine - 10 * kDay}, kJan5Nine, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(campaigns::display_allowed(entry.config, entry.record, entry.now), entry.shown);
  }
}

// The host around the state, as tests drive it.
struct FakeHost {
  bool active = true;
  bool test_mode = false;
  // Empty means that nobody is signed in at the main window.
  std::optional<records::LoginState> login = records::LoginState{true, "phone", "138", "u1"};
  // Goes to fetch and into the display key; empty means that no service is configured.
  std::optional<std::string> environment = "production";
  std::string body = popup_body().dump();
  // Runs inside fetch, after the request is recorded and before the body is returned, to change
  // the host in mid-request.
  std::function<void()> during_fetch;
  std::map<std::string, LaunchPopupDisplayRecord> records;
  bool write_fails = false;
  std::int64_t now = kJan5Nine;
  int tokens = 0;
  // Gets one entry per request, so an empty list proves that none was made.
  std::vector<std::string> fetched_for;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;

  // The callbacks capture this, so the host must outlive the state and stay at its address. They
  // read the fields when called, which lets a test change the host after the state is built.
  campaigns::LaunchPopupNeighbours neighbours() {
    campaigns::LaunchPopupNeighbours p;
    p.is_active_main_window = [this](const std::string& label) { return label == "main" && active; };
    p.test_mode_enabled = [this] { return test_mode; };
    p.login_snapshot = [this] { return login; };
    p.environment = [this] { return environment; };
    p.fetch = [this](const std::string& env) -> std::optional<std::string> {
      fetched_for.push_back(env);
      if (during_fetch) during_fetch();
      return body;
    };
    p.with_store = [this](const std::function<void(const campaigns::DisplayCounters&)>& use) {
      // Lives on this stack frame, so use must not keep the reference after it returns.
      campaigns::DisplayCounters counters;
      counters.record = [this](const std::string& key) -> std::optional<LaunchPopupDisplayRecord> {
        auto found = records.find(key);
        if (found == records.end()) return std::nullopt;
        return found->second;
      };
      counters.count = [this](const std::string& key, std::int64_t at) -> Result<void> {
        // operator[] makes the record at the first count, which then goes from 0 to 1.
        auto& r = records[key];
        ++r.count;
        r.last_displayed_at_ms = at;
        // Fails after the count is raised, so the record shows how often counting was tried.
        if (write_fails) return make_error(ErrorCode::io_failed, "disk full");
        return {};
      };
      use(counters);
      return true;
    };
    p.now_unix_ms = [this] { return now; };
    // Raised before use, so the first token is token-1 and tests can name it.
    p.new_token = [this] { return "token-" + std::to_string(++tokens); };
    p.open_link = [this](const std::string& link) -> Result<void> {
      if (open_error) return make_error(ErrorCode::io_failed, *open_error);
      opened.push_back(link);
      return {};
    };
    return p;
  }
};

class LaunchPopup : public ::testing::Test {
 protected:
  // Must stay above popup: members are initialised in declaration order, and popup's callbacks
  // point into host.
  FakeHost host;
  campaigns::LaunchPopupState popup{host.neighbours()};
  // Holds the trimmed campaign id, because counting uses the normalised config.
  const std::string key = R"(["production","desktop-client","spring-2026"])";

  // Turns the reply "null" into an empty optional, so a test can simply ask whether there was an
  // offer.
  std::optional<json> offer(bool force = false) {
    auto reply = json::parse(popup.get("main", force));
    if (reply.is_null()) return std::nullopt;
    return reply;
  }
  // Folds success and failure into one string, so tests compare against the message directly.
  std::string open(const std::string& token) {
    auto opened = popup.open_link("main", token);
    return opened.has_value() ? "opened" : opened.error().message;
  }
};

TEST_F(LaunchPopup, OffersMarksOnceAndOpensTheLinkAsOftenAsAsked) {
  // Keys in the page's order.
  EXPECT_EQ(popup.get("main", false), R"({"token":"token-1","campaignId":"spring-2026","imageUrl":"https://cdn.example.com/p.png",)"
                           R"("linkUrl":"https://example.com/Promo","validUntil":1767574860000})");
  EXPECT_EQ(host.fetched_for, std::vector<std::string>{"production"});
  EXPECT_EQ(open("token-1"), "Popup expired");  // not yet shown
  EXPECT_TRUE(host.records.empty());

  EXPECT_TRUE(popup.mark_shown("main", "token-1"));
  // A token counts one display; a repeated mark is refused, while opening the link stays possible.
  EXPECT_FALSE(popup.mark_shown("main", "token-1"));
  EXPECT_EQ(host.records.at(key), (LaunchPopupDisplayRecord{1, kJan5Nine}));
  EXPECT_EQ(open("token-1"), "opened");
  EXPECT_EQ(open("token-1"), "opened");
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.com/Promo", "https://example.com/Promo"}));
  EXPECT_EQ(open("token-2"), "Popup expired");

  host.open_error = "no handler for https";
  EXPECT_EQ(open("token-1"), "no handler for https");
  host.open_error.reset();
  host.now = kJan5Nine + kMinute;  // the date window has closed since
  // now equals validUntil, 1767574860000, and the end is exclusive, so even a popup already shown
  // can no longer open its link.
  EXPECT_EQ(open("token-1"), "Popup expired");
}

TEST_F(LaunchPopup, OnlyMarkingCountsAndTheFrequencyEndsTheOffers) {
  host.body = [] {
    auto b = popup_body();
    placement(b)["frequency"] = json::array({"maxDisplays", 2});
    return b.dump();
  }();
  // The limit is two, so three offers would already have used it up if offering counted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(offer().has_value()) << "unmarked offers count nothing";
  EXPECT_TRUE(host.records.empty());
  for (int i = 0; i < 2; ++i) {
    auto o = offer();
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(popup.mark_shown("main", (*o)["token"]));
  }
  EXPECT_EQ(host.records.at(key).count, 2u);
  // The record stands at two of two.
  EXPECT_FALSE(offer().has_value());

  // The same campaign under the test service has counters of its own.
  host.environment = "test";
  // The key begins with the environment, so the test service starts from nothing while production
  // stays at two.
  auto o = offer();
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(popup.mark_shown("main", (*o)["token"]));
  EXPECT_EQ(host.records.at(R"(["test","desktop-client","spring-2026"])").count, 1u);
  EXPECT_EQ(host.records.at(key).count, 2u);
}

TEST_F(LaunchPopup, AnEarlierOfferEndsWithTheNextRequest) {
  auto first = offer();
  ASSERT_TRUE(first.has_value());
  auto second = offer();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*first)["token"], (*second)["token"]);
  // The second request replaced the first offer, so the older token is refused although it was
  // never used.
  EXPECT_FALSE(popup.mark_shown("main", (*first)["token"]));
  EXPECT_EQ(open((*first)["token"]), "Popup expired");
  EXPECT_TRUE(popup.mark_shown("main", (*second)["token"]));

  // A request that ends with nothing still ends the offer before it.
  host.body = "{}";
  // The body has no success member and yields nothing, yet the offer before it is gone, even
  // though it had been shown.
  EXPECT_FALSE(offer().has_value());
  EXPECT_EQ(open((*second)["token"]), "Popup expired");
}

TEST_F(LaunchPopup, WindowEnvironmentAndLoginGateEveryCommand) {
  // The first three changes close a gate and have messages of their own. The last three leave the
  // gates open, but the host no longer matches the one the offer was made for, so the offer has
  // expired.
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> change;
    const char* open_error;
  } cases[] = {
      {"another window active", [](FakeHost& h) { h.active = false; }, "Popup is only available in the active main window"},
      {"no service configuration", [](FakeHost& h) { h.environment.reset(); }, "Popup environment unavailable"},
      {"signed out or onboarding", [](FakeHost& h) { h.login.reset(); }, "Popup requires a signed-in main window"},
      {"another account", [](FakeHost& h) { h.login->user_id = "u2"; }, "Popup expired"},
      {"login state otherwise changed", [](FakeHost& h) { h.login->nickname = "n"; }, "Popup expired"},
      {"switched to the test service", [](FakeHost& h) { h.environment = "test"; }, "Popup expired"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    FakeHost fresh;
    campaigns::LaunchPopupState state(fresh.neighbours());
    auto shown = json::parse(state.get("main", false));
    ASSERT_TRUE(shown.is_object());
    // Marked so that a record with a count of 1 exists for the check at the end of the loop. The
    // limit of three still allows the next offer, which stays unmarked until the change.
    ASSERT_TRUE(state.mark_shown("main", shown["token"]));
    auto offered = json::parse(state.get("main", false));
    ASSERT_TRUE(offered.is_object());

    entry.change(fresh);
    EXPECT_FALSE(state.mark_shown("main", offered["token"]));
    EXPECT_EQ(state.open_link("main", offered["token"]).error().message, entry.open_error);
    // A closed gate must refuse a new request as well. After the other changes a new request would
    // belong to the changed host, so it is not tested here.
    const bool gate_refuses = std::string_view(entry.open_error) != "Popup expired";
    if (gate_refuses) EXPECT_EQ(state.get("main", false), "null");
    EXPECT_EQ(fresh.records.begin()->second.count, 1u) << "nothing more counted";
  }
  // A window with another label is turned away before the fetch.
  EXPECT_EQ(popup.get("settings", false), "null");
  EXPECT_TRUE(host.fetched_for.empty());
}

TEST_F(LaunchPopup, AChangeWhileTheRequestRunsGivesNothing) {
  const std::function<void(FakeHost&)> changes[] = {
      [](FakeHost& h) { h.active = false; },
      [](FakeHost& h) { h.environment = "test"; },
      [](FakeHost& h) { h.login->account = "139"; },
  };
  for (const auto& change : changes) {
    FakeHost fresh;
    campaigns::LaunchPopupState state(fresh.neighbours());
    fresh.during_fetch = [&] { change(fresh); };
    // The gates were open when the request began and the body is good, so a check before the fetch
    // alone would let this offer through; the state has to compare again afterwards.
    EXPECT_EQ(state.get("main", false), "null");
  }
}

TEST_F(LaunchPopup, AForcedOfferNeedsTestModeAndCountsNothing) {
  host.body = [] {
    auto b = popup_body();
    placement(b)["enabled"] = false;
    placement(b)["endDate"] = "2026-01-02T00:00+08:00";  // already over
    return b.dump();
  }();
  // Without test mode a forced request ends before the fetch, as the empty fetched_for shows.
  EXPECT_FALSE(offer(true).has_value());
  EXPECT_TRUE(host.fetched_for.empty());

  host.test_mode = true;
  auto forced = offer(true);
  ASSERT_TRUE(forced.has_value());
  // A forced offer has no closing time, so the window that ended on 2 January stops neither the
  // mark nor the opening below.
  EXPECT_TRUE((*forced)["validUntil"].is_null());
  EXPECT_EQ(open((*forced)["token"]), "Popup expired");
  EXPECT_TRUE(popup.mark_shown("main", (*forced)["token"]));
  // The mark succeeds without leaving a record, so a trial uses up none of the allowed displays.
  EXPECT_TRUE(host.records.empty());
  EXPECT_EQ(open((*forced)["token"]), "opened");

  host.test_mode = false;
  // Switching test mode off ends a forced offer even after it was shown.
  EXPECT_EQ(open((*forced)["token"]), "Popup expired");
  EXPECT_FALSE(offer(false).has_value()) << "disabled and over without force";
}

TEST_F(LaunchPopup, AFailedStoreWriteAnswersFalseButTheOfferCountsAsShown) {
  host.write_fails = true;
  auto o = offer();
  ASSERT_TRUE(o.has_value());
  // false reports the failed write, but the offer is now shown: a second mark is refused without
  // counting again, and the link opens.
  EXPECT_FALSE(popup.mark_shown("main", (*o)["token"]));
  EXPECT_EQ(host.records.at(key).count, 1u);
  EXPECT_FALSE(popup.mark_shown("main", (*o)["token"]));
  EXPECT_EQ(host.records.at(key).count, 1u) << "counted once";
  EXPECT_EQ(open((*o)["token"]), "opened");

  // A link that failed its check: the picture stays, the link is refused.
  host.body = [] {
    auto b = popup_body();
    placement(b)["linkUrl"] = "http://example.com/";
    return b.dump();
  }();
  host.write_fails = false;
  // One of three displays is counted so far, so a new offer is still allowed.
  auto linkless = offer();
  ASSERT_TRUE(linkless.has_value());
  EXPECT_TRUE((*linkless)["linkUrl"].is_null());
  EXPECT_TRUE(popup.mark_shown("main", (*linkless)["token"]));
  // The offer is alive and shown, so the message differs from that of an expired one.
  EXPECT_EQ(open((*linkless)["token"]), "Popup has no link");
}

// Two requests over the real HTTPS exchange: the stand-in holds the first
// reply until the second request has its answer.
TEST(LaunchPopupRace, AnOlderRequestWhoseAnswerComesLastGivesNothing) {
  test_support::TestCa ca({"localhost"});
  test_support::LocalHttpServer server(test_support::LocalHttpServer::tls_options(ca));
  ASSERT_TRUE(ca.ok() && server.ok());
  state::HttpClientOptions client;
  client.ca_file = ca.ca_file();
  auto http = state::HttpClient::create(std::chrono::seconds(30), client).value();

  std::mutex mutex;
  std::condition_variable changed;
  int requests = 0;
  bool release_first = false;
  server.get("/api/v1/runtime/projects/velmora/items", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Arrival order decides which reply is held back, so the test must make sure that its first
    // request arrives first.
    const int number = ++requests;
    changed.notify_all();
    // wait_for gives up the mutex while it waits, so the handler of the second request can run.
    // The 60 seconds keep a failed test from hanging.
    if (number == 1) changed.wait_for(lock, std::chrono::seconds(60), [&] { return release_first; });
    response.set_content(popup_body().dump(), "application/json");
  });

  FakeHost host;
  auto neighbours = host.neighbours();
  // Replaces the fake fetch, so host.body, during_fetch and fetched_for play no part in this test.
  neighbours.fetch = [&](const std::string&) {
    return campaigns::fetch_runtime_text(http, server.base_url(), "app-launch-popup", campaigns::kLaunchPopupBodyCap);
  };
  campaigns::LaunchPopupState popup(neighbours);

  // std::launch::async forces a thread of its own; a deferred call would not start before
  // first.get(), and the wait below would time out.
  auto first = std::async(std::launch::async, [&] { return popup.get("main", false); });
  {
    std::unique_lock lock(mutex);
    // The second request may start only once the first has reached the server, or their order
    // would be left to chance.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return requests == 1; }));
  }
  // Has to finish while the first call is still in its fetch, so get must not block other calls
  // during a request.
  const auto second = json::parse(popup.get("main", false));
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the handler cannot miss the change between testing the flag and
    // going to sleep.
    release_first = true;
  }
  changed.notify_all();
  // The older answer is good in itself and is dropped because a newer request has begun.
  EXPECT_EQ(first.get(), "null");
  ASSERT_TRUE(second.is_object());
  // The late answer must neither replace nor end the newer offer.
  EXPECT_TRUE(popup.mark_shown("main", second["token"]));
}

}  // namespace
