/*
 * Answers read-only questions about stored history: pages of records, lists of ids, character sums
 * and usage statistics. open_history_reader has to prepare the connection first, because it
 * registers the history_matches SQL function that the searches call. The page and id queries both
 * pass their input through prepare_filter, so the same filter selects the same rows in each.
 * Paging keeps no state between calls: a page hands out the sort time and id of its last record as
 * a cursor, and the next call parses that back and continues below it.
 */
#include "history_store/history_queries.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/json/writer.h"
#include "common/text.h"
#include "history_store/connection.h"
#include "history_store/history_search.h"

namespace velmora::history_store {

using detail::Connection;
using detail::history_db_error;
using detail::history_json_error;
using detail::StepOutcome;

namespace {

// Clamps instead of overflowing, so an extreme bound still works as "no limit" on that side. 5
// becomes 5000, while 9223372036854776, one more than max / 1000, becomes the largest int64.
std::int64_t saturating_us(std::int64_t ms) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (ms > max / 1000) return max;
  if (ms < min / 1000) return min;
  return ms * 1000;
}

// The prepared pieces both queries filter with.
struct QueryFilter {
  // An empty term means no text search, and history_matches is then not needed to decide a row.
  std::string term;
  // Both bounds are in microseconds, the unit of the sort_time column. The start is inclusive and
  // the end exclusive.
  std::optional<std::int64_t> start_us;
  std::optional<std::int64_t> end_us;
  std::optional<std::string> mode;  // none: no mode filter
  bool home = false;
};

QueryFilter prepare_filter(const HistoryQuery& query) {
  QueryFilter filter;
  filter.term = history_search_term(query.query.value_or(std::string()));
  if (query.start_ms.has_value()) filter.start_us = saturating_us(*query.start_ms);
  if (query.end_ms.has_value()) filter.end_us = saturating_us(*query.end_ms);
  // "all" is turned into no filter, so neither query has to treat it as a mode name.
  if (query.mode.has_value() && *query.mode != "all") filter.mode = query.mode;
  // Only the presence of a start bound sets this, whatever its value; it goes to history_matches
  // as the third argument.
  filter.home = query.start_ms.has_value();
  return filter;
}

// Shortens only the copy handed to the caller; the stored JSON is untouched, and the complete
// record remains available through read_history_item_json.
void apply_preview(records::HistoryItem& item) {
  item.source = truncate_history_preview(item.source);
  item.result = truncate_history_preview(item.result);
  if (item.error.has_value()) item.error = truncate_history_preview(*item.error);
  item.selected_text.reset();
}

// The 'all' test sits in the SQL because the usage queries bind the caller's mode directly,
// without prepare_filter. 'dictate' also takes in 'quick' and 'rewrite'. Text appended after this
// must number its own parameters from ?3.
constexpr const char* mode_filter = "account=?1 AND (?2='all' OR mode=?2 OR (?2='dictate' AND mode IN ('quick','rewrite')))";

Result<void> bind_account_mode(detail::Statement& statement, std::string_view account, std::string_view mode) {
  if (auto bound = statement.bind(1, account); !bound.has_value()) return bound;
  return statement.bind(2, mode);
}

// Hands back the statement while it stands on its row, so the caller reads columns without
// stepping. It is meant for aggregates without GROUP BY, which give one row even when nothing
// matches. With no mode only ?1 is bound, so the SQL must not use ?2.
Result<detail::Statement> single_row(Connection& connection, const std::string& sql, std::string_view account,
                                     std::optional<std::string_view> mode) {
  auto statement = connection.prepare(sql);
  if (!statement.has_value()) return statement.error();
  if (mode.has_value()) {
    if (auto bound = bind_account_mode(statement.value(), account, *mode); !bound.has_value()) return bound.error();
  } else if (auto bound = statement.value().bind(1, account); !bound.has_value()) {
    return bound.error();
  }
  auto outcome = statement.value().step();
  if (!outcome.has_value()) return outcome.error();
  if (outcome.value() != StepOutcome::row) return history_db_error("Query returned no rows");
  return std::move(statement).value();
}

// Targets are filled from column 0 onwards, so their order must match the SELECT list. After an
// error the earlier targets already hold new values.
Result<void> read_int64_columns(detail::Statement& statement, std::initializer_list<std::int64_t*> targets) {
  int column = 0;
  for (std::int64_t* target : targets) {
    auto value = statement.column_int64(column++);
    if (!value.has_value()) return value.error();
    *target = value.value();
  }
  return {};
}

}  // namespace

// Counts code points and not bytes, so a multi-byte character is not cut in half. The ellipsis
// comes on top of the limit, and a text exactly at the limit is returned unchanged.
std::string truncate_history_preview(std::string_view text) {
  if (text::count_scalars(text) <= history_preview_scalars) return std::string(text);
  std::string cut(text::first_scalars(text, history_preview_scalars));
  cut += "\u2026";
  return cut;
}

Result<std::int64_t> parse_history_sort_time(std::string_view text) {
  if (text.empty()) return history_json_error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return history_json_error("invalid digit found in string");
  std::uint64_t magnitude = 0;
  // Reading goes on after an overflow so that a bad character later in the text is still reported
  // as an invalid digit and not as a range error.
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return history_json_error("invalid digit found in string");
    // Up to this threshold, multiplying by ten and adding 9 still fits in 64 bits, so the
    // magnitude itself cannot wrap.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (overflow || magnitude > max_positive + 1) return history_json_error("number too small to fit in target type");
    // The smallest int64 has no positive counterpart, so casting and negating its magnitude would
    // not work. "-9223372036854775808" arrives with magnitude max_positive + 1 and is returned
    // directly; it is a real cursor value, carried by records whose creation time did not parse.
    return magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude > max_positive) return history_json_error("number too large to fit in target type");
  return static_cast<std::int64_t>(magnitude);
}

Result<HistoryDatabase> open_history_reader(const std::filesystem::path& path) {
  // Opened read-only, SQLite does not create a missing file, so the database must exist already.
  // No schema version is checked here.
  auto opened = Connection::open(path.string(), SQLITE_OPEN_READONLY);
  if (!opened.has_value()) return opened.error();
  HistoryDatabase reader(std::move(opened).value());
  Connection& connection = reader.connection();
  if (sqlite3_busy_timeout(connection.handle(), 5000) != SQLITE_OK) return connection.last_error();
  if (auto set = connection.execute("PRAGMA cache_size=-4096; PRAGMA temp_store=FILE;"); !set.has_value()) {
    return set.error();
  }
  // Full scans (search without an index, the statistics) read the whole
  // table, and at 4 KiB pages a record of about 1 KiB brings an overflow page
  // of its own. Mapping the file lets them read the OS page cache in place
  // instead of copying every page through the 4 MiB cache: a search scan
  // takes half the time and the statistics a sixth. The mapping is
  // file-backed, so it does not add to the heap the cache bounds.
  if (auto mapped = connection.execute("PRAGMA mmap_size=1073741824;"); !mapped.has_value()) return mapped.error();
  // SQL functions belong to a single connection in SQLite, so each reader needs its own
  // registration before a query that names history_matches can be prepared.
  if (auto registered = detail::register_history_matches(connection); !registered.has_value()) {
    return registered.error();
  }
  return reader;
}

Result<HistoryPage> query_history_page(HistoryDatabase& reader, std::string_view account, HistoryQuery query) {
  const QueryFilter filter = prepare_filter(query);
  // Only the conditions in use are added, so each combination of filters is its own statement
  // text. The binds below must repeat exactly the same tests: a parameter left unbound reads as
  // NULL, and a comparison with NULL matches no row.
  std::string sql = "SELECT sort_time,id,item FROM history WHERE account=:account";
  if (filter.start_us.has_value()) sql += " AND sort_time >= :start";
  if (filter.end_us.has_value()) sql += " AND sort_time < :end";
  std::optional<std::int64_t> cursor_time;
  if (query.cursor.has_value()) {
    auto parsed = parse_history_sort_time(query.cursor->sort_time);
    if (!parsed.has_value()) return parsed.error();
    cursor_time = parsed.value();
    // Compares the pair as a whole, matching the descending order. After the cursor (500, "b")
    // come (500, "a") and (499, "z"), but not (500, "b") again. The id breaks ties, so records
    // with equal times are neither skipped nor repeated.
    sql += " AND (sort_time,id) < (:time,:id)";
  }
  if (filter.mode.has_value()) sql += " AND (mode=:mode OR (:mode='dictate' AND mode IN ('quick','rewrite')))";
  if (!filter.term.empty()) sql += " AND history_matches(item,:term,:home)";
  sql += " ORDER BY sort_time DESC,id DESC LIMIT :limit";

  auto prepared = reader.connection().cached(sql);
  if (!prepared.has_value()) return prepared.error();
  auto& statement = prepared.value();
  std::vector<Result<void>> binds;
  binds.push_back(statement.bind(":account", account));
  if (filter.start_us.has_value()) binds.push_back(statement.bind(":start", *filter.start_us));
  if (filter.end_us.has_value()) binds.push_back(statement.bind(":end", *filter.end_us));
  if (cursor_time.has_value()) {
    binds.push_back(statement.bind(":time", *cursor_time));
    binds.push_back(statement.bind(":id", std::string_view(query.cursor->id)));
  }
  if (filter.mode.has_value()) binds.push_back(statement.bind(":mode", std::string_view(*filter.mode)));
  if (!filter.term.empty()) {
    binds.push_back(statement.bind(":term", std::string_view(filter.term)));
    binds.push_back(statement.bind(":home", static_cast<std::int64_t>(filter.home ? 1 : 0)));
  }
  // One row more than a page is requested, just to learn whether another page exists.
  binds.push_back(statement.bind(":limit", static_cast<std::int64_t>(history_page_size + 1)));
  for (auto& bound : binds) {
    if (!bound.has_value()) return bound.error();
  }

  HistoryPage page;
  std::optional<HistoryCursor> last_cursor;
  for (;;) {
    auto outcome = statement.step();
    if (!outcome.has_value()) return outcome.error();
    if (outcome.value() == StepOutcome::done) break;
    // Reaching this with a full page means the extra row exists. It is not returned; the cursor
    // names the last record that was, so the extra row opens the next page. If the rows end first,
    // next_cursor stays empty.
    if (page.items.size() == history_page_size) {
      page.next_cursor = std::move(last_cursor);
      break;
    }
    auto text = statement.column_text(2);
    if (!text.has_value()) return text.error();
    auto item = records::read_history_item_json(text.value());
    // One unreadable record fails the whole page instead of being left out silently.
    if (!item.has_value()) return history_json_error(item.error().message);
    apply_preview(item.value());
    page.items.push_back(std::move(item).value());
    auto sort_time = statement.column_int64(0);
    if (!sort_time.has_value()) return sort_time.error();
    auto id = statement.column_text(1);
    if (!id.has_value()) return id.error();
    last_cursor = HistoryCursor{std::to_string(sort_time.value()), std::string(id.value())};
  }
  return page;
}

Result<std::vector<std::string>> query_history_ids(HistoryDatabase& reader, std::string_view account,
                                                   HistoryQuery query) {
  const QueryFilter filter = prepare_filter(query);
  // Unlike the page query this keeps one fixed text, where a NULL parameter switches its condition
  // off. There is no limit, and query.cursor is not looked at. Since history_matches always
  // appears in the text, preparing it fails on a connection without the function, even when the
  // term is empty.
  auto prepared = reader.connection().cached(
      "SELECT id FROM history WHERE account=?1\n"
      "             AND (?2 IS NULL OR mode=?2 OR (?2='dictate' AND mode IN ('quick','rewrite')))\n"
      "             AND (?3 IS NULL OR sort_time>=?3) AND (?4 IS NULL OR sort_time<?4)\n"
      "             AND (?5='' OR history_matches(item,?5,?6)) ORDER BY sort_time DESC,id DESC");
  if (!prepared.has_value()) return prepared.error();
  auto& statement = prepared.value();
  std::optional<std::string_view> mode;
  if (filter.mode.has_value()) mode = *filter.mode;
  for (auto bound : {statement.bind(1, account), statement.bind(2, mode),
                     filter.start_us ? statement.bind(3, *filter.start_us) : statement.bind_null(3),
                     filter.end_us ? statement.bind(4, *filter.end_us) : statement.bind_null(4),
                     statement.bind(5, std::string_view(filter.term)),
                     statement.bind(6, static_cast<std::int64_t>(filter.home ? 1 : 0))}) {
    if (!bound.has_value()) return bound.error();
  }
  std::vector<std::string> ids;
  for (;;) {
    auto outcome = statement.step();
    if (!outcome.has_value()) return outcome.error();
    if (outcome.value() == StepOutcome::done) return ids;
    auto id = statement.column_text(0);
    if (!id.has_value()) return id.error();
    ids.emplace_back(id.value());
  }
}

Result<std::int64_t> sum_history_characters(HistoryDatabase& reader, std::string_view account, std::int64_t start_ms,
                                            std::int64_t end_ms) {
  // SUM over no rows is NULL, which COALESCE turns into 0. The range includes its start and
  // excludes its end: 1000 to 2000 ms selects sort times from 1,000,000 up to but not including
  // 2,000,000, so adjoining ranges count no record twice.
  auto prepared = reader.connection().prepare(
      "SELECT COALESCE(SUM(characters),0) FROM history WHERE account=?1 AND sort_time>=?2 AND sort_time<?3");
  if (!prepared.has_value()) return prepared.error();
  auto& statement = prepared.value();
  for (auto bound : {statement.bind(1, account), statement.bind(2, saturating_us(start_ms)),
                     statement.bind(3, saturating_us(end_ms))}) {
    if (!bound.has_value()) return bound.error();
  }
  auto outcome = statement.step();
  if (!outcome.has_value()) return outcome.error();
  if (outcome.value() != StepOutcome::row) return history_db_error("Query returned no rows");
  return statement.column_int64(0);
}

Result<LocalHistoryUsage> compute_history_usage(HistoryDatabase& reader, std::string_view account,
                                                std::string_view mode) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The system clock counts from the Unix epoch, as sort_time does, so the two compare directly.
  // The other overload takes the time as an argument, which makes its result repeatable.
  return compute_history_usage(reader, account, mode,
                               std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

Result<LocalHistoryUsage> compute_history_usage(HistoryDatabase& reader, std::string_view account,
                                                std::string_view mode, std::int64_t now_us) {
  Connection& connection = reader.connection();
  // Never committed: the four statements share one snapshot and the
  // transaction guard rolls it back on every way out.
  auto transaction = detail::Transaction::begin(connection);
  if (!transaction.has_value()) return transaction.error();
  LocalHistoryUsage usage;
  const std::string filter = mode_filter;
  {
    // The CASE has no ELSE, so untimed rows give NULL and SUM passes over them. timed_characters
    // thus covers only records with a positive duration, while total_characters covers all that
    // match the mode.
    auto totals = single_row(connection,
                             "SELECT COALESCE(SUM(duration_ms),0),COUNT(*),COALESCE(SUM(characters),0),\n"
                             "COALESCE(SUM(CASE WHEN duration_ms>0 THEN characters END),0) FROM history WHERE " +
                                 filter,
                             account, mode);
    if (!totals.has_value()) return totals.error();
    if (auto read = read_int64_columns(totals.value(), {&usage.duration_ms, &usage.record_count,
                                                        &usage.total_characters, &usage.timed_characters});
        !read.has_value()) {
      return read.error();
    }
  }
  {
    // The limit applies inside and the duration test outside: the newest 50 records are picked
    // first and the untimed ones dropped afterwards. The sample can therefore be smaller than 50,
    // and older timed records do not fill it up.
    auto sample = single_row(connection,
                             "SELECT COALESCE(SUM(duration_ms),0),COALESCE(SUM(characters),0),COUNT(*) FROM\n"
                             "(SELECT duration_ms,characters FROM history WHERE " +
                                 filter + " ORDER BY sort_time DESC,id DESC LIMIT 50) WHERE duration_ms>0",
                             account, mode);
    if (!sample.has_value()) return sample.error();
    std::int64_t sample_duration_ms = 0;
    std::int64_t sample_characters = 0;
    if (auto read = read_int64_columns(sample.value(), {&sample_duration_ms, &sample_characters,
                                                        &usage.words_per_minute_sample_count});
        !read.has_value()) {
      return read.error();
    }
    // Guards the division; without timed records the rate keeps its initial value. For example,
    // 120 characters in 30000 ms give 120 * 60000 / 30000 = 240. The figure counts characters,
    // despite the field's name.
    if (sample_duration_ms > 0) {
      usage.words_per_minute =
          std::round(static_cast<double>(sample_characters) * 60000.0 / static_cast<double>(sample_duration_ms));
    }
  }
  {
    // Takes no mode on purpose of its SQL: the split covers the whole account, so both figures are
    // the same whichever mode was asked for.
    auto split = single_row(connection,
                            "SELECT COALESCE(SUM(CASE WHEN mode IN ('dictate','quick','rewrite') THEN characters "
                            "END),0),\nCOALESCE(SUM(CASE WHEN mode='translate' THEN characters END),0) FROM history "
                            "WHERE account=?1",
                            account, std::nullopt);
    if (!split.has_value()) return split.error();
    if (auto read = read_int64_columns(split.value(), {&usage.dictate_characters, &usage.translate_characters});
        !read.has_value()) {
      return read.error();
    }
  }
  constexpr std::int64_t day_us = 86'400'000'000;
  // Makes sure that neither now_us - 370 * day_us nor now_us + day_us can overflow in the binds
  // below.
  if (now_us < std::numeric_limits<std::int64_t>::min() + 370 * day_us ||
      now_us > std::numeric_limits<std::int64_t>::max() - day_us) {
    return history_db_error("time window out of range");
  }
  // sort_time is divided down to the seconds that date() expects and grouped by local calendar
  // day, so the totals depend on the machine's time zone. HAVING drops times that date() cannot
  // express. Days without characters do not appear at all.
  auto by_day = connection.cached(
      "SELECT date(sort_time/1000000,'unixepoch','localtime') AS day,SUM(characters) FROM history\n"
      "WHERE " +
      filter + " AND sort_time>=?3 AND sort_time<?4 AND characters>0 GROUP BY day HAVING day IS NOT NULL");
  if (!by_day.has_value()) return by_day.error();
  auto& statement = by_day.value();
  for (auto bound : {statement.bind(1, account), statement.bind(2, mode), statement.bind(3, now_us - 370 * day_us),
                     statement.bind(4, now_us + day_us)}) {
    if (!bound.has_value()) return bound.error();
  }
  for (;;) {
    auto outcome = statement.step();
    if (!outcome.has_value()) return outcome.error();
    if (outcome.value() == StepOutcome::done) break;
    auto day = statement.column_text(0);
    if (!day.has_value()) return day.error();
    auto sum = statement.column_int64(1);
    if (!sum.has_value()) return sum.error();
    // GROUP BY yields each day once, so this assignment cannot overwrite an earlier sum.
    usage.characters_by_day[std::string(day.value())] = sum.value();
  }
  return usage;
}

// The key names are the output format that consumers read, so renaming a field of the struct must
// not change them. The rate is written as a floating-point number and the other figures as
// integers.
std::string write_local_history_usage_json(const LocalHistoryUsage& usage) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("durationMs");
  writer.integer(usage.duration_ms);
  writer.key("recordCount");
  writer.integer(usage.record_count);
  writer.key("totalCharacters");
  writer.integer(usage.total_characters);
  writer.key("wordsPerMinute");
  writer.floating(usage.words_per_minute);
  writer.key("wordsPerMinuteSampleCount");
  writer.integer(usage.words_per_minute_sample_count);
  writer.key("timedCharacters");
  writer.integer(usage.timed_characters);
  writer.key("dictateCharacters");
  writer.integer(usage.dictate_characters);
  writer.key("translateCharacters");
  writer.integer(usage.translate_characters);
  writer.key("charactersByDay");
  writer.begin_object();
  // Writes one key per day that has characters; with none, charactersByDay is still present as an
  // empty object.
  for (const auto& [day, characters] : usage.characters_by_day) {
    writer.key(day);
    writer.integer(characters);
  }
  writer.end_object();
  writer.end_object();
  return out;
}

}  // namespace velmora::history_store
