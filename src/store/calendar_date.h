#pragma once

// A calendar day as the store keeps it: written "%Y-%m-%d" (four-digit year,
// two-digit month and day); read from year, month and day joined by hyphens,
// months and days of one digit accepted, a day that does not exist refused.

#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::store {

struct CalendarDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};
VELMORA_JSON_DECLARE(CalendarDate)

// The error texts: "input contains invalid characters", "premature end of
// input", "trailing input", "input is out of range".
Result<CalendarDate> parse_calendar_date(std::string_view text);
std::string format_calendar_date(const CalendarDate& date);

}  // namespace velmora::store
