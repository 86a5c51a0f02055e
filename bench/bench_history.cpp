// Prints `name value unit` lines for scripts/bench. Builds its database in a
// temp folder (or the folder given as the first argument, so the disk can be
// chosen) and removes it afterwards.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history_store/history_database.h"
#include "history_store/history_queries.h"
#include "history_store/connection.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Builds a history database of 100,000 generated records and prints how long paging, searching,
// usage totals and single inserts take on it. main fills the database in one transaction, opens a
// separate reader on the same file, times each query as a median, then times inserts through the
// first connection and deletes its folder. make_record draws from a generator seeded with 42, so
// each start yields the same records, and seed uses the same path to fill an existing database.
// The queries must come after the COMMIT, since the reader sees only committed rows.
constexpr int record_count = 100'000;
constexpr const char* account = "account-bench";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts the run times and takes the element at size / 2, so a few slow runs don't move the figure.
// With 21 runs that is index 10, with ten times on either side. An even count would give the upper
// of the two middle values, and runs must be at least 1.
template <typename Run>
double median_ms(int runs, const Run& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Adds whole words until the text has at least the given number of bytes, so it can overshoot by
// part of a word: 420 gives 420 to 428 bytes. The count is in bytes, and the Chinese words take
// three bytes per character. The 16 in the modulus must match the length of the word table.
std::string filler(std::mt19937& random, std::size_t bytes) {
  static const char* words[] = {"meeting", "notes", "Tuesday", "project", "review", "budget", "draft", "Straße",
                                "会议", "记录", "客户", "需求", "deadline", "summary", "follow", "up"};
  std::string text;
  while (text.size() < bytes) {
    text += words[random() % 16];
    text += ' ';
  }
  return text;
}

records::HistoryItem make_record(std::mt19937& random, int index) {
  records::HistoryItem item;
  item.id = "rec-" + std::to_string(index);
  item.trace_id = "trace-" + std::to_string(index);
  item.session_id = "session-0123456789abcdef";
  item.utterance_id = "utt-" + std::to_string(index);
  // Records lie one minute apart, so no two share a creation time. Index 0 is 2023-11-14T22:13:20Z
  // and index 99,999 is 2024-01-23T08:52:20Z.
  const std::int64_t seconds = 1'700'000'000 + index * 60;
  char created[40];
  std::time_t time = seconds;
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&time));
  item.created_at = created;
  item.mode = index % 5 == 0 ? "translate" : "dictate";
  // The order of the random draws is part of the data: source, then result, then duration. Adding
  // or moving a draw changes this record and those after it.
  item.source = filler(random, 420);
  item.result = filler(random, 420);
  // One record in a hundred carries the word searched for.
  if (index % 100 == 0) item.result += "Zebrafinch";
  item.character_count = history_store::count_visible_characters(item.source);
  item.duration_ms = 2000 + random() % 30000;
  return item;
}

}  // namespace

// `--seed <database> <account>`: adds the same 100,000 records to a database
// velmora made, for the benchmarks that time the main window over them.
int seed(const std::filesystem::path& path, const std::string& storage_key) {
  auto opened = history_store::open_history_database(path, false);
  if (!opened.has_value()) {
    std::fprintf(stderr, "bench_history: cannot open %s\n", path.string().c_str());
    return 1;
  }
  auto& database = opened.value();
  // The same seed as in main, so the records match those of the benchmark.
  std::mt19937 random(42);
  (void)database.connection().execute("BEGIN");
  // One transaction spans the loop, because SQLite would otherwise commit each insert by itself.
  // COMMIT is reached only if every insert succeeded.
  for (int i = 0; i < record_count; ++i) {
    if (!history_store::insert_history_row(database, storage_key, make_record(random, i),
                                           history_store::ConflictClause::update)
             .has_value()) {
      std::fprintf(stderr, "bench_history: insert failed\n");
      return 1;
    }
  }
  (void)database.connection().execute("COMMIT");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--seed") return seed(argv[2], argv[3]);
  // The bench always works in a subfolder of its own, so the remove_all calls delete that
  // subfolder and not the folder given as the argument.
  const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) / "velmora-bench-history"
                                                : std::filesystem::temp_directory_path() / "velmora-bench-history";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto path = folder / "velmora-history.sqlite3";
  auto opened = history_store::open_history_database(path, true);
  // WAL lets the reader opened below work on the file while this connection stays open for the
  // inserts at the end.
  if (!opened.has_value() || !history_store::enable_history_wal(opened.value()).has_value()) {
    std::fprintf(stderr, "bench_history: cannot open %s\n", path.string().c_str());
    return 1;
  }
  auto& database = opened.value();
  std::mt19937 random(42);
  std::size_t json_bytes = 0;
  {
    (void)database.connection().execute("BEGIN");
    for (int i = 0; i < record_count; ++i) {
      auto item = make_record(random, i);
      json_bytes += records::write_history_item_json(item).size();
      if (!history_store::insert_history_row(database, account, item, history_store::ConflictClause::update)
               .has_value()) {
        std::fprintf(stderr, "bench_history: insert failed\n");
        return 1;
      }
    }
    (void)database.connection().execute("COMMIT");
  }
  std::printf("history_records %d records\n", record_count);
  std::printf("history_record_json_bytes %.0f bytes\n", static_cast<double>(json_bytes) / record_count);

  auto reader = history_store::open_history_reader(path);
  if (!reader.has_value()) return 1;
  auto& r = reader.value();
  // Takes the query by value because it is moved into the call, which lets the same query be timed
  // again. A failed query ends the program, so it can't show up as a fast time.
  auto page = [&](history_store::HistoryQuery query) {
    auto result = history_store::query_history_page(r, account, std::move(query));
    if (!result.has_value()) {
      std::fprintf(stderr, "bench_history: %s\n", result.error().message.c_str());
      std::exit(1);
    }
    return std::move(result).value();
  };

  std::printf("history_first_page_ms %.3f ms\n", median_ms(21, [&] { page({}); }));
  history_store::HistoryQuery deep;
  // In newest-first order this cursor lies past 32,213 records: index 67,787 is the first one
  // created after the start of 2024. No record has exactly that time, so the id doesn't decide the
  // position.
  deep.cursor = history_store::HistoryCursor{
      std::to_string(history_store::history_sort_time_us("2024-01-01T00:00:00Z")), "rec-50000"};
  std::printf("history_deep_page_ms %.3f ms\n", median_ms(21, [&] { page(deep); }));

  history_store::HistoryQuery rare;
  // Lower case, while the records hold "Zebrafinch", so the search has to ignore case to find the
  // 1,000 matches.
  rare.query = "zebrafinch";
  std::size_t found = 0;
  std::printf("history_search_1pct_first_page_ms %.3f ms\n",
              median_ms(5, [&] { found = page(rare).items.size(); }));
  history_store::HistoryQuery none;
  none.query = "nonexistentword";
  // The word is in no record, so a page never fills and the search has to go through all the
  // account's records.
  const double scan_ms = median_ms(3, [&] { page(none); });
  std::printf("history_search_none_full_scan_ms %.3f ms\n", scan_ms);
  std::printf("history_search_scan_rate %.0f records/s\n", record_count / (scan_ms / 1000.0));
  // The anchors, on the same reader: SQLite's own LIKE over the same rows in the page's order
  // (the index walk with a lookup per row), and over the table in its stored order. The ratio
  // is taken run by run, each search next to its anchor, so that a drifting machine moves both.
  auto like_scan = [&](const char* sql) {
    const auto start = Clock::now();
    auto statement = r.connection().cached(sql);
    if (!statement.has_value() || !statement.value().bind(1, std::string_view(account)).has_value()) std::exit(1);
    for (;;) {
      auto stepped = statement.value().step();
      if (!stepped.has_value()) std::exit(1);
      if (stepped.value() != history_store::detail::StepOutcome::row) break;
    }
    return ms_since(start);
  };
  // Nothing matches, so the LIMIT never cuts the scan short.
  constexpr const char* like_ordered_sql =
      "SELECT sort_time,id,item FROM history WHERE account=?1 AND item LIKE '%nonexistentword%'"
      " ORDER BY sort_time DESC,id DESC LIMIT 40";
  std::vector<double> like_ordered, ratios;
  for (int run = 0; run < 7; ++run) {
    const auto start = Clock::now();
    page(none);
    const double search = ms_since(start);
    like_ordered.push_back(like_scan(like_ordered_sql));
    ratios.push_back(search / like_ordered.back());
  }
  // Works on a copy, so the caller's vector keeps its run order.
  const auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("history_like_ordered_full_scan_ms %.3f ms\n", median_of(like_ordered));
  // NOT INDEXED forbids SQLite the index, which leaves the walk in table order.
  std::printf("history_like_table_order_full_scan_ms %.3f ms\n", median_ms(3, [&] {
                like_scan("SELECT sort_time,id,item FROM history NOT INDEXED WHERE account=?1 AND item LIKE "
                          "'%nonexistentword%'");
              }));
  std::printf("history_search_full_scan_vs_like_ordered %.2f ratio\n", median_of(ratios));

  std::printf("history_usage_all_ms %.3f ms\n",
              median_ms(5, [&] { (void)history_store::compute_history_usage(r, account, "all"); }));

  // The same full scans on a reader without the file mapping, to weigh the
  // reader's mmap_size against SQLite's own page cache.
  auto unmapped = history_store::open_history_reader(path);
  if (!unmapped.has_value() || !unmapped.value().connection().execute("PRAGMA mmap_size=0;").has_value()) return 1;
  std::printf("history_search_none_full_scan_no_mmap_ms %.3f ms\n", median_ms(3, [&] {
                if (!history_store::query_history_page(unmapped.value(), account, none).has_value()) std::exit(1);
              }));
  std::printf("history_usage_all_no_mmap_ms %.3f ms\n",
              median_ms(5, [&] { (void)history_store::compute_history_usage(unmapped.value(), account, "all"); }));

  // A record of about 1 KiB fits its 8 KiB page without an overflow page;
  // the file size per record shows that it stays so.
  std::printf("history_db_file_bytes_per_record %.0f bytes\n",
              static_cast<double>(std::filesystem::file_size(path)) / record_count);

  // Ids continue at rec-100000, so each timed insert adds a new row instead of updating one.
  int extra = record_count;
  // No BEGIN surrounds these inserts, so the time includes a commit for each. Making the record is
  // timed too.
  const double insert_ms = median_ms(21, [&] {
    auto item = make_record(random, extra++);
    (void)history_store::insert_history_row(database, account, item, history_store::ConflictClause::update);
  });
  std::printf("history_insert_one_sync_full_ms %.3f ms\n", insert_ms);
  std::printf("history_bench_disk %s path\n", folder.string().c_str());
  // 1,000 records match, so the first page should be full. A mismatch is only reported on stderr
  // and leaves the exit code at 0.
  if (found != 40) std::fprintf(stderr, "bench_history: expected a full page of matches, got %zu\n", found);
  std::filesystem::remove_all(folder);
  return 0;
}
