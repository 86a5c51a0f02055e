/*
 * Checks how stored history is read: pages and the cursor between them, filters, shortened texts,
 * search, and the failure on a malformed record. Tests save rows through the fixture's writing
 * connection and query them through a second one from reader(), so a delete between two queries
 * has to show in a reader that is already open. Expected id lists are in page order: newest first,
 * and equal times by id descending.
 */
#include <gtest/gtest.h>

#include "history_fixture.h"
#include "history_store/history_queries.h"

namespace velmora::history_store::testing {
namespace {

// Turns a count of seconds into a time on one fixed day, so a larger number is a newer record: 100
// gives 00:01:40. The hour does not wrap, so values have to stay below 86400.
std::string at_second(int second) {
  char text[64];
  std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60, second % 60);
  return text;
}

class HistoryQueries : public HistoryFixture {
 protected:
  HistoryDatabase reader() {
    // The writer has to come first: it creates the file, which a reader refuses to do.
    database();
    auto opened = open_history_reader(path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return std::move(opened).value();
  }
  std::vector<std::string> page_ids(const HistoryPage& page) {
    std::vector<std::string> ids;
    for (const auto& item : page.items) ids.push_back(item.id);
    return ids;
  }
  HistoryPage page(HistoryDatabase& r, HistoryQuery query, std::string_view account = "a") {
    auto result = query_history_page(r, account, std::move(query));
    EXPECT_TRUE(result.has_value()) << result.error().message;
    // After a failed query the test goes on with an empty page, so the caller's own expectations
    // still run.
    return result.has_value() ? std::move(result).value() : HistoryPage{};
  }
};

TEST_F(HistoryQueries, ReaderNeverCreatesTheFile) {
  // database() has not been called here, so the folder holds no file yet.
  auto opened = open_history_reader(path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with(history_error_prefix));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(HistoryQueries, FortyOneRecords_GiveAFullPageAndAOneRecordPage) {
  // Ids run from r100 to r140 with rising times; three digits throughout keep text order and
  // number order the same.
  for (int i = 0; i < 41; ++i) save("a", make_item("r" + std::to_string(100 + i), at_second(i)));
  // Newer than the 41 rows of account a, so it would head the first page if the account were not
  // filtered.
  save("b", make_item("foreign", at_second(100)));
  auto r = reader();
  HistoryPage first = page(r, {});
  ASSERT_EQ(first.items.size(), 40u);
  EXPECT_EQ(first.items.front().id, "r140");
  ASSERT_TRUE(first.next_cursor.has_value());
  // The cursor names the last row shown, not the first one left over: 40 rows from r140 down end
  // at r101, and r100 remains for the second page.
  EXPECT_EQ(first.next_cursor->id, "r101");
  EXPECT_EQ(first.next_cursor->sort_time, std::to_string(history_sort_time_us(at_second(1))));
  const std::string written = write_history_page_json(first);
  EXPECT_TRUE(written.starts_with("{\"items\":[{\"id\":\"r140\","));
  // The sort time is written as a quoted string, not as a JSON number.
  EXPECT_TRUE(written.ends_with("],\"nextCursor\":{\"sortTime\":\"" + first.next_cursor->sort_time +
                                "\",\"id\":\"r101\"}}"));
  HistoryQuery next;
  next.cursor = first.next_cursor;
  HistoryPage second = page(r, next);
  EXPECT_EQ(page_ids(second), std::vector<std::string>{"r100"});
  EXPECT_FALSE(second.next_cursor.has_value());
  EXPECT_TRUE(write_history_page_json(second).ends_with("],\"nextCursor\":null}"));

  // Exactly forty: no cursor.
  auto deleted = delete_history_rows(database(), "a", std::vector<std::string>{"r100"}, {});
  ASSERT_TRUE(deleted.has_value());
  // The 40 rows left fill the page exactly, so a full page alone must not produce a cursor.
  HistoryPage forty = page(r, {});
  EXPECT_EQ(forty.items.size(), 40u);
  EXPECT_FALSE(forty.next_cursor.has_value());
}

TEST_F(HistoryQueries, EqualSortTimes_OrderByIdDescending_AndADeletedCursorRowStillResumes) {
  // Saved in ascending id order with one shared time, so the descending result cannot come from
  // insertion order.
  for (const char* id : {"a1", "a2", "a3", "a4"}) save("a", make_item(id, at_second(7)));
  save("a", make_item("older", at_second(6)));
  auto r = reader();
  HistoryPage all = page(r, {});
  EXPECT_EQ(page_ids(all), (std::vector<std::string>{"a4", "a3", "a2", "a1", "older"}));

  HistoryQuery from_a3;
  // A cursor is only a position made of sort time and id, so it can be built by hand. The page
  // starts strictly after it: a3 itself is left out and a2 comes first.
  from_a3.cursor = HistoryCursor{std::to_string(history_sort_time_us(at_second(7))), "a3"};
  EXPECT_EQ(page_ids(page(r, from_a3)), (std::vector<std::string>{"a2", "a1", "older"}));
  // The cursor's row is gone: the keyset still resumes right after it.
  ASSERT_TRUE(delete_history_rows(database(), "a", std::vector<std::string>{"a3"}, {}).has_value());
  EXPECT_EQ(page_ids(page(r, from_a3)), (std::vector<std::string>{"a2", "a1", "older"}));
}

TEST_F(HistoryQueries, UnparsedTime_SortsLast_AndItsCursorReadsBack) {
  // A time that does not parse is still stored and listed, after the dated rows.
  save("a", make_item("never", "garbage"));
  save("a", make_item("dated", at_second(1)));
  auto r = reader();
  HistoryPage all = page(r, {});
  EXPECT_EQ(page_ids(all), (std::vector<std::string>{"dated", "never"}));
  HistoryQuery after_dated;
  after_dated.cursor = HistoryCursor{std::to_string(history_sort_time_us(at_second(1))), "dated"};
  EXPECT_EQ(page_ids(page(r, after_dated)), std::vector<std::string>{"never"});
  // The lowest 64-bit value has to parse too. Its magnitude is one more than the largest positive
  // value, so reading the digits first and negating afterwards would overflow.
  EXPECT_EQ(parse_history_sort_time("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
}

TEST_F(HistoryQueries, CursorSortTimeParseErrors) {
  struct Case {
    const char* text;
    const char* message;  // null: parses
  };
  // A leading plus sign is accepted, but a space, a lone minus or a trailing letter is not. The
  // two range cases lie one step outside the signed 64-bit limits, and each has its own message.
  const Case cases[] = {
      {"+123", nullptr},
      {"", "cannot parse integer from empty string"},
      {" 123", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
  };
  save("a", make_item("x", at_second(1)));
  auto r = reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HistoryQuery query;
    query.cursor = HistoryCursor{c.text, "x"};
    auto result = query_history_page(r, "a", query);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      // The parse error reaches the caller with the common history prefix put in front.
      EXPECT_EQ(result.error().message, std::string(history_error_prefix) + c.message);
    }
  }
}

TEST_F(HistoryQueries, ModeAndTimeFilters) {
  save("a", make_item("d", at_second(1), "s", "r", "dictate"));
  save("a", make_item("q", at_second(2), "s", "r", "quick"));
  save("a", make_item("w", at_second(3), "s", "r", "rewrite"));
  save("a", make_item("t", at_second(4), "s", "r", "translate"));
  save("a", make_item("e", at_second(5), "s", "r", ""));
  auto r = reader();
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::string> expected;
  };
  // No mode and "all" both mean no filter, while an empty string selects only rows whose mode is
  // empty. "dictate" also brings in quick and rewrite, but not translate or the empty mode;
  // "quick" stands for itself alone.
  const Case cases[] = {
      {std::nullopt, {"e", "t", "w", "q", "d"}},
      {"all", {"e", "t", "w", "q", "d"}},
      {"dictate", {"w", "q", "d"}},
      {"quick", {"q"}},
      {"", {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<none>"));
    HistoryQuery query;
    query.mode = c.mode;
    EXPECT_EQ(page_ids(page(r, query)), c.expected);
    HistoryQuery ids_query;
    ids_query.mode = c.mode;
    ids_query.cursor = HistoryCursor{"1", "zzz"};  // ignored by the id list
    EXPECT_EQ(query_history_ids(r, "a", ids_query).value(), c.expected);
  }
  // The start is inclusive and the end exclusive: the window from second 2 to second 4 holds q at
  // 2 and w at 3, but not t at 4.
  const std::int64_t second_ms = history_sort_time_us(at_second(2)) / 1000;
  HistoryQuery from_second;
  from_second.start_ms = second_ms;
  from_second.end_ms = second_ms + 2000;
  EXPECT_EQ(page_ids(page(r, from_second)), (std::vector<std::string>{"w", "q"}));
  HistoryQuery overflow;
  // This many milliseconds cannot be scaled to microseconds in 64 bits. The query has to come back
  // empty instead of wrapping round or failing.
  overflow.start_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(page(r, overflow).items.empty());
  // Each source is the single character "s", so q and w add up to 2. A window whose start equals
  // its end holds nothing and sums to 0.
  EXPECT_EQ(sum_history_characters(r, "a", second_ms, second_ms + 2000).value(), 2);
  EXPECT_EQ(sum_history_characters(r, "a", second_ms, second_ms).value(), 0);
}

TEST_F(HistoryQueries, PreviewCutsLongTexts_AndDropsSelectedText) {
  // Exactly at the limit of 400 characters, so it comes back whole and without an ellipsis.
  std::string exactly(400, 'x');
  std::string longer;
  // Each character takes three bytes. The limit counts characters, so the cut falls after 1200 of
  // the 1203 bytes, and an ellipsis follows.
  for (int i = 0; i < 401; ++i) longer += "\xE4\xBD\xA0";  // 你
  auto item = make_item("p", at_second(1), exactly, longer);
  item.error = longer;
  item.selected_text = "selected";
  save("a", item);
  auto r = reader();
  HistoryPage got = page(r, {});
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].source, exactly);
  EXPECT_EQ(got.items[0].result, longer.substr(0, 400 * 3) + "\u2026");
  EXPECT_EQ(got.items[0].error, longer.substr(0, 400 * 3) + "\u2026");
  EXPECT_FALSE(got.items[0].selected_text.has_value());
  // The single-record read stays complete.
  EXPECT_EQ(read_history_item_json(database(), "a", "p").value()->selected_text, "selected");
}

TEST_F(HistoryQueries, Search_FoldsBeyondAscii_WordsAgainstPhrase) {
  save("a", make_item("turkish", at_second(1), "\xC4\xB0stanbul", ""));           // İstanbul
  save("a", make_item("greek", at_second(2), "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "")); // ΟΔΟΣ
  save("a", make_item("apart", at_second(3), "quick fox", "the brown dog"));
  save("a", make_item("joined", at_second(4), "say brown", "fox now"));
  save("a", make_item("upper", at_second(5), "HELLO There", ""));
  auto r = reader();
  struct Case {
    const char* query;
    bool with_start;  // startMs present: the whole term as one phrase
    std::vector<std::string> expected;
  };
  // Without a start time the words may stand anywhere: "apart" has fox in its source and brown in
  // its result. As a phrase, "brown fox" is found only in "say brown fox now", the source and
  // result of "joined" with a space between. A blank term filters nothing.
  const Case cases[] = {
      {"  HELLO  ", false, {"upper"}},
      {"i\xCC\x87stanbul", false, {"turkish"}},     // U+0130 lowers to i + U+0307
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", false, {"greek"}},  // final sigma
      {"brown fox", false, {"joined", "apart"}},
      {"fox brown", false, {"joined", "apart"}},
      {"brown fox", true, {"joined"}},                // across source and result
      {"dog cat", false, {}},
      {"   ", false, {"upper", "joined", "apart", "greek", "turkish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HistoryQuery query;
    query.query = c.query;
    // Zero leaves the 2024 rows inside the window, so what changes is the way the term is matched.
    if (c.with_start) query.start_ms = 0;
    EXPECT_EQ(page_ids(page(r, query)), c.expected);
    HistoryQuery ids_query = query;
    EXPECT_EQ(query_history_ids(r, "a", std::move(ids_query)).value(), c.expected);
  }
  // The search function uses the term as given: a capital never matches.
  EXPECT_FALSE(history_texts_match("HELLO", "", "Hello", false));
  // Two empty texts still have the joining space between them, and the term is that space.
  EXPECT_TRUE(history_texts_match("", "", " ", true));
}

TEST_F(HistoryQueries, MalformedStoredRecord_FailsEveryPageThatReachesIt) {
  save("a", make_item("good", at_second(2)));
  database();
  // Written past the API: the item has an id but none of the other required fields, and createdAt
  // is the one the error names.
  raw_sql("INSERT INTO history VALUES ('a','bad',1,'dictate',0,NULL,NULL,NULL,'{\"id\":\"bad\"}')");
  auto r = reader();
  // The empty term fails when the page reads its items, the other one when the search reads their
  // texts.
  for (const char* term : {"", "hello"}) {
    SCOPED_TRACE(term);
    HistoryQuery query;
    query.query = term;
    auto result = query_history_page(r, "a", query);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(history_error_prefix)) << result.error().message;
    EXPECT_NE(result.error().message.find("missing field `createdAt`"), std::string::npos) << result.error().message;
  }
  HistoryQuery search;
  search.query = "hello";
  // With a term the id list has to read the texts of each candidate, so it meets the broken record
  // as well.
  EXPECT_FALSE(query_history_ids(r, "a", search).has_value());
  // Without a term the id list never parses items.
  EXPECT_TRUE(query_history_ids(r, "a", {}).has_value());
}

}  // namespace
}  // namespace velmora::history_store::testing
