// Framing of one JSON value and the faults JSON itself defines, from text and
// from a file read through the 8 KiB window.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json/record.h"
#include "common/json/tokenize.h"
#include "tests/json/sample_record.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora::json::from_text;
using velmora::json::TokenKind;

// Tokenizer faults are seen through a record read; {"id":"a"} is the smallest object that Sample
// accepts, so framing alone decides the outcome.
std::string read_error(std::string_view text) {
  Result<sample::Sample> read = from_text<sample::Sample>(text);
  return read.has_value() ? "(read)" : read.error().message;
}

TEST(Framing, WhiteSpaceAroundTheValueIsAccepted) {
  EXPECT_EQ(read_error(" \t\r\n{\"id\":\"a\"} \n\t\r"), "(read)");
}

TEST(Framing, FaultsAroundTheValue) {
  EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_error("  \n "), "EOF while parsing a value at line 2 column 1");
  // A byte order mark is not skipped; its first byte is already the fault.
  EXPECT_EQ(read_error("\xEF\xBB\xBF{\"id\":\"a\"}"), "expected value at line 1 column 1");
  EXPECT_EQ(read_error("{\"id\":\"a\"} {}"), "trailing characters at line 1 column 12");
  EXPECT_EQ(read_error("{\"id\":\"a\"}\nx"), "trailing characters at line 2 column 1");
  // Form feed and no-break space are not JSON white space.
  EXPECT_NE(read_error("\f{\"id\":\"a\"}"), "(read)");
}

TEST(Framing, MalformedTextNamesLineAndColumn) {
  // The column is that of the character that breaks the literal: "tru" fills columns 11 to 13 and
  // the brace stands at 14.
  EXPECT_EQ(read_error("{\"id\":\"a\",\n  \"flag\": tru}"),
            "syntax error while parsing value - invalid literal at line 2 column 14");
  EXPECT_EQ(read_error("{\"id\":\"a\xFF\"}"),
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 9");
  // 1e400 is valid JSON grammar but lies beyond the range of a double.
  EXPECT_EQ(read_error("{\"id\":\"a\",\"u64\":1e400}"),
            "number overflow parsing '1e400' at line 1 column 21");
}

std::string nested(std::size_t depth) {
  return "{\"id\":\"a\",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(Framing, NestingStopsAt127Levels) {
  // The record's own object is one level.
  EXPECT_EQ(read_error(nested(126)), "(read)");
  // The prefix up to the colon is 17 characters, so the 127th bracket stands at column 144. With
  // the record's object it would open level 128.
  EXPECT_EQ(read_error(nested(127)), "recursion limit exceeded at line 1 column 144");
}

class TempFile {
 public:
  // The path is built from the folder, which works because folder_ is declared first and members
  // are initialised in that order. The temporary stream closes at the end of the statement, so the
  // content is on disk before a test opens the file.
  explicit TempFile(const std::string& content) : path_(folder_ / "file.json") {
    std::ofstream(path_, std::ios::binary) << content;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  velmora::testing::TempDir folder_{"json"};
  std::filesystem::path path_;
};

TEST(FileSource, ReadsAcrossWindowsAndPlacesFaults) {
  // Values larger than one 8 KiB window, then a fault on the last line.
  std::string text = "[\"" + std::string(20000, 'x') + "\",\n\"" + std::string(9000, 'y') + "\",\n tru]";
  TempFile file(text);
  Result<std::unique_ptr<velmora::json::FileByteSource>> source = velmora::json::FileByteSource::open(file.path());
  ASSERT_TRUE(source.has_value()) << source.error().message;
  velmora::json::TokenBuffer buffer;
  velmora::json::BufferSink sink(buffer);
  velmora::json::TokenizeOutcome outcome = velmora::json::tokenize(*source.value(), sink);
  ASSERT_EQ(outcome.status, velmora::json::TokenizeStatus::malformed);
  EXPECT_EQ(outcome.error->message, "syntax error while parsing value - invalid literal at line 3 column 5");
  // Tokens before the fault stay in the buffer: the opening bracket and both strings.
  ASSERT_EQ(buffer.tokens.size(), 3u);
  EXPECT_EQ(buffer.tokens[1].text.size(), 20000u);
  EXPECT_EQ(buffer.tokens[2].text, std::string(9000, 'y'));
}

TEST(FileSource, MissingFileGivesTheSystemText) {
  Result<std::unique_ptr<velmora::json::FileByteSource>> source =
      velmora::json::FileByteSource::open("/nonexistent/velmora/none.json");
  ASSERT_FALSE(source.has_value());
  // Only the system's wording is looked for, so text around it does not matter.
  EXPECT_NE(source.error().message.find("No such file or directory"), std::string::npos)
      << source.error().message;
}

TEST(Tokens, IntegerKindsStayApartFromFractions) {
  velmora::json::TokenBuffer buffer =
      velmora::json::tokenize_text("[0,-0,-5,18446744073709551615,18446744073709551616,7.0,1E3,-1e-2]");
  ASSERT_FALSE(buffer.syntax_error.has_value());
  // Minus zero is a floating-point value, as a strict reader of integers sees it.
  const std::vector<TokenKind> kinds = {TokenKind::begin_array, TokenKind::unsigned_integer, TokenKind::floating,
                                        TokenKind::integer,     TokenKind::unsigned_integer, TokenKind::big_integer,
                                        TokenKind::floating,    TokenKind::floating,         TokenKind::floating,
                                        TokenKind::end_array};
  ASSERT_EQ(buffer.tokens.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(buffer.tokens[i].kind, kinds[i]) << i;
  EXPECT_EQ(buffer.tokens[5].text, "18446744073709551616");
  EXPECT_EQ(buffer.tokens[7].text, "1E3");
  EXPECT_EQ(buffer.tokens[2].text, "-0.0");
}

TEST(Framing, ANulByteAfterTheValueIsATrailingCharacter) {
  // The JSON library stops at a NUL byte as at the end of the input.
  EXPECT_EQ(read_error(std::string("{\"id\":\"a\"}\0{\"id\":\"b\"}", 21)), "trailing characters at line 1 column 11");
  EXPECT_EQ(read_error(std::string("{\"id\":\"a\"} \0", 12)), "trailing characters at line 1 column 12");
  // Inside a string the NUL is a syntax fault instead. rfind with position 0 tests only whether
  // the message starts this way.
  EXPECT_EQ(read_error(std::string("{\"id\":\"a\0\"}", 11)).rfind("syntax error", 0), 0u);
}

}  // namespace
