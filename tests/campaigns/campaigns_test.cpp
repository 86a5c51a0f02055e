/*
 * Tests how campaign data is parsed and fetched, from single values up to a request over HTTPS.
 * The first tests hand links and times straight to their parsers. The homepage tests change one
 * good reply body, built by activity_body(), and check what the parser makes of it at a chosen
 * moment; the clock is a plain argument, so window edges are tested to the millisecond without
 * waiting. The last tests use a fixture with a local TLS server and a client given that server's
 * test CA, and check status, body size and the time limit.
 */
#include <gtest/gtest.h>

#include "campaigns/campaigns.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace velmora;
using campaigns::HomepageActivity;
using nlohmann::json;

// In milliseconds. An end date names a whole minute, so the window closes at that minute's start
// plus kMinute.
constexpr std::int64_t kMinute = 60'000;
// 2026-01-05T09:00+08:00 is 01:00 UTC.
constexpr std::int64_t kJan5Nine = 1'767'574'800'000;

// A null expected means that the link must be refused; otherwise it is the exact normal form.
struct LinkCase {
  const char* input;
  const char* expected;
};
const LinkCase link_cases[] = {
#include "link_fixtures.inc"
};

TEST(NormalizeHttpsLink, AgreesWithTheBrowserParserUnderTheLinkRules) {
  for (const auto& entry : link_cases) {
    SCOPED_TRACE(entry.input);
    const auto link = campaigns::normalize_https_link(json(entry.input));
    // Null needs its own branch, since building a std::string from a null pointer is undefined.
    if (entry.expected == nullptr) {
      EXPECT_EQ(link, std::nullopt);
    } else {
      EXPECT_EQ(link, std::optional<std::string>(entry.expected));
    }
  }
}

TEST(NormalizeHttpsLink, RefusesOtherTypesAndLengthsOutsideTheLimits) {
  EXPECT_EQ(campaigns::normalize_https_link(json(7)), std::nullopt);
  EXPECT_EQ(campaigns::normalize_https_link(json(nullptr)), std::nullopt);
  const std::string base = "https://cdn.example.com/";
  // The base has 24 bytes, so 4072 letters bring the link to 4096, the longest that passes.
  const std::string fits = base + std::string(4096 - base.size(), 'a');
  EXPECT_EQ(campaigns::normalize_https_link(json(fits)), fits);
  EXPECT_EQ(campaigns::normalize_https_link(json(fits + "a")), std::nullopt);
  // White space around does not count towards the length.
  EXPECT_EQ(campaigns::normalize_https_link(json("\u3000" + fits + " ")), fits);
}

TEST(CampaignTime, OnlyTheExactUtcPlusEightMinuteFormPasses) {
  // A blank or null value is valid but gives no moment, while a malformed one is an error; the two
  // must not be merged, or a typing mistake would look like a missing date.
  struct Case {
    json value;
    bool valid;
    std::optional<std::int64_t> at;
  } cases[] = {
      {json("2026-01-05T09:00+08:00"), true, kJan5Nine},
      {json("2024-02-29T23:59+08:00"), true, 1'709'222'340'000},
      {json(nullptr), true, std::nullopt},
      {json(""), true, std::nullopt},
      {json("   "), true, std::nullopt},
      {json("2026-01-05T09:00:00+08:00"), false, std::nullopt},
      {json("2026-01-05T09:00Z"), false, std::nullopt},
      {json("2026-01-05T09:00+09:00"), false, std::nullopt},
      {json("2026-1-05T09:00+08:00"), false, std::nullopt},
      {json("2026-01-5T09:00+08:00"), false, std::nullopt},
      {json(" 2026-01-05T09:00+08:00"), false, std::nullopt},
      {json("2026-02-30T09:00+08:00"), false, std::nullopt},
      {json("2026-01-05T24:00+08:00"), false, std::nullopt},
      {json(20260105), false, std::nullopt},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.value.dump());
    auto parsed = campaigns::parse_campaign_time(json{{"startDate", entry.value}}, "startDate");
    // Asserted first, because value() can be compared with the expected moment only after a
    // success.
    ASSERT_EQ(parsed.has_value(), entry.valid);
    if (entry.valid) EXPECT_EQ(parsed.value(), entry.at);
  }
  // A missing member is treated as null is: success without a moment.
  EXPECT_EQ(campaigns::parse_campaign_time(json::object(), "startDate").value(), std::nullopt);
}

// Passes the parser at kJan5Nine, which is the first instant of the window's last minute. The
// blanks around the image link and the capitals in both hosts are there to be normalised, while
// the capital in Banner.png must survive, as paths keep their case.
json activity_body() {
  return json::parse(R"({
    "success": true,
    "data": {
      "schemaVersion": 2,
      "enabled": true,
      "targeting": {"channels": ["web", "desktop-client"]},
      "startDate": "2026-01-01T00:00+08:00",
      "endDate": "2026-01-05T09:00+08:00",
      "channelImages": {"desktop-client": "  https://CDN.example.com/Banner.png "},
      "channelLinks": {"desktop-client": "https://Example.com/Event"}
    }
  })");
}

TEST(HomepageActivity, ReadsTheItemAndItsDateWindow) {
  const auto activity = campaigns::parse_homepage_activity(activity_body(), kJan5Nine);
  const HomepageActivity expected{"https://cdn.example.com/Banner.png", "https://example.com/Event",
                                  kJan5Nine + kMinute};
  // Asserted because the next check dereferences the optional. The closing time is 1767574800000 +
  // 60000 = 1767574860000.
  ASSERT_EQ(activity, expected);
  EXPECT_EQ(campaigns::homepage_activity_json(*activity),
            R"({"imageUrl":"https://cdn.example.com/Banner.png","linkUrl":"https://example.com/Event","validUntil":1767574860000})");
  // The named end minute is inside the window; it closes at its end.
  EXPECT_TRUE(campaigns::parse_homepage_activity(activity_body(), kJan5Nine + kMinute - 1).has_value());
  // The closing moment itself is already outside the window.
  EXPECT_FALSE(campaigns::parse_homepage_activity(activity_body(), kJan5Nine + kMinute).has_value());
  // 1767196800000 is the start, 2026-01-01T00:00+08:00; one millisecond earlier is too soon.
  EXPECT_FALSE(campaigns::parse_homepage_activity(activity_body(), 1'767'196'800'000 - 1).has_value());

  auto open_ended = activity_body();
  open_ended["data"].erase("endDate");
  // More than eleven days past the old end the item is still there, with no closing time.
  EXPECT_EQ(campaigns::parse_homepage_activity(open_ended, kJan5Nine + 1'000'000'000)->valid_until, std::nullopt);
}

TEST(HomepageActivity, EachFailedRuleMeansNoActivity) {
  // Each change is made to a fresh good body, so the refusal comes from that change. Schema 2.0
  // needs a check of the number's type, since nlohmann::json finds 2.0 equal to 2. A malformed end
  // date refuses the item instead of leaving it open-ended.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  } cases[] = {
      {"success false", [](json& b) { b["success"] = false; }},
      {"no data", [](json& b) { b.erase("data"); }},
      {"schema 1", [](json& b) { b["data"]["schemaVersion"] = 1; }},
      {"schema 2.0", [](json& b) { b["data"]["schemaVersion"] = 2.0; }},
      {"disabled", [](json& b) { b["data"]["enabled"] = false; }},
      {"enabled as text", [](json& b) { b["data"]["enabled"] = "true"; }},
      {"a channel that is no text", [](json& b) { b["data"]["targeting"]["channels"] = json::array({"desktop-client", 7}); }},
      {"no desktop client", [](json& b) { b["data"]["targeting"]["channels"] = json::array({"web"}); }},
      {"other capitals", [](json& b) { b["data"]["targeting"]["channels"] = json::array({"Desktop-Client"}); }},
      {"targeting an array", [](json& b) { b["data"]["targeting"] = json::array({json{{"channels", {"desktop-client"}}}}); }},
      {"start after end", [](json& b) { b["data"]["startDate"] = "2026-01-05T09:01+08:00"; }},
      {"invalid end", [](json& b) { b["data"]["endDate"] = "2026-01-05T09:00Z"; }},
      {"http link", [](json& b) { b["data"]["channelLinks"]["desktop-client"] = "http://example.com/"; }},
      {"no link", [](json& b) { b["data"].erase("channelLinks"); }},
      {"image with credentials", [](json& b) { b["data"]["channelImages"]["desktop-client"] = "https://u:p@cdn.example.com/"; }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto body = activity_body();
    entry.change(body);
    EXPECT_EQ(campaigns::parse_homepage_activity(body, kJan5Nine), std::nullopt);
  }
  // Equal start and end leave a one-minute window.
  auto body = activity_body();
  // Both become 09:00 and the end gains its minute, so the window lasts 60000 ms from kJan5Nine.
  body["data"]["startDate"] = body["data"]["endDate"];
  EXPECT_TRUE(campaigns::parse_homepage_activity(body, kJan5Nine).has_value());
}

TEST(HomepageActivity, OpenLinkChecksTheLinkAndHandsOverItsNormalForm) {
  std::vector<std::string> opened;
  // Fails for links containing "broken" before recording them, so opened lists successes alone.
  const auto opener = [&](const std::string& link) -> Result<void> {
    if (link.find("broken") != std::string::npos) return make_error(ErrorCode::io_failed, "no handler");
    opened.push_back(link);
    return {};
  };
  ASSERT_TRUE(campaigns::open_activity_link("HTTPS://Example.COM/Event", opener).has_value());
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/Event"});
  // The last link has 20 + 4077 = 4097 bytes, one more than the limit.
  for (const std::string bad : {std::string("http://example.com/"), std::string("https://user:pw@example.com/"),
                                std::string("https://example.com\\x"), std::string(""),
                                "https://example.com/" + std::string(4077, 'a')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto refused = campaigns::open_activity_link(bad, opener);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Invalid activity link");
  }
  EXPECT_EQ(campaigns::open_activity_link("https://example.com/broken", opener).error().message, "no handler");
  // Still the entry from the first call: the refused links did not reach the opener's list, and
  // the broken one failed before it was recorded.
  EXPECT_EQ(opened.size(), 1u);
}

class RuntimeStore : public ::testing::Test {
 protected:
  // ca has to be declared before server, since members are initialised in declaration order and
  // the server takes its TLS options from ca. http is optional so that it can be built in the
  // body, once the client options hold the CA file.
  RuntimeStore() : ca({"localhost"}), server(test_support::LocalHttpServer::tls_options(ca)) {
    state::HttpClientOptions client;
    client.ca_file = ca.ca_file();
    http.emplace(state::HttpClient::create(std::chrono::seconds(30), client).value());
  }
  // Sets the reply for the runtime items path; a test calls it again to change the reply for later
  // requests. status and body are captured by value because the handler runs after this function
  // has returned.
  void answer(int status, std::string body) {
    server.get("/api/v1/runtime/projects/velmora/items", [this, status, body](const httplib::Request& request,
                                                                              httplib::Response& response) {
      // The handler runs on a server thread, so the lists are filled under the lock.
      std::lock_guard lock(mutex);
      keys.push_back(request.get_param_value("key"));
      accepts.push_back(request.get_header_value("Accept"));
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  test_support::TestCa ca;
  test_support::LocalHttpServer server;
  std::optional<state::HttpClient> http;
  std::mutex mutex;
  std::vector<std::string> keys;
  std::vector<std::string> accepts;
};

TEST_F(RuntimeStore, FetchesTheItemOverHttps_AndAnythingButAJson2xxIsNothing) {
  ASSERT_TRUE(ca.ok() && server.ok());
  answer(200, activity_body().dump());
  auto activity = campaigns::get_homepage_activity(*http, server.base_url(), kJan5Nine);
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(activity->link_url, "https://example.com/Event");
  EXPECT_EQ(keys, std::vector<std::string>{"homepage-activity"});
  EXPECT_EQ(accepts, std::vector<std::string>{"application/json"});

  // The body is still a good one, so the status alone must refuse it.
  answer(503, activity_body().dump());
  EXPECT_EQ(campaigns::get_homepage_activity(*http, server.base_url(), kJan5Nine), std::nullopt);
  answer(200, "{not json");
  EXPECT_EQ(campaigns::fetch_runtime_item(*http, server.base_url(), "homepage-activity"), std::nullopt);

  // The body cap counts bytes: exactly at it is read, one more is not.
  const std::string at_cap = "\"" + std::string(262'144 - 2, 'a') + "\"";
  answer(200, at_cap);
  EXPECT_TRUE(campaigns::fetch_runtime_item(*http, server.base_url(), "app-launch-popup", 262'144).has_value());
  // 262143 letters and two quotes make 262145 bytes of valid JSON, so the cap is what refuses it.
  answer(200, "\"" + std::string(262'144 - 1, 'a') + "\"");
  EXPECT_EQ(campaigns::fetch_runtime_item(*http, server.base_url(), "app-launch-popup", 262'144), std::nullopt);
}

TEST_F(RuntimeStore, AReplyThatNeverComesEndsAfterEightSeconds) {
  ASSERT_TRUE(ca.ok() && server.ok());
  // Shared with the server's thread, which is still in its last pause when the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server.get("/api/v1/runtime/projects/velmora/items", [release](const httplib::Request&, httplib::Response& response) {
    // Holds the reply for 200 pauses of 50 ms, about ten seconds, unless released. Without the
    // shorter limit the valid {} would then arrive and the fetch would return a value.
    for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    response.set_content("{}", "application/json");
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(campaigns::fetch_runtime_item(*http, server.base_url(), "homepage-activity"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  *release = true;
  // The lower bound allows 100 ms of timer slack; the upper one is wide so that a slow machine
  // does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(7'900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
