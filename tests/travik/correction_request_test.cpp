/*
 * Runs request JSON through the parser and the string extractor as tables of cases, with one
 * expected verdict per row. A request has to carry an id, a known operation type and texts within
 * their bounds. The extractor is checked by itself for escapes and broken input. The last test
 * shows that a refused request still holds the id it came with, which is why that id is filtered
 * before it goes into a line.
 */
#include "travik/correction_request.h"

#include <gtest/gtest.h>

#include <string>

namespace travik {
namespace {

// Values go in as given, without escaping, so a case can plant a JSON escape or a raw byte.
std::string request_json(const std::string& generation_id, const std::string& operation,
                         const std::string& original, const std::string& inserted) {
  return "{\"generationId\":\"" + generation_id + "\",\"operationType\":\"" + operation +
         "\",\"serverOriginalText\":\"" + original + "\",\"insertedText\":\"" + inserted + "\"}";
}

struct ParseCase {
  const char* name;
  std::string json;
  bool accepted;
};

TEST(CorrectionRequest, AcceptsOnlyCompleteRequestsWithinTheirBounds) {
  const std::string k20000(20000, 'a');
  // Inserted text may have 20000 units for POLISH and 200000 for DELIVERY, and the original 20000
  // for both. The surrogate pair case holds 10000 + 2 + 9998 = 20000 units but 20002 bytes of
  // UTF-8, so a count of bytes would refuse it. In the case that is not UTF-8, 0xC3 opens a
  // two-byte sequence that the bracket cannot finish.
  const std::vector<ParseCase> cases = {
      {"polish", request_json("g1", "POLISH", "orig", "text"), true},
      {"delivery without original", request_json("g1", "DELIVERY", "", "text"), true},
      {"polish without original", request_json("g1", "POLISH", "", "text"), false},
      {"lower-case type", request_json("g1", "polish", "orig", "text"), false},
      {"unknown type", request_json("g1", "POLISHED", "orig", "text"), false},
      {"empty id", request_json("", "POLISH", "orig", "text"), false},
      {"empty inserted", request_json("g1", "DELIVERY", "", ""), false},
      {"polish inserted at its bound", request_json("g1", "POLISH", "o", k20000), true},
      {"polish inserted over it", request_json("g1", "POLISH", "o", k20000 + "a"), false},
      {"delivery inserted over the polish bound", request_json("g1", "DELIVERY", "", k20000 + "a"), true},
      {"delivery inserted at its bound", request_json("g1", "DELIVERY", "", std::string(200000, 'a')), true},
      {"delivery inserted over it", request_json("g1", "DELIVERY", "", std::string(200001, 'a')), false},
      {"original over its bound, polish", request_json("g1", "POLISH", k20000 + "a", "t"), false},
      {"original over its bound, delivery", request_json("g1", "DELIVERY", k20000 + "a", "t"), false},
      {"bounds count UTF-16 units", request_json("g1", "POLISH", "o", std::string(10000, 'a') +
                                                                        "\\ud83d\\ude00" + std::string(9998, 'a')),
       true},
      {"inserted not UTF-8", request_json("g1", "POLISH", "o", "a\xC3("), false},
      {"a key missing", "{\"generationId\":\"g1\",\"operationType\":\"POLISH\",\"insertedText\":\"t\"}", false},
      {"raw line feed in a value", request_json("g1", "POLISH", "o", "a\nb"), false},
      {"keys in any order, others ignored",
       "{\"insertedText\":\"t\",\"x\":1,\"serverOriginalText\":\"o\",\"operationType\":\"POLISH\","
       "\"generationId\":\"g1\"}",
       true},
      {"control byte in the id, escaped", request_json("g\\u0009x", "POLISH", "o", "t"), false},
      {"line break in the id, escaped", request_json("g\\nx", "POLISH", "o", "t"), false},
  };
  for (const ParseCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A new request for each row keeps values of an earlier parse out of this one.
    CorrectionTrackingRequest request;
    EXPECT_EQ(parse_correction_request(test.json, request), test.accepted);
  }
}

struct ExtractCase {
  const char* name;
  std::string json;
  bool read;
  std::string value;
};

TEST(CorrectionRequest, ExtractorDecodesEscapesAndRefusesBrokenOnes) {
  // Half a surrogate pair is refused here, whereas the report builder replaces it with U+FFFD. The
  // expected value that holds a NUL is given its length of 5, two bytes for each accented letter
  // and one for the zero, since a plain literal would end at the NUL.
  const std::vector<ExtractCase> cases = {
      {"plain", R"({"k":"v"})", true, "v"},
      {"escapes", R"({"k":"a\"b\/c\\d\b\f\n\r\t"})", true, "a\"b/c\\d\b\f\n\r\t"},
      {"unicode escapes either case", R"({"k":"\u00e9\u00C9\u0000"})", true, std::string("\xC3\xA9\xC3\x89\0", 5)},
      {"surrogate pair", R"({"k":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {"raw UTF-8 passes", "{\"k\":\"\xE4\xB8\xAD\"}", true, "\xE4\xB8\xAD"},
      {"lone low surrogate", R"({"k":"\udc00"})", false, ""},
      {"high surrogate alone", R"({"k":"\ud83dx"})", false, ""},
      {"high surrogate then a non-low escape", R"({"k":"\ud83d\u0041"})", false, ""},
      {"bad hex", R"({"k":"\u00g0"})", false, ""},
      {"short escape at the end", R"({"k":"\u00)", false, ""},
      {"unknown escape", R"({"k":"\x"})", false, ""},
      {"unterminated", R"({"k":"abc)", false, ""},
      {"raw control byte", "{\"k\":\"a\x01\"}", false, ""},
      {"no key", R"({"j":"v"})", false, ""},
      {"no colon", R"({"k" "v"})", false, ""},
      {"number value takes the next string", R"({"k":5,"other":"x"})", true, "other"},
  };
  for (const ExtractCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::string value;
    EXPECT_EQ(extract_json_string_field(test.json, "k", value), test.read);
    // What a refused read leaves in value is not pinned.
    if (test.read) {
      EXPECT_EQ(value, test.value);
    }
  }
}

TEST(CorrectionRequest, SkippedLineNeverEchoesAnIdWithAControlByte) {
  // Refused for its operation type, but the id alone would forge a line.
  CorrectionTrackingRequest request;
  // The JSON escape decodes to a real tab, the separator of the status line, so the id could pass
  // for an extra field.
  EXPECT_FALSE(parse_correction_request(request_json("g\\tforged", "polish", "o", "t"), request));
  EXPECT_EQ(request.generation_id, "g\tforged");
  EXPECT_EQ(skipped_generation_id(request), "");

  // The refusal is the same but the id is printable, so it is passed on and the line can be
  // matched to its request.
  CorrectionTrackingRequest readable;
  EXPECT_FALSE(parse_correction_request(request_json("g-7", "polish", "o", "t"), readable));
  EXPECT_EQ(skipped_generation_id(readable), "g-7");

  CorrectionTrackingRequest accepted;
  ASSERT_TRUE(parse_correction_request(request_json("g-8", "POLISH", "orig", "h\\u00e9"), accepted));
  // The inserted text is read back as UTF-16, the form the field comparison takes, and the
  // original as UTF-8.
  EXPECT_EQ(accepted.inserted_text_utf16, u"h\u00e9");
  EXPECT_EQ(accepted.server_original_text, "orig");
}

}  // namespace
}  // namespace travik
