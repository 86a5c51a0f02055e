// The session body: its three token keys as one field, the integer rule of
// scanStatus, the nested record, whole-body reading and the fold.

#include <gtest/gtest.h>

#include "account/session_response.h"

namespace velmora::account {
namespace {

// Each body goes through parse_session_response and then merge_session_response, so a row states
// the net result of both. The top token wins unless it is blank, and login is true when either
// level says so. For `{"TARN-PC":"  ","data":{"accessToken":"d"}}` the blank top token drops out
// and "d" remains. Only one level of nesting counts: the token "deep", two levels down, gives
// none.
TEST(SessionResponse, BodiesTable) {
  struct Case {
    const char* body;
    std::optional<MergedSession> merged;  // none: refused
    const char* reason = "";               // a part of the refusal
  } cases[] = {
      {"{}", MergedSession{std::nullopt, false}},
      {R"({"code":5,"msg":"x","nested":{"a":[1,true,null,"s"]}})", MergedSession{std::nullopt, false}},
      {R"({"login":true})", MergedSession{std::nullopt, true}},
      {R"({"Login":true})", MergedSession{std::nullopt, false}},
      {R"({"TARN-PC":7})", std::nullopt, "invalid type"},
      {R"({"TARN-PC":""})", MergedSession{std::nullopt, false}},
      {R"({"login":false,"data":{"login":true}})", MergedSession{std::nullopt, true}},
      {R"({"TARN-PC":"  ","data":{"accessToken":"d"}})", MergedSession{"d", false}},
      {R"({"TARN-PC":"top","data":{"accessToken":"d"}})", MergedSession{"top", false}},
      {R"({"tarnPc":"  t  "})", MergedSession{"t", false}},
      {R"({"TARN-PC":" ","data":{"tarnPc":" "}})", MergedSession{std::nullopt, false}},
      {R"({"accessToken":"a","TARN-PC":"a"})", std::nullopt, "duplicate field `TARN-PC`"},
      {R"({"accessToken":"a","tarnPc":"b"})", std::nullopt, "duplicate field `TARN-PC`"},
      {R"({"TARN-PC":"a","data":{"TARN-PC":"b"}})", MergedSession{"a", false}},
      {R"({"login":null})", std::nullopt, "invalid type"},
      {R"({"login":"true"})", std::nullopt, "invalid type"},
      {R"({"login":1})", std::nullopt, "invalid type"},
      {R"({"data":null,"scanStatus":null})", MergedSession{std::nullopt, false}},
      {R"({"scanStatus":1.0})", std::nullopt, "expected"},
      {R"({"scanStatus":"1"})", std::nullopt, "expected"},
      {R"({"scanStatus":9223372036854775808})", std::nullopt, "expected"},
      {R"({"scanStatus":-1})", MergedSession{std::nullopt, false}},
      {R"([true])", MergedSession{std::nullopt, true}},
      {R"([false,null,null,null,null])", std::nullopt, "fewer elements in array"},
      {R"({"data":[false,null,7]})", MergedSession{std::nullopt, false}},
      {R"({"data":{"data":{"accessToken":"deep"}}})", MergedSession{std::nullopt, false}},
      {"{} \r\n\t", MergedSession{std::nullopt, false}},
      {"{}{}", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"null", std::nullopt, "struct SessionResponse"},
      {R"("s")", std::nullopt, "struct SessionResponse"},
      {"3", std::nullopt, "struct SessionResponse"},
      {R"({"data":"s"})", std::nullopt, "struct SessionResponseData"},
      {R"({"other":[1,}})", std::nullopt, ""},
      {R"({"login":true,"login":false})", std::nullopt, "duplicate field `login`"},
  };
  for (const auto& c : cases) {
    // The rows share the expectations below, so the trace is what tells a failure's body.
    SCOPED_TRACE(c.body);
    auto parsed = parse_session_response(c.body);
    if (c.merged.has_value()) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(merge_session_response(parsed.value()), *c.merged);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // An empty reason is found at position 0 of any message, so the rows with "" check only that
      // the body is refused.
      EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << parsed.error().message;
    }
  }
  // The merged result has no place for the 7, so the table's row with this body cannot show that
  // it was read. Here the array is compared position by position: false, null, 7.
  auto nested = parse_session_response(R"({"data":[false,null,7]})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested.value().data, (SessionResponseData{false, std::nullopt, 7}));
}

TEST(NonBlankText, TrimsAndDropsBlank) {
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string("   ")), std::nullopt);
  // U+3000 is the ideographic space, several bytes long in UTF-8, and it is trimmed like the ASCII
  // blanks. The space between a and b stays.
  EXPECT_EQ(non_blank_text(std::string("\u3000 a b \t")), "a b");
}

}  // namespace
}  // namespace velmora::account
