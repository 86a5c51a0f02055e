/*
 * Checks how release texts are read: dates are parsed and written back in another layout, versions
 * are ordered by precedence, and a JSON description yields either a release or an exact error
 * message. The first two tests feed parsed values to the formatter or the comparison, and the last
 * compares whole messages. Table inputs are named through SCOPED_TRACE, so a failure shows which
 * one broke.
 */
#include <gtest/gtest.h>

#include "updates/release.h"

namespace {

using namespace velmora::updates;

TEST(PublishedAt, WritesTheDateWithItsFractionAndOffset) {
  struct Case {
    const char* rfc3339;
    const char* published_at;
  };
  // The output drops the hour's leading zero (09:05 becomes 9:05), writes a missing fraction as
  // .0, trims trailing zeros (.500 becomes .5) and keeps at most nine fraction digits. Lower-case
  // t and z, a space for the T, and -00:00 are accepted.
  const Case cases[] = {
      {"2025-11-12T10:47:07Z", "2025-11-12 10:47:07.0 +00:00:00"},
      {"2025-11-12T09:05:00.25+08:00", "2025-11-12 9:05:00.25 +08:00:00"},
      {"2025-01-02T00:00:01.000000001-05:30", "2025-01-02 0:00:01.000000001 -05:30:00"},
      {"0999-03-04t23:59:59.1234567891z", "0999-03-04 23:59:59.123456789 +00:00:00"},
      {"2024-02-29 12:00:00.500-00:00", "2024-02-29 12:00:00.5 +00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    auto date = parse_rfc3339(c.rfc3339);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(format_published_at(*date), c.published_at);
  }
  // Refused in turn: no time, month 13, 29 February in a common year, no offset, a point without
  // digits, and an offset without its colon.
  for (const char* bad : {"2025-11-12", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2025-11-12T10:47:07",
                          "2025-11-12T10:47:07.Z", "2025-11-12T10:47:07+0800"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rfc3339(bad).has_value());
  }
}

TEST(SemVer, ComparesByPrecedence) {
  // Numeric parts compare as numbers, so beta.2 precedes beta.11 and 1.1.1 precedes 1.10.0. A
  // pre-release precedes its release, and a leading v is ignored.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1", "1.0.0", "1.1.0", "v1.1.1", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), 0);
    EXPECT_GT(compare_semver(*parse_semver(ascending[i + 1]), *parse_semver(ascending[i])), 0);
  }
  // Build metadata takes no part in precedence, so these two are equal although their texts
  // differ.
  EXPECT_EQ(compare_semver(*parse_semver("1.1.0+build.5"), *parse_semver("1.1.0")), 0);
  for (const char* bad : {"1.1", "01.1.0", "1.1.0-", "1.1.0-01", "1.x.0", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad).has_value());
  }
}

TEST(ReleaseDescription, ReadsTheDocumentAndSaysWhatIsWrong) {
  auto release = parse_release_description(
      R"({"version":"1.2.0","notes":"n","pub_date":"2025-11-12T10:47:07Z","platforms":{"windows-x86_64":{"url":"https://d/x.exe","signature":"c2ln"}}})");
  ASSERT_TRUE(release.has_value()) << release.error().message;
  EXPECT_EQ(release.value().notes, "n");
  EXPECT_EQ(release.value().platforms.at("windows-x86_64").url, "https://d/x.exe");
  struct Case {
    const char* json;
    const char* message;
  };
  // The last entry has a url but no signature, which is enough to refuse the whole description and
  // name the platform.
  const Case cases[] = {
      {"[]", "invalid release description: not a JSON object"},
      {R"({"platforms":{}})", "invalid release description: no version text"},
      {R"({"version":"one","platforms":{}})", "invalid release description: the version one is not a semantic version"},
      {R"({"version":"1.2.0","pub_date":"yesterday","platforms":{}})",
       "invalid release description: pub_date is not an RFC 3339 date"},
      {R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"u"}}})",
       "invalid release description: the entry of windows-x86_64 lacks its url or signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = parse_release_description(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
