/*
 * Checks how an update check address gets its query pairs, how those pairs are signed, and which
 * endpoints count as gray. Data runs one way: build_update_query turns an address into an
 * UpdateAddress with ordered pairs, sign_request_pairs then changes that object in place, and
 * href() renders it. Signing needs the ts pair, which the build step adds only when a device ID is
 * given, so the order of the two calls matters. The signature is compared with expected_sign, a
 * second computation over the pairs parsed back out of the finished URL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "env/url.h"
#include "realtime/signing.h"
#include "updates/update_request.h"

namespace {

using namespace velmora::updates;
using velmora::url::parse_form_query;

// Milliseconds since 1970. The signer refuses 999'999'999'999 and 10'000'000'000'000, so a
// replacement value has to lie between them.
constexpr std::int64_t kNow = 1'763'000'000'123;  // 13 digits
// Signing appends these pairs in this order, and the expected name list in the signing test
// repeats it.
const QueryPairs kContext = {{"abtest", "3"}, {"client", "pc"}, {"mid", "m"}, {"product", "velmora"}};

// Keeps order and duplicates, so a comparison catches a misplaced or repeated name that a map
// would hide.
std::vector<std::string> names_of(const QueryPairs& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.first);
  return names;
}

// The gray-release manager's own check, written from the rule and not from
// the signer: every pair but pointParam and sign is listed and signed.
std::string expected_sign(const QueryPairs& query, const std::string& key) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : query) {
    if (name == "pointParam" || name == "sign") continue;
    parts.push_back(name + "=" + value + "&");
  }
  // The sort works on whole "name=value&" strings, byte by byte. Pairs b=2 and a=1 with key k give
  // the hashed text "a=1&b=2&key=k": the key stays outside the sort and comes last.
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const auto& part : parts) text += part;
  return velmora::realtime::md5_hex(text + "key=" + key);
}

// The device ID is fixed, so a successful build carries a ts pair. Passing nullopt as now stands
// for a clock before 1970 and makes the build fail.
Result<UpdateAddress> direct(std::string_view address, UpdateCheckEntry entry = UpdateCheckEntry::startup,
                             std::optional<UpdateLogin> login = std::nullopt, std::optional<std::int64_t> now = kNow) {
  return build_update_query(address, kUpdateVersionCode, std::string("device-1"), entry, login, now);
}

TEST(UpdateQuery, AddsTheIdentifyingPairsAfterTheEndpointsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> device;
    UpdateCheckEntry entry;
    std::optional<UpdateLogin> login;
    QueryPairs expected;
  };
  const std::string ts = std::to_string(kNow);
  // The address used below already has ver, id and entry. The old ver is dropped and the new one
  // goes after a=1. The old id and entry survive only without a device ID; with one, id is written
  // anew and entry disappears.
  const Case cases[] = {
      {"no device: ver only, whatever the entry", std::nullopt, UpdateCheckEntry::setting, std::nullopt,
       {{"a", "1"}, {"id", "old"}, {"entry", "x"}, {"ver", "1080"}}},
      {"signed out: empty userid", "dev", UpdateCheckEntry::startup, std::nullopt,
       {{"a", "1"}, {"ver", "1080"}, {"id", "dev"}, {"userid", ""}, {"ts", ts}}},
      {"signed in: trimmed user id, setting adds fupdate", "dev", UpdateCheckEntry::setting,
       UpdateLogin{true, std::string("  u-7 ")},
       {{"a", "1"}, {"ver", "1080"}, {"id", "dev"}, {"userid", "u-7"}, {"ts", ts}, {"fupdate", "true"}}},
      {"a user id without a login counts for nothing", "dev", UpdateCheckEntry::periodic,
       UpdateLogin{false, std::string("u-7")}, {{"a", "1"}, {"ver", "1080"}, {"id", "dev"}, {"userid", ""}, {"ts", ts}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_update_query("https://update.test/app/update?a=1&ver=9&id=old&entry=x", kUpdateVersionCode,
                                    c.device, c.entry, c.login, kNow);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(built.value().pairs, c.expected);
  }
}

// The clock matters only once a device ID is present: the unstamped request in the refusal test
// builds without one and fails later, at signing.
TEST(UpdateQuery, FailsForABlankDeviceIdABadAddressAndAClockBefore1970) {
  EXPECT_EQ(build_update_query("https://u.test/app/update", "1080", std::string(" \t"), UpdateCheckEntry::startup,
                               std::nullopt, kNow)
                .error()
                .message,
            "Updater device ID is empty");
  EXPECT_FALSE(direct("not an address").has_value());
  EXPECT_EQ(direct("https://u.test/app/update", UpdateCheckEntry::startup, std::nullopt, std::nullopt).error().message,
            "the system clock is set before 1970-01-01");
}

TEST(UpdateSignature, SignsEveryPairInOrderAndTheManagersOwnCheckAgrees) {
  // The endpoint brings its own keyid, sign and pointParam, which signing must replace and not
  // duplicate. The %20 in z shows that the signature covers the decoded value, "last one".
  auto address = direct("https://update.test/app/update?z=last%20one&keyid=old&sign=old&pointParam=old",
                        UpdateCheckEntry::setting, UpdateLogin{true, std::string("u-1")});
  ASSERT_TRUE(address.has_value());
  ASSERT_TRUE(sign_request_pairs(address.value(), kContext, kUpdateKeyId, "0123456789abcdef0123456789abcdef").has_value());
  // Reading the pairs back from the rendered URL tests the encoding as well, since this is what a
  // receiver would see.
  const QueryPairs sent = parse_form_query(velmora::url::parse_url(address.value().href()).value().query);
  EXPECT_EQ(names_of(sent), (std::vector<std::string>{"z", "ver", "id", "userid", "ts", "fupdate", "abtest", "client",
                                                      "mid", "product", "keyid", "mysticTime", "pointParam", "sign"}));
  std::map<std::string, std::string> values(sent.begin(), sent.end());
  EXPECT_EQ(values["z"], "last one");
  EXPECT_EQ(values["keyid"], std::string(kUpdateKeyId));
  EXPECT_EQ(values["mysticTime"], values["ts"]);
  // Twelve names in sorted order: the fourteen sent, less pointParam and sign, which cannot cover
  // themselves.
  EXPECT_EQ(values["pointParam"], "abtest,client,fupdate,id,keyid,mid,mysticTime,product,ts,userid,ver,z");
  EXPECT_EQ(values["sign"], expected_sign(sent, "0123456789abcdef0123456789abcdef"));
  // The key enters the hash only and must not show up in the URL.
  EXPECT_EQ(address.value().href().find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

// CLIENT=web has to go although its case differs; were it kept, the request would hold two names
// that are equal when case is ignored.
TEST(UpdateSignature, ContextFieldsReplacePairsOfTheSameNameInAnyCase) {
  auto address = direct("https://update.test/app/update?CLIENT=web&b=2");
  ASSERT_TRUE(sign_request_pairs(address.value(), kContext, kUpdateKeyId, "k").has_value());
  const auto names = names_of(address.value().pairs);
  EXPECT_EQ(std::count(names.begin(), names.end(), "CLIENT"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "client"), 1);
}

TEST(UpdateSignature, RefusesReservedRepeatedAndBadlyConfiguredRequests) {
  struct Case {
    const char* name;
    std::string address;
    std::int64_t now;
    std::string key_id;
    std::string message;
  };
  // Each row has one fault, and the address still builds, so the refusal comes from signing. In
  // the first row TS=5 survives the build beside the stamped ts and clashes with it when case is
  // ignored.
  const Case cases[] = {
      {"TS clashes with ts", "https://u.test/app/update?a=1&ver=9&TS=5", kNow, std::string(kUpdateKeyId),
       "升级请求包含重复或保留的查询参数"},
      {"a pair named Key", "https://u.test/app/update?Key=1", kNow, std::string(kUpdateKeyId),
       "升级请求包含重复或保留的查询参数"},
      {"names differing in case", "https://u.test/app/update?x=1&X=2", kNow, std::string(kUpdateKeyId),
       "升级请求包含重复或保留的查询参数"},
      {"before 2001-09-09: 12 digits", "https://u.test/app/update", 999'999'999'999, std::string(kUpdateKeyId),
       "升级请求 V3 签名配置无效"},
      {"from 2286-11-20: 14 digits", "https://u.test/app/update", 10'000'000'000'000, std::string(kUpdateKeyId),
       "升级请求 V3 签名配置无效"},
      {"a key id with a dash", "https://u.test/app/update", kNow, "key-id", "升级请求 V3 签名配置无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = direct(c.address, UpdateCheckEntry::startup, std::nullopt, c.now);
    ASSERT_TRUE(address.has_value());
    auto signed_pairs = sign_request_pairs(address.value(), kContext, c.key_id, "k");
    ASSERT_FALSE(signed_pairs.has_value());
    EXPECT_EQ(signed_pairs.error().message, c.message);
  }
  // Without a device ID no ts is added, and signing reports that as its own error.
  auto unstamped = build_update_query("https://u.test/app/update", "1080", std::nullopt, UpdateCheckEntry::startup,
                                      std::nullopt, std::nullopt);
  EXPECT_EQ(sign_request_pairs(unstamped.value(), kContext, kUpdateKeyId, "k").error().message, "升级请求缺少时间戳");
}

TEST(GrayEndpoint, IsTheDirectTrackWithExactlyTheUpdatePath) {
  struct Case {
    std::string track;
    std::optional<std::string> endpoint;
    bool gray;
  };
  // Track and path must match exactly, including case and the lack of a trailing slash, while a
  // query is ignored. A missing or unparsable endpoint yields false, not an error.
  const Case cases[] = {
      {"direct", "https://u.test/app/update", true},
      {"direct", "https://u.test/app/update?x=1", true},
      {"direct", "https://u.test/app/update/", false},
      {"direct", "https://u.test/App/update", false},
      {"Direct", "https://u.test/app/update", false},
      {"store", "https://u.test/app/update", false},
      {"direct", "::not an address", false},
      {"direct", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track + " " + c.endpoint.value_or("none"));
    EXPECT_EQ(is_gray_update_endpoint(c.track, c.endpoint), c.gray);
  }
}

}  // namespace
