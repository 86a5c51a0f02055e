// The compact writer: escaping, and writing through a sink in chunks.

#include <gtest/gtest.h>

#include <string>

#include "common/json/record.h"
#include "common/json/writer.h"
#include "tests/json/sample_record.h"

namespace {

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  std::string out;
  velmora::json::append_quoted(out, std::string("q\"b\\s/\x01\x1f\x7f\b\f\n\r\t \xE4\xB8\xAD\xF0\x9F\x98\x80", 22));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\b\\f\\n\\r\\t \xE4\xB8\xAD\xF0\x9F\x98\x80\""));
}

TEST(Writer, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Each byte of an ill-formed sequence gives its own replacement, so the cut-short E4 B8 yields
  // two and the surrogate ED A0 80 three. F4 90 80 80 lies above U+10FFFF and yields four. The
  // literal is split before "b" because the hex escape would otherwise take the b as another
  // digit.
  for (const Case& c : {Case{"a\xFF" "b", "a" + replacement + "b"},
                        Case{"\xE4\xB8", replacement + replacement},            // cut short
                        Case{"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
                        Case{"\xC0\x80", replacement + replacement},            // overlong
                        Case{"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
                        Case{"\xF0\x9F\x98\x80\xE4\xB8\xAD", "\xF0\x9F\x98\x80\xE4\xB8\xAD"}}) {
    std::string out;
    velmora::json::append_quoted(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"");
    sample::Sample value;
    value.id = c.in;
    Result<sample::Sample> back = velmora::json::from_text<sample::Sample>(velmora::json::to_text(value));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back.value().id, c.out);
  }
}

TEST(Writer, EscapedTextReadsBackUnchanged) {
  sample::Sample value;
  // The explicit length of 30 bytes keeps the text after the embedded NUL, where a plain C string
  // would end after "nul".
  value.id = std::string("nul\0, tab\t, quote\", back\\, \xE4\xB8\xAD", 30);
  Result<sample::Sample> back = velmora::json::from_text<sample::Sample>(velmora::json::to_text(value));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back.value().id, value.id);
}

class RecordingSink final : public velmora::json::ByteSink {
 public:
  Result<void> write(std::string_view bytes) override {
    ++writes;
    // The count goes up before the check, so fail_after is the number of writes that succeed: 0
    // fails the first one, and the default -1 turns failing off. A refused chunk is not added to
    // received.
    if (fail_after >= 0 && writes > fail_after) return make_error(ErrorCode::io_failed, "disk full");
    received.append(bytes);
    return {};
  }
  std::string received;
  int writes = 0;
  int fail_after = -1;
};

sample::Sample large_sample() {
  sample::Sample value;
  value.id = "big";
  // The names alone come to 32,890 bytes, enough that the writer has to hand its text over in more
  // than one write.
  for (int i = 0; i < 2000; ++i) value.inners.push_back({"inner number " + std::to_string(i), 7});
  return value;
}

TEST(Writer, SinkReceivesTheSameTextInChunks) {
  const sample::Sample value = large_sample();
  RecordingSink sink;
  ASSERT_TRUE(velmora::json::write_text(value, sink).has_value());
  // Only more than one write is required, so the chunk size may change without breaking the test.
  EXPECT_GT(sink.writes, 1);
  EXPECT_EQ(sink.received, velmora::json::to_text(value));
}

TEST(Writer, SinkErrorIsReturned) {
  RecordingSink sink;
  // The first write already fails, and its message must come back from write_text unchanged.
  sink.fail_after = 0;
  Result<void> written = velmora::json::write_text(large_sample(), sink);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "disk full");
}

}  // namespace
