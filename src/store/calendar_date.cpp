/*
 * Converts calendar days between text and a year, month and day, and plugs that conversion into
 * the JSON token reader and writer. Parsing walks one shared position through number, hyphen,
 * number, hyphen, number, then checks that nothing is left over and that the day exists in that
 * month.
 */
#include "store/calendar_date.h"

#include <cstdio>

#include "common/json/record.h"

namespace velmora::store {

namespace {

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Indexes the table with month - 1, so the month must already be known to lie in 1 to 12.
unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

Error date_error(const char* reason) { return make_error(ErrorCode::invalid_argument, reason); }

// Reads 1 to `max_digits` decimal digits at `at`.
bool read_number(std::string_view text, std::size_t& at, std::size_t max_digits, unsigned& value, Error& error) {
  const std::size_t start = at;
  value = 0;
  // Stopping at the limit is no error here: in "20245-01-01" the year reads as 2024 and the hyphen
  // step then refuses the "5".
  while (at < text.size() && at - start < max_digits && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    ++at;
  }
  if (at > start) return true;
  error = date_error(at >= text.size() ? "premature end of input" : "input contains invalid characters");
  return false;
}

bool read_hyphen(std::string_view text, std::size_t& at, Error& error) {
  if (at < text.size() && text[at] == '-') {
    ++at;
    return true;
  }
  error = date_error(at >= text.size() ? "premature end of input" : "input contains invalid characters");
  return false;
}

}  // namespace

Result<CalendarDate> parse_calendar_date(std::string_view text) {
  std::size_t at = 0;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  Error error;
  // Short-circuiting keeps the error of the first step that fails.
  if (!read_number(text, at, 4, year, error) || !read_hyphen(text, at, error) ||
      !read_number(text, at, 2, month, error) || !read_hyphen(text, at, error) ||
      !read_number(text, at, 2, day, error)) {
    return error;
  }
  if (at != text.size()) return date_error("trailing input");
  // The month is tested before days_in_month uses it as an index; 2023-02-29 fails here,
  // 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(static_cast<int>(year), month)) {
    return date_error("input is out of range");
  }
  return CalendarDate{static_cast<int>(year), month, day};
}

std::string format_calendar_date(const CalendarDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
  return text;
}

bool read_value(json::TokenReader& reader, CalendarDate& value) {
  const json::Token& token = reader.next();
  if (token.kind != json::TokenKind::string) return reader.fail_invalid_type(token, "a formatted date string");
  Result<CalendarDate> date = parse_calendar_date(token.text);
  if (!date.has_value()) return reader.fail(date.error().message, token);
  // Assigned only after a successful parse, so a refused text leaves the caller's value as it was.
  value = date.value();
  return true;
}

void write_value(json::Writer& writer, const CalendarDate& value) { writer.string(format_calendar_date(value)); }

}  // namespace velmora::store
