/*
 * Turns a release description in JSON into checked values, and also orders versions and formats
 * dates. Parsing the description runs the version through the semantic version parser and the date
 * through the RFC 3339 parser, then collects the platforms; the first bad field refuses the whole
 * description. The small helpers report bad text as an empty result or false, and the description
 * parser turns that into an error message.
 */
#include "updates/release.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace velmora::updates {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0" passes and "01" does not. 19 digits reach at most 9999999999999999999, which fits in 64
// unsigned bits, so the conversion cannot overflow.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

bool valid_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// identifier checks depend on this to refuse doubled or trailing separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// None when the range runs past the end or holds a non-digit. Callers ask for 2 or 4 digits, which
// cannot overflow the sum.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size() || !all_digits(text.substr(at, count))) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table.
unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The remainder keeps the text to two digits, so it fits the buffer.
std::string two(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", value % 100);
  return text;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" the "-b" is no
  // pre-release. It is checked but not stored, so it has no part in comparisons.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(text.substr(plus + 1), '.')) {
      if (!valid_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  // The first dash starts the pre-release; later ones belong to its identifiers, so "1.0.0-rc-1.2"
  // gives "rc-1" and "2".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      // An identifier of digits alone must be a valid number, so "01" is refused while "0a" passes
      // as text.
      if (!valid_identifier(part) || (all_digits(part) && !numeric_identifier(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_identifier(core[0]);
  auto minor = numeric_identifier(core[1]);
  auto patch = numeric_identifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Returns -1, 0 or 1. Versions should come from `parse_semver`, whose limit on digits keeps the
// numeric conversions in range.
int compare_semver(const SemVer& left, const SemVer& right) {
  const auto order = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = order(left.major, right.major)) return c;
  if (int c = order(left.minor, right.minor)) return c;
  if (int c = order(left.patch, right.patch)) return c;
  // A pre-release sorts before its release.
  if (left.pre_release.empty() || right.pre_release.empty()) {
    // With both lists empty this compares 1 with 1 and gives 0; 1.0.0 against 1.0.0-rc compares 1
    // with 0, so the release is later.
    return order(left.pre_release.empty() ? 1 : 0, right.pre_release.empty() ? 1 : 0);
  }
  for (std::size_t i = 0; i < left.pre_release.size() && i < right.pre_release.size(); ++i) {
    const std::string& a = left.pre_release[i];
    const std::string& b = right.pre_release[i];
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
      // Compared as numbers, 2 comes before 10, which text order would reverse. Equal numbers go
      // on to the next identifier.
      if (int c = order(std::strtoull(a.c_str(), nullptr, 10), std::strtoull(b.c_str(), nullptr, 10))) return c;
    } else if (a_number != b_number) {
      return a_number ? -1 : 1;  // numeric identifiers sort first
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the shorter list comes first: "alpha" before "alpha.1".
  return order(left.pre_release.size(), right.pre_release.size());
}

std::optional<ReleaseDate> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DD('T'|'t'|' ')HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)
  if (text.size() < 20) return std::nullopt;
  ReleaseDate date;
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  // The minimum length of 20 ensures that the fixed positions, up to the character after the
  // seconds, exist.
  const char separator = text[10];
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (separator != 'T' && separator != 't' && separator != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // The month is tested before the day because the day's limit is looked up by month. A second of
  // 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(static_cast<int>(*year), *month) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  date.year = static_cast<int>(*year);
  date.month = *month;
  date.day = *day;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const std::size_t count = at - start;
    if (count == 0) return std::nullopt;
    std::uint32_t nanos = 0;
    // Fills or cuts the fraction to nine digits: ".5" becomes 500000000, and digits after the
    // ninth are dropped without rounding.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < count ? static_cast<std::uint32_t>(text[start + i] - '0') : 0);
    }
    date.nanosecond = nanos;
  }
  // The zone must take up all the remaining text, so anything after it makes the date invalid.
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return date;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto offset_hours = digits(zone, 1, 2);
  auto offset_minutes = digits(zone, 4, 2);
  if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
  const int offset = static_cast<int>(*offset_hours * 3600 + *offset_minutes * 60);
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, stored as -19800. The date and time stay as
  // written, not shifted to UTC.
  date.offset_seconds = zone[0] == '-' ? -offset : offset;
  return date;
}

// 2024-03-05T07:08:09.25Z becomes "2024-03-05 7:08:09.25 +00:00:00": the hour is not padded, and
// the offset has seconds.
std::string format_published_at(const ReleaseDate& date) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", date.year);
  std::string nanos = std::to_string(date.nanosecond);
  // Leading zeros restore the place value, so 5000000 becomes "005000000" and then "005". The
  // nanoseconds must have at most nine digits, or the subtraction wraps around. A zero fraction
  // keeps one "0".
  nanos.insert(0, 9 - nanos.size(), '0');
  while (nanos.size() > 1 && nanos.back() == '0') nanos.pop_back();
  const unsigned offset = static_cast<unsigned>(date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds);
  return std::string(year) + "-" + two(date.month) + "-" + two(date.day) + " " + std::to_string(date.hour) + ":" +
         two(date.minute) + ":" + two(date.second) + "." + nanos + " " + (date.offset_seconds < 0 ? "-" : "+") +
         two(offset / 3600) + ":" + two(offset / 60 % 60) + ":" + two(offset % 60);
}

Result<ReleaseDescription> parse_release_description(std::string_view json_text) {
  const auto invalid = [](const std::string& why) {
    return make_error(ErrorCode::invalid_argument, "invalid release description: " + why);
  };
  // The false turns off exceptions, so malformed JSON comes back as a discarded value that the
  // next line can test.
  const nlohmann::json document = nlohmann::json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return invalid("not a JSON object");
  ReleaseDescription release;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return invalid("no version text");
  release.version = version->get<std::string>();
  auto parsed = parse_semver(release.version);
  if (!parsed) return invalid("the version " + release.version + " is not a semantic version");
  release.parsed_version = std::move(*parsed);
  // For notes and the date, null counts as absent; another type that is not text refuses the
  // release.
  if (const auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid("notes is not a text");
    release.notes = notes->get<std::string>();
  }
  if (const auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
    if (!date->is_string()) return invalid("pub_date is not a text");
    release.pub_date = parse_rfc3339(date->get<std::string>());
    if (!release.pub_date) return invalid("pub_date is not an RFC 3339 date");
  }
  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return invalid("no platforms object");
  // Entries for other platforms are checked too, so one bad entry refuses the whole release. An
  // empty object passes and leaves no platforms.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return invalid("the entry of " + target + " is not an object");
    const auto url = entry.find("url");
    const auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
      return invalid("the entry of " + target + " lacks its url or signature");
    }
    release.platforms[target] = ReleasePlatform{url->get<std::string>(), signature->get<std::string>()};
  }
  return release;
}

}  // namespace velmora::updates
