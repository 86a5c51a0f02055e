/*
 * Stores dictation history in one SQLite table keyed by account and id, from opening the file
 * through saving, legacy migration, deletion and lookups. Each row keeps the whole record as JSON
 * in `item`; the other columns are derived copies that let SQL sort, filter, sum and find audio
 * files without parsing it. Opening comes first, because it applies the connection settings and
 * checks `user_version`, which is 1 once the schema exists and 2 once migration is marked
 * complete. Migration and deletion each run inside a Transaction, so an early error return leaves
 * the table as it was.
 */
#include "history_store/history_database.h"

#include <sqlite3.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <limits>
#include <string>

#include "common/private_files.h"
#include "history_store/connection.h"
#include "records/dictation_settings.h"

namespace velmora::history_store {

using detail::Connection;
using detail::history_db_error;
using detail::history_json_error;
using detail::StepOutcome;

// The special members are defined here because the header only forward-declares Connection, and
// destroying a unique_ptr needs the complete type that connection.h brings in.
HistoryDatabase::HistoryDatabase(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
HistoryDatabase::HistoryDatabase(HistoryDatabase&&) noexcept = default;
HistoryDatabase& HistoryDatabase::operator=(HistoryDatabase&&) noexcept = default;
HistoryDatabase::~HistoryDatabase() = default;

namespace {

// A negative cache_size is an amount in KiB, so the bound stays at 4 MiB whatever the page size; a
// positive number would count pages instead.
constexpr const char* connection_pragmas = "PRAGMA synchronous=FULL; PRAGMA cache_size=-4096; PRAGMA temp_store=FILE;";

// Without a rowid the row lives in the primary key's own tree, so a lookup by account and id lands
// on it directly. history_order has the same order as the paging query and carries `characters`,
// so a sum over a time range can be answered from the index alone. history_audio holds just the
// rows that name a file, which is enough for the equality lookup in audio_referenced_sql.
constexpr const char* schema_batch =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "  account TEXT NOT NULL,\n"
    "  id TEXT NOT NULL,\n"
    "  sort_time INTEGER NOT NULL,\n"
    "  mode TEXT NOT NULL,\n"
    "  characters INTEGER NOT NULL,\n"
    "  duration_ms INTEGER,\n"
    "  utterance_id TEXT,\n"
    "  audio_file TEXT,\n"
    "  item TEXT NOT NULL,\n"
    "  PRIMARY KEY (account, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS history_order ON history (account, sort_time DESC, id DESC, characters);\n"
    "CREATE INDEX IF NOT EXISTS history_audio ON history (audio_file) WHERE audio_file IS NOT NULL;";

constexpr std::string_view insert_text =
    "INSERT INTO history (account,id,sort_time,mode,characters,duration_ms,utterance_id,audio_file,item)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";
// `excluded` is the row that could not be inserted. The list covers each column outside the key,
// so a column added to the table must be added here too, or a second save of the same id keeps its
// old value.
constexpr std::string_view update_clause =
    "\nON CONFLICT(account,id) DO UPDATE SET sort_time=excluded.sort_time, mode=excluded.mode,\n"
    "characters=excluded.characters, duration_ms=excluded.duration_ms,\n"
    "utterance_id=excluded.utterance_id, audio_file=excluded.audio_file, item=excluded.item";
// With this clause a clash is not an error: the statement succeeds and changes 0 rows, which
// insert_legacy_history_item takes as the sign to compare the two records.
constexpr std::string_view do_nothing_clause = " ON CONFLICT(account,id) DO NOTHING";

constexpr const char* select_item_sql = "SELECT item FROM history WHERE account=?1 AND id=?2";
constexpr const char* audio_referenced_sql = "SELECT EXISTS(SELECT 1 FROM history WHERE audio_file=?1)";

Error unsupported_version(std::int64_t version) {
  std::string message(history_error_prefix);
  message.append("不支持的数据库版本 ").append(std::to_string(version));
  return make_error(ErrorCode::unavailable, message);
}

Result<std::int64_t> read_user_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement.has_value()) return statement.error();
  auto outcome = statement.value().step();
  if (!outcome.has_value()) return outcome.error();
  if (outcome.value() != StepOutcome::row) return history_db_error("Query returned no rows");
  return statement.value().column_int64(0);
}

Result<void> set_user_version(Connection& connection, std::int64_t version) {
  const std::string sql = "PRAGMA user_version=" + std::to_string(version);
  return connection.execute(sql.c_str());
}

// Civil date to days since 1970-01-01 (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March so that a leap day falls at the very end of one. January and
  // February therefore belong to the year before: 2024-02-29 is handled as part of 2023.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, after which the calendar repeats. The -399 makes the division round down
  // for negative years: January of year 0 becomes year -1, giving era -1 and year_of_era 399, not
  // era 0 with a negative remainder.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The month becomes 0 for March up to 11 for February, and (153 * m + 2) / 5 is the number of
  // days before it: April, m = 1, gives 155 / 5 = 31. The -3 is converted to unsigned and wraps,
  // but the sum wraps back to the right small number.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01
  // itself the year is 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Reads exactly `count` digits. `at` moves only on success, while `value` may hold a partial
// number after a failure, so callers must drop it when this returns false. The largest count used
// is 4, far from overflowing an unsigned.
bool read_digits(std::string_view text, std::size_t& at, std::size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return true;
}

// Accepts one character, either `a` or, when given, `b`; a NUL `b` means there is no alternative.
// `at` stays put on a mismatch or at the end of the text.
bool expect(std::string_view text, std::size_t& at, char a, char b = '\0') {
  if (at >= text.size() || (text[at] != a && (b == '\0' || text[at] != b))) return false;
  ++at;
  return true;
}

// The decision rests on the row count and not on the lists, because a deleted record may have
// neither audio nor an utterance id. Such a deletion yields an empty report, which differs from no
// report.
std::optional<DeletedHistoryRefs> refs_if_deleted(std::int64_t deleted, DeletedHistoryRefs&& refs) {
  if (deleted == 0) return std::nullopt;
  return std::move(refs);
}

// The SELECT must give audio_file as column 0 and utterance_id as column 1. NULLs are skipped, so
// the two lists can differ in length and their positions do not pair up. Values are copied into
// refs before the next step, since SQLite keeps column text only until then.
Result<void> collect_history_row_refs(detail::Statement& statement, DeletedHistoryRefs& refs) {
  for (;;) {
    auto outcome = statement.step();
    if (!outcome.has_value()) return outcome.error();
    if (outcome.value() == StepOutcome::done) return {};
    auto audio = statement.column_optional_text(0);
    if (!audio.has_value()) return audio.error();
    auto utterance = statement.column_optional_text(1);
    if (!utterance.has_value()) return utterance.error();
    if (audio.value().has_value()) refs.audio_files.emplace_back(*audio.value());
    if (utterance.value().has_value()) refs.utterance_ids.emplace_back(*utterance.value());
  }
}

// Runs one SELECT (refs) and its DELETE with the same parameters.
template <typename Bind>
Result<std::int64_t> select_and_delete(Connection& connection, std::string_view select_sql, std::string_view delete_sql,
                                       const Bind& bind, DeletedHistoryRefs& refs) {
  {
    // The references have to be read before the DELETE, as nothing can supply them afterwards. The
    // block also releases the SELECT before the DELETE is fetched.
    auto select = connection.cached(select_sql);
    if (!select.has_value()) return select.error();
    if (auto bound = bind(select.value()); !bound.has_value()) return bound.error();
    if (auto read = collect_history_row_refs(select.value(), refs); !read.has_value()) return read.error();
  }
  auto remove = connection.cached(delete_sql);
  if (!remove.has_value()) return remove.error();
  if (auto bound = bind(remove.value()); !bound.has_value()) return bound.error();
  if (auto ran = remove.value().run(); !ran.has_value()) return ran.error();
  // The count belongs to the latest write on the connection, so no other write may come between
  // the run and this read.
  return connection.changes();
}

Result<std::optional<records::HistoryItem>> read_stored_item(Connection& connection, std::string_view account,
                                                           std::string_view id) {
  auto statement = connection.cached(select_item_sql);
  if (!statement.has_value()) return statement.error();
  auto& select = statement.value();
  if (auto bound = select.bind(1, account); !bound.has_value()) return bound.error();
  if (auto bound = select.bind(2, id); !bound.has_value()) return bound.error();
  auto outcome = select.step();
  if (!outcome.has_value()) return outcome.error();
  // A missing row is a normal empty answer, whereas a row whose JSON cannot be read is reported as
  // an error further down; the two must stay distinct, because insert_legacy_history_item treats
  // them differently.
  if (outcome.value() == StepOutcome::done) return std::optional<records::HistoryItem>();
  auto text = select.column_text(0);
  if (!text.has_value()) return text.error();
  auto item = records::read_history_item_json(text.value());
  if (!item.has_value()) return history_json_error(item.error().message);
  return std::optional<records::HistoryItem>(std::move(item).value());
}

}  // namespace

Result<HistoryDatabase> open_history_connection(const std::filesystem::path& path, bool allow_create) {
  const int flags = SQLITE_OPEN_READWRITE | (allow_create ? SQLITE_OPEN_CREATE : 0);
  // SQLite makes its -wal and -shm files with the database file's mode: a
  // private database file keeps all three private.
  // (A file that cannot be made here is left for SQLite to report.)
  if (allow_create) {
    (void)ensure_private_file(path);
  } else {
    make_private_if_present(path);
  }
  // Side files left from an earlier run already have a mode of their own and do not take on the
  // database file's, so each is handled by name before SQLite opens them.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) make_private_if_present(path.string() + suffix);
  auto opened = Connection::open(path.string(), flags);
  if (!opened.has_value()) return opened.error();
  HistoryDatabase database(std::move(opened).value());
  Connection& connection = database.connection();
  if (sqlite3_busy_timeout(connection.handle(), 5000) != SQLITE_OK) return connection.last_error();
  if (auto set = connection.execute(connection_pragmas); !set.has_value()) return set.error();
  return database;
}

Result<void> create_history_schema(HistoryDatabase& database) {
  // No shared transaction: every statement carries IF NOT EXISTS, so a stop
  // between the batch and the version leaves version 0 and the next open
  // simply repeats the batch.
  // A record is about 1 KiB of JSON: on 4 KiB pages a row of the rowid-less
  // table spills into an overflow page of its own, and every scan reads four
  // times the data. The size only takes on a file that has no page yet (it is
  // a no-op afterwards, and impossible once the file is in WAL mode).
  if (auto sized = database.connection().execute("PRAGMA page_size=8192"); !sized.has_value()) return sized.error();
  if (auto made = database.connection().execute(schema_batch); !made.has_value()) return made.error();
  return set_user_version(database.connection(), 1);
}

Result<HistoryDatabase> open_history_database(const std::filesystem::path& path, bool allow_create) {
  auto opened = open_history_connection(path, allow_create);
  if (!opened.has_value()) return opened.error();
  HistoryDatabase database = std::move(opened).value();
  auto version = read_user_version(database.connection());
  if (!version.has_value()) return version.error();
  const std::int64_t found = version.value();
  if (allow_create) {
    if (found == 0) {
      if (auto made = create_history_schema(database); !made.has_value()) return made.error();
      return database;
    }
    if (found == 1) return database;
    // Version 2 is only written by mark_history_migration_complete, so meeting it here means a
    // finished migration. Opening it as a fresh store would let migrate_legacy_history empty the
    // table.
    if (found == 2) {
      return make_error(ErrorCode::unavailable,
                        std::string(history_error_prefix) + "历史已迁移，但新版设置文件缺失，已保留历史数据库");
    }
    return unsupported_version(found);
  }
  // Without allow_create, version 0 is refused as well: it marks a file that has no completed
  // schema, and this path does not build one.
  if (found == 1 || found == 2) return database;
  return unsupported_version(found);
}

Result<std::int64_t> read_history_schema_version(HistoryDatabase& database) {
  return read_user_version(database.connection());
}

// SQLite reports a journal mode it could not switch to by answering with the mode still in force,
// not with an error. Success therefore has to be judged from the returned text; an in-memory
// database, for instance, answers "memory".
Result<void> enable_history_wal(HistoryDatabase& database) {
  auto statement = database.connection().prepare("PRAGMA journal_mode=WAL");
  if (!statement.has_value()) return statement.error();
  auto outcome = statement.value().step();
  if (!outcome.has_value()) return outcome.error();
  if (outcome.value() != StepOutcome::row) return history_db_error("Query returned no rows");
  auto mode = statement.value().column_text(0);
  if (!mode.has_value()) return mode.error();
  if (mode.value() != "wal") {
    return make_error(ErrorCode::unavailable, std::string(history_error_prefix) + "无法启用历史数据库并发读取");
  }
  return {};
}

// Call this only once the settings file is on disk. If the process stopped with version 2 written
// and no settings file, the next open with allow_create would refuse the database. Calling it
// again is harmless, since version 2 is left alone.
Result<void> mark_history_migration_complete(HistoryDatabase& database) {
  auto version = read_user_version(database.connection());
  if (!version.has_value()) return version.error();
  if (version.value() != 1) return {};
  return set_user_version(database.connection(), 2);
}

// Works through the text from left to right, with `at` as the shared position, and gives up at the
// first thing that does not fit. Example: "1970-01-01T08:00:00.5+08:00" gives 0 days, 28800
// seconds of the day, an offset of 28800 and 500,000,000 nanoseconds, so the result is 500000.
std::int64_t history_sort_time_us(std::string_view text) {
  constexpr std::int64_t unparsed = std::numeric_limits<std::int64_t>::min();
  std::size_t at = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, at, 4, year) || !expect(text, at, '-') || !read_digits(text, at, 2, month) ||
      !expect(text, at, '-') || !read_digits(text, at, 2, day) || !expect(text, at, 'T', 't') ||
      !read_digits(text, at, 2, hour) || !expect(text, at, ':') || !read_digits(text, at, 2, minute) ||
      !expect(text, at, ':') || !read_digits(text, at, 2, second)) {
    return unparsed;
  }
  std::int64_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are checked and skipped but add nothing, which keeps the value below
      // one second. Shorter fractions are padded afterwards: ".5" starts as 5 and is multiplied by
      // ten eight times to 500,000,000.
      if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return unparsed;
    for (std::size_t k = digits; k < 9; ++k) nanoseconds *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    ++at;
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, at, 2, offset_hours) || !expect(text, at, ':') ||
        !read_digits(text, at, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return unparsed;
    }
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return unparsed;
  }
  // Anything left after the offset, even a space, makes the whole text unparsed.
  if (at != text.size()) return unparsed;
  static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested first, so the table is never indexed with month 0 or 13. The table
  // allows 29 days in February, and the separate leap test turns that day down in ordinary years.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60) {
    return unparsed;
  }
  // A leap second (60) counts as the last second of its minute.
  if (second == 60) {
    // The second taken away here returns as nanoseconds, so 23:59:60.25 yields the same value as
    // 00:00:00.25 on the following day.
    second = 59;
    nanoseconds += 1'000'000'000;
  }
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                               offset_seconds;
  // Digits below a microsecond are dropped. With four-digit years the product stays far inside
  // int64, so a parsed time cannot collide with the unparsed marker.
  return seconds * 1'000'000 + nanoseconds / 1000;
}

// ICU splits the text into grapheme clusters, and a cluster counts once if at least one of its
// code points is not white space. "a b" gives 2, and a lone CR LF pair, which is a single cluster,
// gives 0.
std::uint32_t count_visible_characters(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing when handed a status that already holds a failure, so these three run in
  // a row and are checked once. If any fails, the loop is skipped and the result is 0.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  UBreakIterator* clusters = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  ubrk_setUText(clusters, utext, &status);
  std::uint64_t count = 0;
  if (U_SUCCESS(status)) {
    std::int32_t start = ubrk_first(clusters);
    for (std::int32_t end = ubrk_next(clusters); end != UBRK_DONE; start = end, end = ubrk_next(clusters)) {
      // Offsets are UTF-8 byte offsets because the UText is UTF-8.
      for (std::int64_t at = start; at < end;) {
        UChar32 scalar = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int64_t>(end), scalar);
        // U8_NEXT gives a negative scalar for ill-formed UTF-8, and such bytes count as visible.
        if (scalar < 0 || !u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE)) {
          ++count;
          break;
        }
      }
    }
  }
  ubrk_close(clusters);
  utext_close(utext);
  return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(count);
}

// The side columns are computed here from the item, so they agree with the JSON stored beside
// them. Changing a stored record by any other route would have to update both.
Result<std::int64_t> insert_history_row(HistoryDatabase& database, std::string_view account,
                                        const records::HistoryItem& item, ConflictClause clause) {
  Connection& connection = database.connection();
  const std::int64_t sort_time = history_sort_time_us(item.created_at);
  std::optional<std::int64_t> duration;
  // SQLite integers are signed 64-bit, so a larger duration is stored as NULL in the column and
  // takes no part in the duration sums. The JSON is still written from the unaltered item.
  if (item.duration_ms.has_value() && *item.duration_ms <= static_cast<std::uint64_t>(INT64_MAX)) {
    duration = static_cast<std::int64_t>(*item.duration_ms);
  }
  std::optional<std::string_view> audio_file;
  // Cleaned audio leaves the column NULL, so the row no longer counts as a reference when
  // is_audio_file_referenced decides whether a file is still needed.
  if (item.audio.has_value() && !item.audio->cleaned) audio_file = item.audio->file_name;
  const std::string json = records::write_history_item_json(item);

  std::string sql(insert_text);
  sql += clause == ConflictClause::update ? update_clause : do_nothing_clause;
  auto statement = connection.cached(sql);
  if (!statement.has_value()) return statement.error();
  auto& insert = statement.value();
  std::optional<std::string_view> utterance;
  if (item.utterance_id.has_value()) utterance = *item.utterance_id;
  // All nine binds run, in order, while the list is being built; the loop then returns the first
  // error among them. The positions must follow the column order in insert_text.
  for (auto bound : {insert.bind(1, account), insert.bind(2, std::string_view(item.id)), insert.bind(3, sort_time),
                     insert.bind(4, std::string_view(item.mode)),
                     insert.bind(5, static_cast<std::int64_t>(item.character_count)),
                     duration.has_value() ? insert.bind(6, *duration) : insert.bind_null(6), insert.bind(7, utterance),
                     insert.bind(8, audio_file), insert.bind(9, std::string_view(json))}) {
    if (!bound.has_value()) return bound.error();
  }
  if (auto ran = insert.run(); !ran.has_value()) return ran.error();
  return connection.changes();
}

Result<void> insert_legacy_history_item(HistoryDatabase& database, std::string_view account,
                                        const records::HistoryItem& item) {
  auto inserted = insert_history_row(database, account, item, ConflictClause::do_nothing);
  if (!inserted.has_value()) return inserted.error();
  // A change count of 0 means the key was already taken. An equal stored record is accepted, so an
  // older file that lists the same record twice still migrates; the comparison is between parsed
  // records, so JSON layout plays no part.
  if (inserted.value() != 0) return {};
  auto stored = read_stored_item(database.connection(), account, item.id);
  if (!stored.has_value()) return stored.error();
  if (!stored.value().has_value()) return history_db_error("Query returned no rows");
  if (*stored.value() == item) return {};
  return make_error(ErrorCode::invalid_argument, std::string(legacy_duplicate_text));
}

// The sink holds a reference to the database, which must therefore outlive it. The item is
// adjusted before it is inserted, so the columns, the JSON and any duplicate comparison all see
// the same values.
store::LegacyHistorySink legacy_history_sink(HistoryDatabase& database) {
  return [&database](const std::string& storage_key, records::HistoryItem&& item) -> Result<void> {
    item.character_count = count_visible_characters(item.source);
    // An empty optional does not compare equal to 0, so only a stored zero is cleared; the column
    // then becomes NULL.
    if (item.duration_ms == 0u) item.duration_ms.reset();
    return insert_legacy_history_item(database, storage_key, item);
  };
}

Result<store::MigratedStore> migrate_legacy_history(HistoryDatabase& database, const LegacyStoreReader& reader) {
  auto transaction = detail::Transaction::begin(database.connection());
  if (!transaction.has_value()) return transaction.error();
  {
    // Rows committed by an earlier run whose settings were never saved would otherwise stay and
    // take part in the duplicate check. Emptying the table first makes a repeated migration start
    // afresh.
    auto clear = database.connection().prepare("DELETE FROM history");
    if (!clear.has_value()) return clear.error();
    if (auto ran = clear.value().run(); !ran.has_value()) return ran.error();
  }
  store::MigratedStore migrated;
  if (reader) {
    auto read = reader(legacy_history_sink(database));
    if (!read.has_value()) return read.error();
    migrated = std::move(read).value();
  } else {
    migrated.data.settings = records::default_settings();
  }
  if (auto committed = transaction.value().commit(); !committed.has_value()) return committed.error();
  return migrated;
}

Result<std::optional<DeletedHistoryRefs>> delete_history_rows(HistoryDatabase& database, std::string_view account,
                                                              const std::optional<std::vector<std::string>>& ids,
                                                              std::optional<std::int64_t> before_us) {
  Connection& connection = database.connection();
  auto transaction = detail::Transaction::begin(connection);
  if (!transaction.has_value()) return transaction.error();
  DeletedHistoryRefs collected;
  std::int64_t deleted = 0;
  // A given list of ids wins over before_us, which is then ignored. An empty list deletes nothing
  // and gives no report, and an id listed twice simply adds 0 the second time.
  if (ids.has_value()) {
    for (const std::string& id : *ids) {
      auto count = select_and_delete(
          connection, "SELECT audio_file,utterance_id FROM history WHERE account=?1 AND id=?2",
          "DELETE FROM history WHERE account=?1 AND id=?2",
          [&](detail::Statement& s) -> Result<void> {
            if (auto bound = s.bind(1, account); !bound.has_value()) return bound;
            return s.bind(2, std::string_view(id));
          },
          collected);
      if (!count.has_value()) return count.error();
      deleted += count.value();
    }
  } else if (!before_us.has_value()) {
    auto count = select_and_delete(
        connection, "SELECT audio_file,utterance_id FROM history WHERE account=?1",
        "DELETE FROM history WHERE account=?1", [&](detail::Statement& s) { return s.bind(1, account); }, collected);
    if (!count.has_value()) return count.error();
    deleted = count.value();
  } else {
    auto count = select_and_delete(
        connection,
        "SELECT audio_file,utterance_id FROM history WHERE account=?1 AND sort_time>?2 AND sort_time<?3",
        "DELETE FROM history WHERE account=?1 AND sort_time>?2 AND sort_time<?3",
        [&](detail::Statement& s) -> Result<void> {
          if (auto bound = s.bind(1, account); !bound.has_value()) return bound;
          // The smallest int64 marks a creation time that did not parse. The strict lower bound
          // keeps those rows out, where `sort_time<?3` alone would remove them at any cutoff.
          if (auto bound = s.bind(2, std::numeric_limits<std::int64_t>::min()); !bound.has_value()) return bound;
          return s.bind(3, *before_us);
        },
        collected);
    if (!count.has_value()) return count.error();
    deleted = count.value();
  }
  DeletedHistoryRefs refs;
  refs.utterance_ids = std::move(collected.utterance_ids);
  for (std::string& file : collected.audio_files) {
    // This check has to follow the deletes and stay in the same transaction, so that the removed
    // rows no longer count. A file still named by another row, in whichever account, is left out
    // of the report; one shared by two deleted rows appears twice.
    auto referenced = is_audio_file_referenced(database, file);
    if (!referenced.has_value()) return referenced.error();
    if (!referenced.value()) refs.audio_files.push_back(std::move(file));
  }
  if (auto committed = transaction.value().commit(); !committed.has_value()) return committed.error();
  return refs_if_deleted(deleted, std::move(refs));
}

// Follows the same rule for cleaned audio as insert_history_row. Unlike delete_history_rows it
// does not ask whether other rows still name the file, so a caller that needs to know must check
// with is_audio_file_referenced.
void collect_history_item_refs(DeletedHistoryRefs& refs, const records::HistoryItem& item) {
  if (item.audio.has_value() && !item.audio->cleaned) refs.audio_files.push_back(item.audio->file_name);
  if (item.utterance_id.has_value()) refs.utterance_ids.push_back(*item.utterance_id);
}

Result<std::optional<records::HistoryItem>> read_history_item_json(HistoryDatabase& database, std::string_view account,
                                                                 std::string_view id) {
  return read_stored_item(database.connection(), account, id);
}

Result<bool> has_account_history(HistoryDatabase& database, std::string_view account) {
  auto statement = database.connection().prepare("SELECT EXISTS(SELECT 1 FROM history WHERE account=?1)");
  if (!statement.has_value()) return statement.error();
  if (auto bound = statement.value().bind(1, account); !bound.has_value()) return bound.error();
  return detail::read_exists(statement.value());
}

// Run on the connection that is deleting, this sees its uncommitted deletes, which
// delete_history_rows depends on.
Result<bool> is_audio_file_referenced(HistoryDatabase& database, std::string_view file_name) {
  auto statement = database.connection().cached(audio_referenced_sql);
  if (!statement.has_value()) return statement.error();
  if (auto bound = statement.value().bind(1, file_name); !bound.has_value()) return bound.error();
  return detail::read_exists(statement.value());
}

}  // namespace velmora::history_store
