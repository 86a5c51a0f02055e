#pragma once

// The release description the update endpoints serve, a JSON document of
// our own:
//
//   {"version":"1.2.0","notes":"...","pub_date":"2025-11-12T10:47:07Z",
//    "platforms":{"windows-x86_64":{"url":"https://...","signature":"<Base64>"}}}
//
// `notes` and `pub_date` are optional; a release without an entry for the
// running target is not an update for it. Versions compare by SemVer 2.0
// precedence (build metadata ignored); a leading "v" is accepted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by precedence.
int compare_semver(const SemVer& left, const SemVer& right);

// An RFC 3339 date and time with its offset from UTC.
struct ReleaseDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC positive
  friend bool operator==(const ReleaseDate&, const ReleaseDate&) = default;
};

std::optional<ReleaseDate> parse_rfc3339(std::string_view text);

// "2025-11-12 10:47:07.0 +00:00:00": the year in four digits, the hour
// without leading zero, the nanoseconds without trailing zeros (at least one
// digit), the offset as sign, hours, minutes and seconds.
std::string format_published_at(const ReleaseDate& date);

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct ReleaseDescription {
  std::string version;
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  std::map<std::string, ReleasePlatform> platforms;
};

// Fails with a message that says what is wrong with the document.
Result<ReleaseDescription> parse_release_description(std::string_view json_text);

}  // namespace velmora::updates
