/*
 * Compares what a LineReader hands out with tables of expected entries. For a Case, read_all
 * builds a fresh reader, feeds the chunks in order, calls finish() once, and has collect() flatten
 * each Result into an Entry; the parameterised test repeats this for several ways of cutting the
 * same bytes. The tests at the end drive a reader by hand, because when a line comes out, what the
 * error says and how a reader is reused after finish() do not show in a flat list.
 */
#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One thing the reader handed out: a line, or a line_too_long report.
struct Entry {
  bool too_long = false;
  // Stays empty when too_long is set: equality compares both members, so any text here would stop
  // the entry from matching kTooLong.
  std::string line;

  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    if (entry.too_long) return out << "<too long>";
    // PrintToString quotes and escapes the text, so a stray CR or NUL is visible in a failure
    // message.
    return out << testing::PrintToString(entry.line);
  }
};

Entry line(std::string text) { return Entry{false, std::move(text)}; }
const Entry kTooLong{true, {}};

void collect(Result<std::string> result, std::vector<Entry>& out) {
  if (result.has_value()) {
    out.push_back(line(std::move(result).value()));
    return;
  }
  // Another error code fails the test here but is still recorded as too long, so the comparison of
  // the whole list goes on.
  EXPECT_EQ(result.error().code, ErrorCode::line_too_long);
  out.push_back(kTooLong);
}

// Feeds the chunks in order, then ends the stream.
std::vector<Entry> read_all(std::size_t max_line_bytes, const std::vector<std::string_view>& chunks) {
  LineReader reader(max_line_bytes);
  std::vector<Entry> out;
  for (std::string_view chunk : chunks) {
    for (Result<std::string>& result : reader.feed(chunk)) collect(std::move(result), out);
  }
  // An unterminated tail comes out only here: without this call "a\r\nb\nc" would give "a" and "b"
  // but lose "c".
  if (auto last = reader.finish()) collect(std::move(*last), out);
  return out;
}

struct Case {
  const char* name;
  // A std::string rather than a C string, so that a NUL inside the stream does not cut it short.
  std::string stream;
  std::size_t max_line_bytes;
  std::vector<Entry> expected;

  // Keeps ctest's test names readable instead of a byte dump of the struct.
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

const std::vector<Case>& cases() {
  using namespace std::string_literals;
  // The limit counts a line without its terminator. With a limit of 4, "abcd\r\n" passes although
  // five bytes precede the LF, but "abcd\r" at the end of the stream is too long, since a CR with
  // no LF after it is data.
  static const std::vector<Case> table = {
      {"lf_lines", "alpha\nbeta\n", 64, {line("alpha"), line("beta")}},
      {"crlf_lines", "alpha\r\nbeta\r\n", 64, {line("alpha"), line("beta")}},
      {"mixed_terminators_and_unterminated_tail", "a\r\nb\nc", 64, {line("a"), line("b"), line("c")}},
      {"empty_lines_are_lines", "\n\r\n\n", 64, {line(""), line(""), line("")}},
      {"empty_stream", "", 64, {}},
      {"lone_cr_is_data", "a\rb\n", 64, {line("a\rb")}},
      {"only_one_cr_belongs_to_the_terminator", "a\r\r\n", 64, {line("a\r")}},
      {"cr_at_end_of_stream_is_data", "abc\r", 64, {line("abc\r")}},
      {"bytes_pass_unchanged", "a\0b\xff\n"s, 64, {line("a\0b\xff"s)}},
      {"exactly_the_limit_with_lf", "abcd\n", 4, {line("abcd")}},
      {"exactly_the_limit_with_crlf", "abcd\r\nef\n", 4, {line("abcd"), line("ef")}},
      {"exactly_the_limit_unterminated", "abcd", 4, {line("abcd")}},
      {"over_the_limit_then_resumes", "abcde\nok\n", 4, {kTooLong, line("ok")}},
      {"over_the_limit_reported_once", "abcdefghijklmnop\r\nok", 4, {kTooLong, line("ok")}},
      {"over_the_limit_unterminated", "ok\nabcdefgh", 4, {line("ok"), kTooLong}},
      {"limit_plus_cr_at_end_of_stream", "abcd\r", 4, {kTooLong}},
      {"two_long_lines_in_a_row", "abcdef\nghijkl\n\n", 4, {kTooLong, kTooLong, line("")}},
      {"zero_limit_allows_empty_lines", "\n\r\nx\n\n", 0, {line(""), line(""), kTooLong, line("")}},
  };
  return table;
}

class LineReaderCases : public testing::TestWithParam<Case> {};

// The output must not depend on where reads happen to split the stream; the
// CR LF pair and the limit checks are where a split goes wrong.
TEST_P(LineReaderCases, SameLines_WhateverTheChunking) {
  const Case& c = GetParam();
  const std::string_view stream = c.stream;

  EXPECT_EQ(read_all(c.max_line_bytes, {stream}), c.expected) << "as one chunk";

  std::vector<std::string_view> bytes;
  // Puts CR and LF in separate feeds. An empty stream gives no chunks at all, so only finish()
  // runs.
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(read_all(c.max_line_bytes, bytes), c.expected) << "byte by byte";

  // Both ends are included, so an empty first or second chunk is fed too. For "abcd\r\nef\n",
  // split 5 leaves the CR as the last byte of the first chunk.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    EXPECT_EQ(read_all(c.max_line_bytes, {stream.substr(0, split), stream.substr(split)}), c.expected)
        << "split at " << split;
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, LineReaderCases, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LineReader, LinesComeOut_AsSoonAsTheirLfArrives) {
  LineReader reader(64);
  EXPECT_TRUE(reader.feed("first").empty());
  const std::vector<Result<std::string>> lines = reader.feed(" line\r\nsecond");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].has_value());
  EXPECT_EQ(lines[0].value(), "first line");
}

TEST(LineReader, TooLongError_NamesTheLimit) {
  LineReader reader(4);
  // Eight bytes without an LF are enough: the report comes from feed() and does not wait for the
  // line to end.
  const std::vector<Result<std::string>> lines = reader.feed("abcdefgh");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_FALSE(lines[0].has_value());
  EXPECT_EQ(lines[0].error().code, ErrorCode::line_too_long);
  EXPECT_NE(lines[0].error().message.find('4'), std::string::npos) << lines[0].error().message;
}

TEST(LineReader, Finish_StartsAFreshStream) {
  LineReader reader(4);
  // Two layers: an empty optional means there was no tail, while the Result inside holds the tail
  // or its error.
  auto tail = reader.finish();
  EXPECT_FALSE(tail.has_value()) << "nothing fed, nothing to finish";

  EXPECT_TRUE(reader.feed("abc").empty());
  tail = reader.finish();
  ASSERT_TRUE(tail.has_value());
  ASSERT_TRUE(tail->has_value());
  EXPECT_EQ(tail->value(), "abc");

  // The tail is gone: the next stream does not start with "abc".
  std::vector<Result<std::string>> lines = reader.feed("d\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value(), "d");

  // An over-long tail does not leave the next stream discarding its first line.
  EXPECT_EQ(reader.feed("abcdefgh").size(), 1u);
  // feed() has already reported this line, so finish() must not report it again.
  EXPECT_FALSE(reader.finish().has_value());
  lines = reader.feed("ok\n");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].has_value());
  EXPECT_EQ(lines[0].value(), "ok");
}

}  // namespace
