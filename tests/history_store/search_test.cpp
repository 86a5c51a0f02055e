// The search function's own reading of stored records must agree with the
// strict HistoryItem reader: what the strict reader refuses fails the SQL
// call with the strict reader's text, and what the fast reader accepts the
// strict reader accepts with the same source and result.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "history_store/connection.h"
#include "history_store/history_queries.h"
#include "history_store/history_search.h"
#include "sample_values.h"

namespace velmora::history_store::testing {
namespace {

using detail::SearchLowerCaser;
using detail::StoredTexts;
using detail::StoredTextsReader;

// Has no braces, so that object_with can add members behind it. The texts Hello and World are what
// the terms "hello" and "world" look for in the tests below.
constexpr const char* required_members =
    R"("id":"r1","createdAt":"2024-03-01T00:00:00Z","mode":"dictate","source":"Hello","result":"World")";

// Wraps the five required members and any extra ones in an object; the comma is added only when
// there are extras. Nothing is checked for repeats, so passing a second "id" or "source" is how
// tests build a record with a duplicate key.
std::string object_with(const std::string& members) {
  return std::string("{") + required_members + (members.empty() ? "" : ",") + members + "}";
}

constexpr const char* audio_object =
    R"({"fileName":"a.flac","format":"flac","durationMs":1200,"byteLength":10,"pcmByteLength":20,)"
    R"("pcmSha256":"ab","createdAt":"2024-03-01T00:00:00Z","cleaned":true})";
// Seven elements, without the closing "cleaned" flag that the object above carries. The array form
// may leave it out: seven or eight elements are accepted, six or nine are refused.
constexpr const char* audio_array = R"(["a.flac","flac",1200,10,20,"ab","2024-03-01T00:00:00Z"])";

// The 22 values of the array form, in declaration order.
std::vector<std::string> array_elements() {
  // Tests change elements by index: 13 is the source, 14 the result, 15 characterCount, 16
  // durationMs, 20 the audio and 21 audioSaveFailed. The two numbers are not zero, since a zero
  // would keep the fast reader from accepting the record.
  return {R"("r1")",  "null", "null", "null", "null", "null", "null", "null", "null", "null", "null",
          R"("2024-03-01T00:00:00Z")", R"("dictate")", R"("Hello")", R"("World")", "5", "1200", "null", "null",
          "null", audio_array, "false"};
}

// Elements are JSON text already, so they are joined as they are: a string has to bring its own
// quotes.
std::string array_of(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i == 0 ? "" : ",") + elements[i];
  return text + "]";
}

// Gives valid JSON of the wanted depth: 3 levels make [[[]]].
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A record with every one of the 22 fields, as the writer stores it, with
// texts to fold and to escape.
std::string full_record_text() {
  records::HistoryItem item = samples::full_history_item("full");
  // The quotes and the tab force escapes into the written JSON, and the umlaut needs lower-casing
  // beyond ASCII.
  item.source = "Grüße aus \"Köln\"\t";
  item.result = "ΟΔΟΣ 会议";
  item.duration_ms = 1234;  // a zero would be left to the strict reader
  return records::write_history_item_json(item);
}

// What one SQL call gave: either a value, or a failure with its code and text. The value stays -1
// on failure, so it cannot pass for the 0 or 1 of a real answer.
struct CallOutcome {
  bool failed = false;
  int extended_code = 0;
  std::string message;
  int value = -1;
};

// Runs history_matches through the reader's own connection and, beside it, the fast reader
// directly, so that a test can compare both with the strict reader on the same bytes.
class HistorySearch : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    // Creates the database file, without which the reader below cannot be opened.
    database();
    auto opened = open_history_reader(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    reader_.emplace(std::move(opened).value());
  }
  void TearDown() override {
    // Closes the reader's connection while the temp folder, a member of the base class, still
    // exists.
    reader_.reset();
    HistoryFixture::TearDown();
  }

  // SELECT history_matches(item, term, home) with the item bound as text of
  // exactly these bytes (NUL and invalid UTF-8 included).
  CallOutcome call(const std::string& item, const std::string& term, std::int64_t home) {
    sqlite3_stmt* statement = prepare("SELECT history_matches(?1,?2,?3)");
    // The explicit length carries the bytes behind a NUL, and SQLITE_TRANSIENT makes SQLite take
    // its own copy of the text.
    sqlite3_bind_text(statement, 1, item.data(), static_cast<int>(item.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, home);
    return step_once(statement);
  }

  // SELECT history_matches(...) with the arguments written as SQL literals.
  CallOutcome call_sql(const std::string& arguments) {
    // Literals can pass what call() cannot bind: NULL, a blob, a real number, or an integer in
    // place of text.
    return step_once(prepare("SELECT history_matches(" + arguments + ")"));
  }

  // The caller owns the statement; here it goes straight to step_once, which finalizes it.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader_->connection().handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    return statement;
  }

  CallOutcome step_once(sqlite3_stmt* statement) {
    sqlite3* db = reader_->connection().handle();
    CallOutcome outcome;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      outcome.value = sqlite3_column_int(statement, 0);
    } else {
      outcome.failed = true;
      // Code and text are read before the statement is finalized, because they belong to the most
      // recent failing call on the connection and a later call may replace them.
      outcome.extended_code = sqlite3_extended_errcode(db);
      outcome.message = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return outcome;
  }

  std::optional<HistoryDatabase> reader_;
  // One object reads record after record, so anything left over from a refused text would show up
  // in the next one.
  StoredTextsReader fast_;
};

// Agreement on one text: a fast acceptance is a strict acceptance with the
// same texts. Returns whether the fast reader accepted.
bool expect_agreement(StoredTextsReader& fast, const std::string& text) {
  StoredTexts texts;
  const bool accepted = fast.read(text, texts);
  // A refusal proves nothing by itself, because the fast reader may leave a valid record to the
  // strict one. Only an acceptance is compared.
  if (accepted) {
    auto strict = records::read_history_item_json(text);
    EXPECT_TRUE(strict.has_value()) << "fast path accepted what the strict reader refuses: " << text << "\n"
                                    << strict.error().message;
    if (strict.has_value()) {
      EXPECT_EQ(texts.source, strict.value().source) << text;
      EXPECT_EQ(texts.result, strict.value().result) << text;
    }
  }
  return accepted;
}

TEST_F(HistorySearch, MalformedStoredRecords_FailTheCallWithTheStrictReadersText) {
  struct Case {
    const char* name;
    std::string item;
  };
  std::vector<std::string> nineteen = array_elements();
  // Arrays may drop elements from the end, but only the last two, audio and audioSaveFailed.
  // Twenty elements are still a record, nineteen are not.
  nineteen.resize(19);
  std::vector<std::string> twenty_three = array_elements();
  twenty_three.push_back("null");
  std::vector<std::string> null_count = array_elements();
  // Index 15 is characterCount. It may be absent from an object, but an explicit null is refused.
  null_count[15] = "null";
  std::vector<std::string> null_source = array_elements();
  null_source[13] = "null";
  std::vector<std::string> three = array_elements();
  three.resize(3);
  std::vector<std::string> six_audio = array_elements();
  six_audio[20] = R"(["a.flac","flac",1200,10,20,"ab"])";
  // The groups are: missing, null or mistyped fields; repeated keys, refused even when both values
  // are equal; numbers with the wrong sign, form or size, such as 4294967296, one past the
  // unsigned 32-bit range; wrong array lengths; and broken JSON syntax or escapes. Some faults sit
  // in keys that the record does not know, because a skipped value still has to be well formed.
  const Case cases[] = {
      {"missing id", R"({"createdAt":"c","mode":"dictate","source":"s","result":"r"})"},
      {"missing id and result", R"({"createdAt":"c","mode":"dictate","source":"s"})"},
      {"missing result", R"({"id":"r1","createdAt":"c","mode":"dictate","source":"s"})"},
      {"null source", R"({"id":"r1","createdAt":"c","mode":"dictate","source":null,"result":"r"})"},
      {"numeric id", R"({"id":1,"createdAt":"c","mode":"dictate","source":"s","result":"r"})"},
      {"result as array", R"({"id":"r1","createdAt":"c","mode":"dictate","source":"s","result":["r"]})"},
      {"id twice, equal values", object_with(R"("id":"r1")")},
      {"source twice", object_with(R"("source":"again")")},
      {"traceId null then text", object_with(R"("traceId":null,"traceId":"t")")},
      {"characterCount -1", object_with(R"("characterCount":-1)")},
      {"characterCount 4294967296", object_with(R"("characterCount":4294967296)")},
      {"characterCount 1.0", object_with(R"("characterCount":1.0)")},
      {"characterCount 1e3", object_with(R"("characterCount":1e3)")},
      {"characterCount text", object_with(R"("characterCount":"5")")},
      {"characterCount null", object_with(R"("characterCount":null)")},
      {"characterCount beyond 64 bits", object_with(R"("characterCount":18446744073709551616)")},
      {"characterCount leading zero", object_with(R"("characterCount":05)")},
      {"durationMs -5", object_with(R"("durationMs":-5)")},
      {"durationMs beyond 64 bits", object_with(R"("durationMs":18446744073709551616)")},
      {"durationMs 1.5", object_with(R"("durationMs":1.5)")},
      {"durationMs text", object_with(R"("durationMs":"2")")},
      {"audioSaveFailed null", object_with(R"("audioSaveFailed":null)")},
      {"audioSaveFailed text", object_with(R"("audioSaveFailed":"false")")},
      {"audioSaveFailed 0", object_with(R"("audioSaveFailed":0)")},
      {"failureRetryable 1", object_with(R"("failureRetryable":1)")},
      {"targetLanguage number", object_with(R"("targetLanguage":7)")},
      {"audio text", object_with(R"("audio":"a.flac")")},
      {"audio without pcmSha256",
       object_with(R"("audio":{"fileName":"a","format":"flac","durationMs":1,"byteLength":1,"pcmByteLength":1,)"
                   R"("createdAt":"c"})")},
      {"audio cleaned null",
       object_with(R"("audio":{"fileName":"a","format":"flac","durationMs":1,"byteLength":1,"pcmByteLength":1,)"
                   R"("pcmSha256":"ab","createdAt":"c","cleaned":null})")},
      {"audio fileName twice",
       object_with(R"("audio":{"fileName":"a","fileName":"b","format":"flac","durationMs":1,"byteLength":1,)"
                   R"("pcmByteLength":1,"pcmSha256":"ab","createdAt":"c"})")},
      {"audio durationMs -1",
       object_with(R"("audio":{"fileName":"a","format":"flac","durationMs":-1,"byteLength":1,"pcmByteLength":1,)"
                   R"("pcmSha256":"ab","createdAt":"c"})")},
      {"audio byteLength 1.0",
       object_with(R"("audio":{"fileName":"a","format":"flac","durationMs":1,"byteLength":1.0,"pcmByteLength":1,)"
                   R"("pcmSha256":"ab","createdAt":"c"})")},
      {"audio array of 6", array_of(six_audio)},
      {"audio array of 9", object_with(R"("audio":["a","flac",1,1,1,"ab","c",false,null])")},
      {"array of 19", array_of(nineteen)},
      {"array of 23", array_of(twenty_three)},
      {"array of 3", array_of(three)},
      {"empty array", "[]"},
      {"array with characterCount null", array_of(null_count)},
      {"array with source null", array_of(null_source)},
      {"top-level text", R"("hello")"},
      {"top-level number", "5"},
      {"top-level null", "null"},
      {"text after the value", object_with("") + " x"},
      {"second value", object_with("") + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + object_with("")},
      {"empty text", ""},
      {"white space only", " \n\t"},
      {"truncated", object_with("").substr(0, 40)},
      {"trailing comma", object_with(R"("traceId":"t",)")},
      {"malformed skipped value", object_with(R"("extra":[1,})")},
      {"leading zero in a skipped value", object_with(R"("extra":01)")},
      {"lone surrogate escape", object_with(R"("traceId":"\ud800")")},
      {"low surrogate first", R"({"id":"r1","createdAt":"c","mode":"d","source":"\udc00\ud800","result":"r"})"},
      {"unknown escape", R"({"id":"r1","createdAt":"c","mode":"d","source":"\x41","result":"r"})"},
      {"raw control character", "{\"id\":\"r1\",\"createdAt\":\"c\",\"mode\":\"d\",\"source\":\"a\x01\",\"result\":\"r\"}"},
      {"nesting of 200 levels in a skipped key", object_with("\"extra\":" + nested_arrays(200))},
      {"misspelt literal", object_with(R"("extra":nul)")},
      {"huge exponent in a skipped key", object_with(R"("extra":1e400)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserted first, so that each case is known to be malformed before the other two readings are
    // judged by it.
    auto strict = records::read_history_item_json(c.item);
    ASSERT_FALSE(strict.has_value()) << "the strict reader accepts this case";
    StoredTexts texts;
    EXPECT_FALSE(fast_.read(c.item, texts));
    // Both ways of matching have to fail. The records built by object_with do contain "hello", so
    // a match in the source must not hide a fault that comes later in the text.
    for (const std::int64_t home : {0, 1}) {
      const CallOutcome outcome = call(c.item, "hello", home);
      ASSERT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.extended_code, SQLITE_CONSTRAINT_FUNCTION);
      // The message is the strict reader's alone; the history prefix is added further up, by the
      // query functions.
      EXPECT_EQ(outcome.message, strict.error().message);
    }
  }
}

TEST_F(HistorySearch, MalformedStoredRecord_FailsThePageAndTheIdListWithTheStrictText) {
  // 1.0 is a valid JSON number but not an integer, so the record parses as JSON and still fails as
  // a history item.
  const std::string bad = object_with(R"("characterCount":1.0)");
  const std::string expected = records::read_history_item_json(bad).error().message;
  save("a", make_item("good", "2024-03-01T00:00:00Z"));
  std::string quoted;
  // Doubles each single quote, as an SQL string literal requires: it's becomes it''s.
  for (const char c : bad) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  raw_sql("INSERT INTO history VALUES ('a','bad',1,'dictate',0,NULL,NULL,NULL,'" + quoted + "')");
  HistoryQuery query;
  query.query = "hello";
  auto page = query_history_page(*reader_, "a", query);
  ASSERT_FALSE(page.has_value());
  // Besides the page, the id list below has to carry the same text, with the prefix once and no
  // SQLite wording around it.
  EXPECT_EQ(page.error().message, std::string(history_error_prefix) + expected);
  auto ids = query_history_ids(*reader_, "a", query);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message, std::string(history_error_prefix) + expected);
}

TEST_F(HistorySearch, ArgumentsOfTheWrongKind_NameTheirPosition) {
  // The record holds no single quote, so it can stand in an SQL literal without doubling.
  const std::string item = "'" + object_with("") + "'";
  struct Case {
    std::string arguments;
    const char* message;
  };
  // Positions count from 0, and the first argument of the wrong kind is the one named. Nothing is
  // converted: the text '1' and the real 1.0 are both refused as integers. C3 28 is invalid UTF-8,
  // because C3 has to be followed by a continuation byte and 28 is none, so casting the blob to
  // text does not help.
  const Case cases[] = {
      {"NULL,'hello',0", "history_matches: argument 0 must be UTF-8 text"},
      {"7,'hello',0", "history_matches: argument 0 must be UTF-8 text"},
      {"X'C328','hello',0", "history_matches: argument 0 must be UTF-8 text"},  // a blob
      {"CAST(X'C328' AS TEXT),'hello',0", "history_matches: argument 0 must be UTF-8 text"},
      // The item's own fault waits for the arguments after it.
      {"'{',NULL,0", "history_matches: argument 1 must be UTF-8 text"},
      {item + ",CAST(X'FF' AS TEXT),0", "history_matches: argument 1 must be UTF-8 text"},
      {item + ",'hello','1'", "history_matches: argument 2 must be an integer"},
      {item + ",'hello',1.0", "history_matches: argument 2 must be an integer"},
      {item + ",'hello',NULL", "history_matches: argument 2 must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CallOutcome outcome = call_sql(c.arguments);
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.extended_code, SQLITE_CONSTRAINT_FUNCTION);
    EXPECT_EQ(outcome.message, c.message);
  }
  // The third argument is not limited to 0 and 1: 7 is accepted, and the call still answers 1.
  EXPECT_EQ(call_sql(item + ",'hello',7").value, 1);
}

TEST_F(HistorySearch, GoodRecords_MatchAlikeOnBothReadingPaths) {
  struct Case {
    const char* name;
    std::string item;
    const char* term;
    std::int64_t home;
    int expected;
  };
  std::vector<std::string> twenty = array_elements();
  // Twenty elements end before audio, and twenty-one end after it, before audioSaveFailed.
  twenty.resize(20);
  std::vector<std::string> twenty_one = array_elements();
  twenty_one.resize(21);
  // The texts go into the JSON as they are, so they must not hold quotes, backslashes or control
  // characters.
  const auto with_texts = [](const std::string& source, const std::string& result) {
    return R"({"id":"r1","createdAt":"c","mode":"dictate","source":")" + source + R"(","result":")" + result +
           R"("})";
  };
  // Home 0 looks for each word of the term by itself, anywhere and in any order; words may even
  // overlap, as "abc" and "bcd" do in "abcd". Home 1 looks for the whole term in source, space,
  // result: "o w" is found across "hello world". The term has to arrive in lower case, so "Hello"
  // finds nothing. A term without words matches every text under home 0.
  const Case cases[] = {
      {"five required keys", object_with(""), "hello world", 1, 1},
      {"every field", full_record_text(), "köln", 0, 1},
      {"array of 22", array_of(array_elements()), "hello", 0, 1},
      {"array of 20", array_of(twenty), "world", 0, 1},
      {"array of 21", array_of(twenty_one), "o w", 1, 1},
      {"audio object", object_with(std::string("\"audio\":") + audio_object), "world", 0, 1},
      {"audio array of 8", object_with(R"("audio":["a","flac",1,1,1,"ab","c",true])"), "hello", 0, 1},
      {"unknown keys with nested values",
       object_with(R"("extra":{"a":[1,2.5,{"b":null}],"id":3},"source2":-7,"e":-1.5e-7)"), "hello", 0, 1},
      {"escaped key and texts", R"({"\u0069d":"r1","createdAt":"c","mode":"d","source":"\u0041\u00c9\ud834\udd1e",)"
                                R"("result":"x\/y\\z"})",
       "a\xC3\xA9\xF0\x9D\x84\x9E x/y\\z", 1, 1},
      {"white space around", " \r\n\t" + object_with("") + " \n", "hello", 0, 1},
      {"the term is not lower-cased", object_with(""), "Hello", 0, 0},
      {"words apart, any order", with_texts("quick fox", "the brown dog"), "brown fox", 0, 1},
      {"words apart as a phrase", with_texts("quick fox", "the brown dog"), "brown fox", 1, 0},
      {"phrase across source and result", with_texts("say brown", "fox now"), "brown fox", 1, 1},
      {"second word missing", with_texts("brown", "dog"), "brown cat", 0, 0},
      {"overlapping words", with_texts("abcd", ""), "abc bcd", 0, 1},
      {"white space only term, words", with_texts("a", "b"), " \xE3\x80\x80 ", 0, 1},
      {"empty texts: a space matches", with_texts("", ""), " ", 1, 1},
      {"empty texts: a letter does not", with_texts("", ""), "a", 1, 0},
      {"capital I with dot above", with_texts("\xC4\xB0stanbul", ""), "i\xCC\x87stanbul", 0, 1},
      {"final sigma", with_texts("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", ""), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 0,
       1},
      {"sigma at the end of source", with_texts("\xCE\x9F\xCE\xA3", "\xCE\xA3\xCE\x9F"),
       "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF", 1, 1},
      {"Cyrillic", with_texts("\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", ""),
       "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", 0, 1},
      {"full-width letters fold to full-width", with_texts("\xEF\xBC\xA1\xEF\xBC\xA2", ""),
       "\xEF\xBD\x81\xEF\xBD\x82", 0, 1},
      {"no full-width to half-width folding", with_texts("\xEF\xBC\xA1\xEF\xBC\xA2", ""), "ab", 0, 0},
      {"sharp s stays", with_texts("STRA\xC3\x9F" "E", ""), "stra\xC3\x9F" "e", 0, 1},
      {"Kelvin sign for an ASCII term", with_texts("5 \xE2\x84\xAA", ""), "5 k", 1, 1},
      {"dotted capital I, ASCII term after it", with_texts("\xC4\xB0STANBUL", ""), "stanbul", 0, 1},
      {"dotted capital I, ASCII term across it", with_texts("\xC4\xB0STANBUL", ""), "istanbul", 0, 0},
      {"ASCII term across a Cyrillic letter", with_texts("A\xD0\x9C" "B", ""), "ab", 0, 0},
      {"Chinese between Latin", with_texts("Meeting\xE4\xBC\x9A\xE8\xAE\xAENOTES", ""),
       "g\xE4\xBC\x9A\xE8\xAE\xAEn", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = records::read_history_item_json(c.item);
    ASSERT_TRUE(strict.has_value()) << strict.error().message;
    StoredTexts texts;
    // Unlike the undecided records further down, these have to be accepted by the fast reader
    // itself, so its own extraction of the texts is what gets compared.
    ASSERT_TRUE(fast_.read(c.item, texts));
    EXPECT_EQ(texts.source, strict.value().source);
    EXPECT_EQ(texts.result, strict.value().result);
    // The expected value comes from the table, not from another reader, so it also pins how the
    // term is matched.
    const CallOutcome outcome = call(c.item, c.term, c.home);
    ASSERT_FALSE(outcome.failed) << outcome.message;
    EXPECT_EQ(outcome.value, c.expected);
  }
}

// What the fast reader cannot tell apart goes to the strict reader, whose
// verdict the call gives: its answer or its error text.
TEST_F(HistorySearch, UndecidedRecords_GetTheStrictReadersVerdict) {
  // Zeros in the number fields, an unknown number of 2^64, a hundred nested arrays, and a NUL
  // behind the record. The explicit lengths keep the NUL in the string, which would otherwise end
  // before it.
  const std::string cases[] = {
      object_with(R"("characterCount":0)"),
      object_with(R"("characterCount":-0)"),
      object_with(R"("durationMs":0)"),
      object_with(R"("durationMs":-0)"),
      object_with(R"("audio":["a","flac",0,1,1,"ab","c"])"),
      object_with(R"("audio":["a","flac",1,-0,1,"ab","c"])"),
      object_with(R"("extra":18446744073709551616)"),
      object_with("\"extra\":" + nested_arrays(100)),
      object_with("") + std::string("\0", 1),
      object_with("") + std::string("\0garbage", 8),
  };
  for (const std::string& item : cases) {
    SCOPED_TRACE(item);
    StoredTexts texts;
    // The refusal itself is part of the check: without it the verdict below could have come from
    // the fast reader.
    EXPECT_FALSE(fast_.read(item, texts));
    auto strict = records::read_history_item_json(item);
    // "world" occurs in the result of each of these records, so a record the strict reader accepts
    // has to give 1.
    const CallOutcome outcome = call(item, "world", 0);
    if (strict.has_value()) {
      ASSERT_FALSE(outcome.failed) << outcome.message;
      EXPECT_EQ(outcome.value, 1);
    } else {
      ASSERT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.extended_code, SQLITE_CONSTRAINT_FUNCTION);
      EXPECT_EQ(outcome.message, strict.error().message);
    }
  }
}

// Every field of both forms and every audio member, given each kind of
// value: the fast reader decides exactly as the strict reader does, except
// for a zero, which it leaves to the strict reader.
TEST_F(HistorySearch, EveryFieldWithEveryKindOfValue_DecidesAsTheStrictReader) {
  // Covers each JSON kind and the edges of the integer ranges: 2^32-1 and 2^32, 2^63, 2^64-1 and
  // 2^64. The last two entries are audio arrays of six and nine elements, one too short and one
  // too long.
  const std::vector<std::string> values = {
      "null", "true", "false", "0", "-0", "1", "-1", "4294967295", "4294967296", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "1.0", "1e3", R"("")", R"("text")", "{}", "[]",
      audio_object, audio_array, R"(["a","flac",1,1,1,"ab"])", R"(["a","flac",1,1,1,"ab","c",false,null])"};
  const auto zero = [](const std::string& value) { return value == "0" || value == "-0"; };
  // Compares the verdicts of both readers on one text, and through expect_agreement also the
  // source and result. For a zero only the fast reader's refusal is required, whatever the strict
  // reader says.
  const auto compare = [&](const std::string& text, bool zero_value) {
    SCOPED_TRACE(text);
    StoredTexts texts;
    const bool fast = fast_.read(text, texts);
    const bool strict = records::read_history_item_json(text).has_value();
    if (zero_value) {
      EXPECT_FALSE(fast);
    } else {
      EXPECT_EQ(fast, strict);
    }
    expect_agreement(fast_, text);
  };
  // In the same order as array_elements(), because one index picks the key here, its usual value
  // there and its place in the array form. A key moved in only one of the two lists would pair
  // values with the wrong fields.
  const std::vector<std::string> keys = {
      "id", "traceId", "sessionId", "utteranceId", "generationId", "failureScope", "failureCode", "failureRetryable",
      "polishRemoveTrailingPeriod", "retryRequestId", "applicationId", "createdAt", "mode", "source", "result",
      "characterCount", "durationMs", "targetLanguage", "selectedText", "error", "audio", "audioSaveFailed"};
  const std::vector<std::string> base = array_elements();
  // For each of the 22 fields this makes 45 texts: 22 values in two forms, and one object without
  // the field.
  for (std::size_t field = 0; field < keys.size(); ++field) {
    for (const std::string& value : values) {
      // Object form: the field alone with that value, beside the others.
      std::string object = "{";
      for (std::size_t other = 0; other < keys.size(); ++other) {
        if (other != 0) object += ",";
        // The other fields keep their usual, valid values, so the verdict depends on the one under
        // test.
        object += "\"" + keys[other] + "\":" + (other == field ? value : base[other]);
      }
      compare(object + "}", zero(value));
      // Array form.
      std::vector<std::string> elements = base;
      elements[field] = value;
      compare(array_of(elements), zero(value));
    }
    // Missing from the object form.
    std::string object = "{";
    bool first = true;
    // Leaving out a required field has to be refused by both readers, leaving out an optional one
    // accepted by both. The array form has no counterpart, since a dropped element would shift
    // those behind it.
    for (std::size_t other = 0; other < keys.size(); ++other) {
      if (other == field) continue;
      // The flag decides about the comma, not the index: when field 0 is the one skipped, the
      // object starts with key 1.
      object += (first ? "\"" : ",\"") + keys[other] + "\":" + base[other];
      first = false;
    }
    compare(object + "}", false);
  }
  const std::vector<std::string> audio_keys = {"fileName",      "format",    "durationMs", "byteLength",
                                               "pcmByteLength", "pcmSha256", "createdAt",  "cleaned"};
  // The numbers are 1, 2 and 3, not zero, so that the fast reader has no reason of its own to
  // refuse the record.
  const std::vector<std::string> audio_base = {R"("a")", R"("flac")", "1", "2", "3", R"("ab")", R"("c")", "true"};
  for (std::size_t member = 0; member < audio_keys.size(); ++member) {
    for (const std::string& value : values) {
      std::string audio = "{";
      std::vector<std::string> elements = audio_base;
      // The changed list serves both forms: the loop below pairs it with the keys, and array_of
      // takes it as it is.
      elements[member] = value;
      for (std::size_t other = 0; other < audio_keys.size(); ++other) {
        audio += (other == 0 ? "\"" : ",\"") + audio_keys[other] + "\":" + elements[other];
      }
      compare(object_with("\"audio\":" + audio + "}"), zero(value));
      compare(object_with("\"audio\":" + array_of(elements)), zero(value));
    }
  }
}

// Single-byte damage anywhere in two good records: whatever the fast reader
// still accepts, the strict reader accepts with the same texts.
TEST_F(HistorySearch, DamagedRecords_AreNeverAcceptedByTheFastReaderAlone) {
  // One record in each form: the object as the writer stores it, with escapes and multi-byte
  // letters, and the array.
  const std::string records[] = {full_record_text(), array_of(array_elements())};
  // JSON's structural characters come first, then bytes that can alter a number, an escape or a
  // literal, then a control character, and last a continuation byte that is invalid UTF-8 when it
  // stands alone.
  const char replacements[] = {',', '"', '}', ']', '{', '[', '0', '-', '\\', ' ', 'n', ':', '\x01', '\x80'};
  std::size_t fast_accepted = 0;
  for (const std::string& record : records) {
    // The undamaged record has to be accepted, or the sweep would only compare refusals.
    ASSERT_TRUE(expect_agreement(fast_, record));
    // Each position gives 16 damaged texts: the byte removed, the byte doubled, and 14
    // replacements. A replacement can equal the byte already there, which leaves the record intact
    // and counts as accepted.
    for (std::size_t at = 0; at < record.size(); ++at) {
      std::string removed = record;
      removed.erase(at, 1);
      // The returned bool adds 1 for an acceptance and 0 for a refusal.
      fast_accepted += expect_agreement(fast_, removed);
      std::string doubled = record;
      doubled.insert(at, 1, record[at]);
      fast_accepted += expect_agreement(fast_, doubled);
      for (const char replacement : replacements) {
        std::string replaced = record;
        replaced[at] = replacement;
        fast_accepted += expect_agreement(fast_, replaced);
      }
    }
  }
  // Damage inside a text keeps most records readable: the sweep reaches the
  // acceptance path, not only the refusals.
  EXPECT_GT(fast_accepted, 100u);
}

// Every Unicode scalar value as UTF-8, as a result text and inside a source
// long enough for the eight-byte ASCII steps, with the bytes around 'A'..'Z'
// and 'a'..'z' on both sides of it.
template <typename Check>
void for_every_character_amid_ascii(const Check& check) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char encoded[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(encoded, length, c);
    // Built with its length, because U+0000 is among the characters and would otherwise give an
    // empty string.
    const std::string character(encoded, static_cast<std::size_t>(length));
    // The prefix is 15 bytes long, so the character does not start on a multiple of eight. It is
    // passed a second time on its own, to be used as the result text.
    check(c, "@AZ[`az{Tuesday" + character + "Mixed CASE @[`{ Zz", character);
  }
}

// The run-by-run mapping equals ICU's mapping of the whole joined text, for
// every character amid ASCII text and next to the space that joins source
// and result.
TEST(HistorySearchLowerCase, EveryCharacter_MapsAsIcuMapsTheWholeText) {
  auto lower_caser = SearchLowerCaser::create();
  ASSERT_TRUE(lower_caser.has_value());
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // One buffer serves each call. The texts given to icu_lower are a few dozen bytes long, so 256
  // leaves room even where lower-casing makes them longer.
  std::string expected(256, '\0');
  const auto icu_lower = [&](const std::string& text) {
    // A fresh status for each call, because ICU functions do nothing when they are handed one that
    // already holds a failure.
    UErrorCode error = U_ZERO_ERROR;
    const std::int32_t length = ucasemap_utf8ToLower(map, expected.data(), static_cast<std::int32_t>(expected.size()),
                                                     text.data(), static_cast<std::int32_t>(text.size()), &error);
    EXPECT_TRUE(U_SUCCESS(error));
    return std::string(expected.data(), static_cast<std::size_t>(length));
  };
  std::size_t mismatches = 0;
  for_every_character_amid_ascii([&](UChar32 c, const std::string& source, const std::string& character) {
    // The counter goes up only on a mismatch, since && skips it otherwise. All of them are counted
    // but only the first five reported, so a broad fault does not flood the log.
    if (lower_caser.value()->search_text(source, character) != icu_lower(source + " " + character) &&
        ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << c;
    }
  });
  EXPECT_EQ(mismatches, 0u);

  const std::string sigma = "\xCE\xA3";
  // A capital sigma lower-cases by its surroundings: final ς after a letter with none following, σ
  // otherwise. "AΣ" ends in ς, while "ΣA" and "AΣB" get σ. Apostrophes, full stops and combining
  // accents are looked past when searching for those letters, so a mapping done run by run could
  // lose the context it needs. The pairs put such characters, and the joining space, next to the
  // sigma.
  const std::pair<std::string, std::string> contexts[] = {
      {"A" + sigma, ""},           {sigma + "A", ""},          {"A'" + sigma, "B"},       {"A" + sigma + ".", "B"},
      {"\xCE\x9F" + sigma, sigma}, {"x", sigma + "\xCE\x9F"},   {"A" + sigma + "B", ""},   {sigma, sigma},
      {"\xC4\xB0" + sigma, "I"},   {"HELLO " + sigma, "WORLD"}, {"A\xCC\x81" + sigma, ""}, {"", ""}};
  for (const auto& [source, result] : contexts) {
    SCOPED_TRACE(source + " | " + result);
    EXPECT_EQ(lower_caser.value()->search_text(source, result), icu_lower(source + " " + result));
  }
  // The buffers grow for a long text and serve a short one afterwards.
  std::string dotted;
  // The result outgrows the input: 5000 letters of two bytes each become 5000 times three bytes,
  // so a buffer sized by the input would be too small.
  for (int i = 0; i < 5000; ++i) dotted += "\xC4\xB0";
  std::string dotted_lower;
  for (int i = 0; i < 5000; ++i) dotted_lower += "i\xCC\x87";
  EXPECT_EQ(lower_caser.value()->search_text(dotted, "Z"), dotted_lower + " z");
  // Nothing of the long text may remain, and the joining space is there even when the result is
  // empty.
  EXPECT_EQ(lower_caser.value()->search_text("Q", ""), "q ");
  ucasemap_close(map);
}

// An ASCII term can only occur inside a run of ASCII bytes, so the ASCII
// search text serves exactly when its runs are those of the full mapping:
// for every character, amid ASCII on both sides and next to the joining
// space, either the runs agree and the other bytes are untouched, or the
// character lower-cases to ASCII and the ASCII text declines.
TEST(HistorySearchLowerCase, AsciiSearchText_HasTheAsciiRunsOfTheFullMapping) {
  auto lower_caser = SearchLowerCaser::create();
  ASSERT_TRUE(lower_caser.has_value());
  // The full mapping runs in an object of its own, so the two texts compared below do not share
  // buffers.
  auto full = SearchLowerCaser::create();
  ASSERT_TRUE(full.has_value());
  // Splits a text at its non-ASCII bytes: "ab你c" gives "ab" and "c". Several such bytes in a row
  // make one break, so characters of different byte lengths give the same runs. A text that ends
  // in one leaves an empty run at the end, which shows that something followed.
  const auto ascii_runs = [](std::string_view text) {
    std::vector<std::string> runs(1);
    for (const char byte : text) {
      // Without the cast, a byte from 0x80 up would be negative where char is signed, and would
      // pass as ASCII.
      if (static_cast<unsigned char>(byte) < 0x80) {
        runs.back() += byte;
      } else if (!runs.back().empty()) {
        runs.emplace_back();
      }
    }
    return runs;
  };
  // The plain reference for the ASCII text: only A to Z change, by adding 32, and the bytes of
  // other characters stay as they are.
  const auto ascii_lowered = [](std::string text) {
    for (char& byte : text) {
      if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + ('a' - 'A'));
    }
    return text;
  };
  std::size_t declined = 0;
  std::size_t mismatches = 0;
  for_every_character_amid_ascii([&](UChar32 c, const std::string& source, const std::string& character) {
    // Copied into a string of its own, so it stays valid whatever the lower-caser does next.
    const std::string expected_full(full.value()->search_text(source, character));
    const auto ascii = lower_caser.value()->ascii_search_text(source, character);
    // No value means that the ASCII shortcut declines this text, so there is nothing to compare.
    // Declining is counted, because doing it too often would otherwise go unnoticed.
    if (!ascii.has_value()) {
      ++declined;
      return;
    }
    if ((ascii_runs(*ascii) != ascii_runs(expected_full) || *ascii != ascii_lowered(source + " " + character)) &&
        ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << c;
    }
  });
  // Zero here covers just the characters that were not declined; the count below closes that gap.
  EXPECT_EQ(mismatches, 0u);
  // KELVIN SIGN and CAPITAL I WITH DOT ABOVE, nothing else.
  EXPECT_EQ(declined, 2u);
}

}  // namespace
}  // namespace velmora::history_store::testing
