/*
 * Checks how a realtime ticket request is signed, how signed parameters are read back and compared
 * with the host's own context, and how ticket pairs are split from a query. Signing starts with
 * assemble_signing_context, whose result goes through sign_with_keys and then
 * write_signed_params_query. The expected signatures come from a table of included fixtures, while
 * the reading and checking tests start from the one JSON object built by signed_object and spoil a
 * single member at a time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/value.h"
#include "realtime/service_error_print.h"
#include "realtime/signing.h"

namespace {

using namespace velmora::realtime;

// One row of the included table. The rows are aggregate initialisers, so the order of these
// members must stay in step with signing_fixtures.inc.
struct SigningFixture {
  const char* name;
  RealtimeTicketSigningContext context;
  const char* keyid;
  unsigned long long time;
  const char* secret;
  const char* sign;
  const char* point_param;
  const char* query;
};

const SigningFixture kFixtures[] = {
#include "signing_fixtures.inc"
};

TEST(HostSigner, SignatureAndQueryEqualWhatNodeComputes) {
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    // The time is an argument rather than a clock reading, which is what makes the signature
    // repeatable and comparable with a stored one.
    const RealtimeTicketSignedParameters signed_params =
        sign_with_keys(fixture.context, fixture.keyid, fixture.secret, fixture.time);
    EXPECT_EQ(signed_params.sign, fixture.sign);
    EXPECT_EQ(signed_params.point_param, fixture.point_param);
    EXPECT_EQ(signed_params.context, fixture.context);
    EXPECT_EQ(signed_params.mystic_time, fixture.time);
    // The query is what URLSearchParams writes, after the URL's own query.
    EXPECT_EQ(write_signed_params_query(signed_params, "https://h.example/p"),
              std::string("https://h.example/p?") + fixture.query);
    // With a query already in the URL the parameters are joined by an ampersand instead of a
    // question mark, and they must land before the fragment: p?a=1#f becomes p?a=1&...#f.
    EXPECT_EQ(write_signed_params_query(signed_params, "https://h.example/p?a=1#f"),
              std::string("https://h.example/p?a=1&") + fixture.query + "#f");
  }
}

TEST(HostSigner, EmptyMembersLeaveTheDigestButStayInTheQuery) {
  RealtimeTicketSigningContext context = assemble_signing_context("", "1.1.0", "1920x1080", "direct");
  // Assembly fills in the model itself, so it has to be emptied afterwards. The empty device id
  // passed above is what empties imei.
  context.model.clear();
  const auto params = sign_with_keys(context, "kid", "s", 7);
  EXPECT_EQ(params.point_param.find("model"), std::string::npos);
  EXPECT_EQ(params.point_param.find("imei"), std::string::npos);
  // abtest of an empty device id is "0", which is not empty.
  EXPECT_NE(params.point_param.find("abtest"), std::string::npos);
  // The list of signed names ends with the literal entry key, after the names of the members that
  // took part.
  EXPECT_TRUE(params.point_param.ends_with(",key"));
  const std::string query = write_signed_params_query(params, "u");
  EXPECT_NE(query.find("&model=&"), std::string::npos);
  EXPECT_NE(query.find("&imei=&"), std::string::npos);
  // A blank key id is dropped like any empty value.
  EXPECT_EQ(sign_with_keys(context, "", "s", 7).point_param.find("keyid"), std::string::npos);
}

TEST(SigningContext, AbtestBucketsAndTheAssembledMembers) {
  // The hash is h = h * 31 + byte. For abc: 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 =
  // 96354, and the last decimal digit, 4, is the bucket.
  EXPECT_EQ(abtest_bucket("abc"), 4u);  // h = 96354
  EXPECT_EQ(abtest_bucket("a"), 7u);    // h = 97
  EXPECT_EQ(abtest_bucket(""), 0u);
  // Wrapping modulo 2^32 with unsigned arithmetic, non-ASCII bytes unsigned.
  std::uint32_t h = 0;
  // The loop variable must be unsigned char. With a signed char the bytes of the two Chinese
  // characters would be negative and give another hash.
  for (unsigned char c : std::string("设备-0123456789abcdef-0123456789abcdef")) h = h * 31u + c;
  EXPECT_EQ(abtest_bucket("设备-0123456789abcdef-0123456789abcdef"), h % 10u);

  const auto context = assemble_signing_context("abc", "1.1.0", "2560x1440", "");
  // The whole text is compared, so member order counts too. An empty vendor is still written here,
  // although the field map checked below leaves it out.
  EXPECT_EQ(write_signing_context_json(context),
            "{\"product\":\"nimbra\",\"appVersion\":\"1.1.0\",\"client\":\"windows\",\"mid\":\"windows_x86_64\","
            "\"vendor\":\"\",\"screen\":\"2560x1440\",\"model\":\"x86_64\",\"imei\":\"abc\",\"network\":\"wifi\","
            "\"keyfrom\":\"nimbra.1.1.0.windows\",\"abtest\":\"4\",\"vmuuid\":\"abc\"}");
  const auto fields = signing_context_fields(context);
  // Twelve members less the empty vendor give eleven. The map is ordered by name, and abtest sorts
  // before appVersion because b comes before p.
  EXPECT_EQ(fields.size(), 11u);
  EXPECT_FALSE(fields.contains("vendor"));
  EXPECT_EQ(fields.begin()->first, "abtest");

  EXPECT_EQ(screen_size_text(1920, 1080), "1920x1080");
  // One unusable dimension discards both: a width of 0 turns the valid height 1080 into 100 as
  // well.
  EXPECT_EQ(screen_size_text(0, 1080), "100x100");
  EXPECT_EQ(screen_size_text(-5, -5), "100x100");
}

// The context members equal what assemble_signing_context gives for device abc, version 1.1.0,
// screen 1920x1080 and vendor direct. Tests compare against exactly that call, so change both
// together.
nlohmann::json signed_object() {
  return nlohmann::json::parse(
      R"({"product":"nimbra","appVersion":"1.1.0","client":"windows","mid":"windows_x86_64","vendor":"direct",
          "screen":"1920x1080","model":"x86_64","imei":"abc","network":"wifi","keyfrom":"nimbra.1.1.0.windows",
          "abtest":"4","vmuuid":"abc","keyid":"kid","mysticTime":1700000000000,"sign":"s","pointParam":"p"})");
}

TEST(SignedParams, ReadingRefusesWrongKindsAndMissingMembers) {
  auto read = velmora::json::from_value<RealtimeTicketSignedParameters>(signed_object());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().context, assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"));
  EXPECT_EQ(read.value().mystic_time, 1700000000000u);

  struct Case {
    const char* key;
    nlohmann::json value;  // null: remove the key
    const char* fault;
  };
  const Case cases[] = {
      {"mysticTime", "1700000000000", "invalid type: string \"1700000000000\", expected u64"},
      {"mysticTime", -1, "invalid value: integer `-1`, expected u64"},
      {"mysticTime", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"vmuuid", nullptr, "missing field `vmuuid`"},
      {"keyid", nullptr, "missing field `keyid`"},
      {"screen", 1920, "invalid type: integer `1920`, expected a string"},
      {"vendor", nlohmann::json::object(), "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh object for each case keeps one spoiled member from hiding the fault of the next.
    nlohmann::json object = signed_object();
    if (c.value.is_null()) {
      object.erase(c.key);
    } else {
      object[c.key] = c.value;
    }
    auto refused = velmora::json::from_value<RealtimeTicketSignedParameters>(object);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.fault);
  }
  auto not_object = velmora::json::from_value<RealtimeTicketSignedParameters>(nlohmann::json("x"));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message, "invalid type: string \"x\", expected struct RealtimeTicketSignedParameters");

  // Further keys are ignored, whatever they hold; a zero time still reads.
  nlohmann::json extra = signed_object();
  extra["future"] = {{"nested", {1, 2}}};
  // Reading accepts a zero time because this step judges types. Zero is refused later, by
  // validate_signed_params.
  extra["mysticTime"] = 0;
  auto with_extra = velmora::json::from_value<RealtimeTicketSignedParameters>(extra);
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error().message;
  EXPECT_EQ(with_extra.value().mystic_time, 0u);
  // A repeated own member, as JSON text, is refused.
  auto twice = velmora::json::from_text<RealtimeTicketSignedParameters>(
      R"({"keyid":"a","keyid":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message.find("duplicate field `keyid`"), std::string::npos);
}

// One valid object passes, and then one change at a time must be refused. The refusals share a
// single error, so the caller cannot tell from it which member was at fault.
TEST(SignedParams, CheckAgainstTheHostContext) {
  const auto host = assemble_signing_context("abc", "1.1.0", "1920x1080", "direct");
  const auto good = velmora::json::from_value<RealtimeTicketSignedParameters>(signed_object()).value();
  EXPECT_FALSE(validate_signed_params(good, host).has_value());

  // Takes the parameters by value, so the shared changed object can be reset from good before the
  // next case without affecting this check.
  auto expect_refused = [&](RealtimeTicketSignedParameters params, const char* what) {
    SCOPED_TRACE(what);
    auto error = validate_signed_params(params, host);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, (ServiceCommandError{0, "TICKET_SIGNATURE_INVALID", "实时语音服务签名参数无效，请检查签名配置。",
                                           false, ""}));
  };
  auto changed = good;
  changed.context.client = "Windows";
  expect_refused(changed, "letter case of a member");
  changed = good;
  changed.context.screen = "2560x1440";
  expect_refused(changed, "display changed since the context was fetched");
  changed = good;
  changed.keyid = " \u3000\t";
  // U+3000 is the full-width space. It counts as blank along with the ASCII space and tab, so a
  // plain emptiness check would not be enough.
  expect_refused(changed, "blank keyid");
  changed = good;
  changed.sign = "";
  expect_refused(changed, "empty sign");
  changed = good;
  changed.point_param = " ";
  expect_refused(changed, "blank pointParam");
  changed = good;
  changed.mystic_time = 0;
  expect_refused(changed, "zero time");
}

TEST(TicketQuery, SplitsTicketPairsFromTheRest) {
  EXPECT_EQ(ticket_query_values("ticket=a&x=1&ticket=b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(query_pairs_without_ticket("ticket=a&x=1&ticket=b"), (TextPairs{{"x", "1"}}));
  EXPECT_TRUE(ticket_query_values("").empty());
  EXPECT_TRUE(query_pairs_without_ticket("").empty());
  // Names are matched with their letter case, so Ticket is not a ticket pair.
  EXPECT_TRUE(ticket_query_values("Ticket=a").empty());
  // Names are decoded before they are compared: %74 is t. In the value both + and %20 become a
  // space.
  EXPECT_EQ(ticket_query_values("%74icket=a+b%20c"), (std::vector<std::string>{"a b c"}));
  // Empty pieces between ampersands are skipped, but a piece with an empty name or an empty value
  // is kept: a gives (a, empty) and =c gives (empty, c).
  EXPECT_EQ(query_pairs_without_ticket("&&a&b=&=c"), (TextPairs{{"a", ""}, {"b", ""}, {"", "c"}}));
}

}  // namespace
