/*
 * Pins the JSON contract with the dictionary service: what is accepted, how records are written
 * back, and which error a reply becomes. A body is first parsed as an envelope of code, msg and
 * data. The answer readers then either read data into a record or produce a HotWordCommandError
 * from the HTTP status and the envelope. Expected JSON is compared as exact text, so field order
 * and omitted fields matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/record.h"
#include "hot_words/dictionary_records.h"

namespace velmora::hot_words {
namespace {

// The code must be an integer that fits 32 signed bits: 2147483648 is one too many, while
// -2147483648 still reads. 0.0 and "0" are refused even though their value is zero. A null msg is
// refused although an absent one is fine, and so are trailing text and a repeated code. An array
// is read by position, but a fourth element makes it fail.
TEST(HotWordApiResponse, ReadsTheEnvelopeStrictly) {
  struct Case {
    std::string body;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"({"code":0})", true},
      {R"({"code":0,"msg":null})", false},
      {R"({"code":0.0})", false},
      {R"({"code":"0"})", false},
      {R"({"code":2147483648})", false},
      {R"({"code":-2147483648,"msg":"m"})", true},
      {R"({"code":0} x)", false},
      {R"({"code":0,"code":1})", false},
      {R"([7,"m",{"a":1}])", true},
      {R"([7,"m",null,4])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hot_word_api_response(c.body).has_value(), c.reads) << c.body;
  // A null data counts as no data at all, and an absent msg reads as empty text.
  auto with_null = parse_hot_word_api_response(R"({"code":0,"data":null})").value();
  EXPECT_FALSE(with_null.data.has_value());
  EXPECT_EQ(with_null.msg, "");
}

TEST(HotWordRecords, ReadStrictlyAndWriteInDeclarationOrder) {
  // Input order is free and createdAt is tolerated, but the written form has a fixed order and
  // leaves out createdAt and the null addSource.
  auto item = json::from_text<HotWordItem>(R"({"createdAt":5,"hotWordId":"12","word":"w","source":"S","editable":true,"addSource":null})");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(write_hot_word_item(item.value()), R"({"hotWordId":"12","word":"w","source":"S","editable":true})");
  EXPECT_FALSE(json::from_text<HotWordItem>(R"({"hotWordId":12,"word":"w","source":"S","editable":true})").has_value());
  auto missing = json::from_text<HotWordItem>(R"({"hotWordId":"1","source":"S"})");
  ASSERT_FALSE(missing.has_value());
  // The message has to name the absent field, so a bad reply can be traced to its cause.
  EXPECT_NE(missing.error().message.find("word"), std::string::npos) << missing.error().message;
  // By position, the optional leading element must still be present, as null if it has no value;
  // dropping it shifts the other fields and the read fails.
  auto positional = json::from_text<HotWordItem>(R"([null,"1","w","S",false])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(json::from_text<HotWordItem>(R"(["1","w","S",false])").has_value());
  // Inside data a repeated key keeps its last value.
  EXPECT_EQ(json::from_text<HotWordItem>(R"({"hotWordId":"1","hotWordId":"2","word":"w","source":"S","editable":true})")
                .value()
                .hot_word_id,
            "2");

  // An absent failures list reads as empty and is written back as [], whereas an explicit null is
  // refused below.
  auto imported = json::from_text<HotWordImportResult>(R"({"totalLines":3,"createdCount":1,"duplicateCount":1,"failedCount":1})");
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(encode_hot_word_import_result(imported.value()),
            R"({"totalLines":3,"createdCount":1,"duplicateCount":1,"failedCount":1,"failures":[]})");
  EXPECT_TRUE(json::from_text<HotWordImportResult>("[3,1,1,1]").has_value());
  // Counts must be non-negative integers, so -1 and 3.0 both fail. One incomplete entry in
  // failures refuses the whole result.
  for (const std::string bad :
       {R"({"totalLines":3,"createdCount":1,"duplicateCount":1,"failedCount":1,"failures":null})",
        R"({"totalLines":-1,"createdCount":1,"duplicateCount":1,"failedCount":1})",
        R"({"totalLines":3.0,"createdCount":1,"duplicateCount":1,"failedCount":1})",
        R"({"totalLines":3,"createdCount":1,"duplicateCount":1,"failedCount":1,"failures":[{"line":1}]})"}) {
    EXPECT_FALSE(json::from_text<HotWordImportResult>(bad).has_value()) << bad;
  }
  HotWordImportResult with_failure{3, 1, 1, 1, {{2, "词", "DUP", "重复"}}};
  EXPECT_EQ(encode_hot_word_import_result(with_failure),
            R"({"totalLines":3,"createdCount":1,"duplicateCount":1,"failedCount":1,"failures":[{"line":2,"word":"词","code":"DUP","message":"重复"}]})");

  EXPECT_FALSE(json::from_text<HotWordBatchDeleteResult>(R"({"deleted":true,"deletedCount":1,"hotWordIds":[1]})").has_value());
  EXPECT_EQ(encode_hot_word_batch_delete_result({true, 2, {"a", "b"}}), R"({"deleted":true,"deletedCount":2,"hotWordIds":["a","b"]})");

  // Settings are read whole or not at all: a null or partly filled polish object is an error, not
  // a set of defaults.
  EXPECT_FALSE(json::from_text<AccountClientConfig>(R"({"polish":null})").has_value());
  auto partial = json::from_text<AccountClientConfig>(R"({"polish":{"smartPolishEnabled":true}})");
  ASSERT_FALSE(partial.has_value());
  EXPECT_NE(partial.error().message.find("removeTrailingPeriod"), std::string::npos);
  EXPECT_EQ(encode_account_client_config_result({true, false}),
            R"({"polish":{"smartPolishEnabled":true,"removeTrailingPeriod":false}})");
  // Words are written as given; the spaces in " w " survive.
  EXPECT_EQ(write_hot_word_uploads({{" w ", "AUTO"}, {"x", "MANUAL"}}), R"([{"word":" w ","addSource":"AUTO"},{"word":"x","addSource":"MANUAL"}])");
}

// Within an HTTP 200 reply, envelope codes 401 and 500 replace the status, while 402 and 404 leave
// it at 200. The error code comes from a non-blank data.errorCode, kept untrimmed, then from a
// non-zero envelope code, then from the HTTP status. So 502 with code 7 and a blank errorCode
// gives HOT_WORD_API_7. A boolean data.retryable overrides the default, which is true for 500 and
// 503 here; null or non-object data leaves the default in place.
TEST(DictionaryErrorMapping, StatusCodeMessageRetryAndTrace) {
  struct Case {
    std::uint16_t http;
    std::string body;
    HotWordCommandError expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"code":401,"msg":""})", {401, "HOT_WORD_API_401", "登录状态已失效，请重新登录后再试。", false, ""}},
      {200, R"({"code":402,"msg":" 不行 "})", {200, "HOT_WORD_API_402", "不行", false, ""}},
      {200, R"({"code":404,"msg":""})", {200, "HOT_WORD_API_404", "词典服务请求失败（HTTP 200）。", false, ""}},
      {200, R"({"code":500,"msg":"  "})", {500, "HOT_WORD_API_500", "词典服务请求失败（HTTP 500）。", true, ""}},
      {503, R"({"code":0})", {503, "HOT_WORD_HTTP_503", "词典服务请求失败（HTTP 503）。", true, ""}},
      {400, R"({"code":0,"data":{"errorCode":" E1 ","traceId":"t"}})", {400, " E1 ", "词典服务请求失败（HTTP 400）。", false, "t"}},
      {502, R"({"code":7,"msg":"m","data":{"errorCode":"  ","retryable":false}})", {502, "HOT_WORD_API_7", "m", false, ""}},
      {500, R"({"code":0,"data":"bare text"})", {500, "HOT_WORD_HTTP_500", "词典服务请求失败（HTTP 500）。", true, ""}},
      {200, R"({"code":0,"data":{"retryable":null}})", {200, "HOT_WORD_HTTP_200", "词典服务请求失败（HTTP 200）。", false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_dictionary_error(c.http, parse_hot_word_api_response(c.body).value()), c.expected) << c.body;
  }
}

// Whether a bad reply may be retried depends on how far it could be read. Text that isn't JSON
// follows the HTTP status: not retryable at 200, retryable at 502. A good envelope with absent or
// malformed data is retryable even at 200. Code 0 doesn't rescue a 404, which fails although its
// list is readable.
TEST(DictionaryAnswerReaders, AcceptOnlyCodeZeroBelow400WithReadableData) {
  const std::string item = R"({"hotWordId":"1","word":"w","source":"S","editable":true})";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;  // empty: accepted
    bool retryable;
  };
  const std::vector<Case> cases = {
      {200, R"({"code":0,"data":[)" + item + "]}", "", false},
      {200, R"({"code":0,"data":[]})", "", false},
      {200, "not json", "HOT_WORD_RESPONSE_INVALID", false},
      {502, "not json", "HOT_WORD_RESPONSE_INVALID", true},
      {200, R"({"code":0})", "HOT_WORD_RESPONSE_INVALID", true},
      {200, R"({"code":0,"data":{}})", "HOT_WORD_RESPONSE_INVALID", true},
      {200, R"({"code":0,"data":[{"hotWordId":1}]})", "HOT_WORD_RESPONSE_INVALID", true},
      {404, R"({"code":0,"data":[]})", "HOT_WORD_HTTP_404", false},
  };
  for (const auto& c : cases) {
    auto read = read_hot_word_list_response(c.status, c.body);
    const auto* error = error_of(read);
    EXPECT_EQ(error == nullptr ? "" : error->code, c.code) << c.body;
    if (error != nullptr) {
      EXPECT_EQ(error->retryable, c.retryable) << c.body;
      EXPECT_EQ(error->status, c.status) << c.body;
    }
  }
  // The three messages tell absent data, an unreadable body and data of the wrong shape apart; the
  // last two are checked by prefix because detail follows.
  EXPECT_EQ(error_of(read_hot_word_list_response(200, R"({"code":0})"))->message, "词典服务响应缺少 data。");
  EXPECT_TRUE(error_of(read_hot_word_list_response(200, "x"))->message.starts_with("词典服务返回了无法识别的数据："));
  EXPECT_TRUE(error_of(read_hot_word_list_response(200, R"({"code":0,"data":{}})"))->message.starts_with("词典服务 data 格式无效："));
  // This reader asks only that data be present, so false passes where an absent data fails.
  EXPECT_NE(error_of(read_hot_word_present_data_response(200, R"({"code":0})")), nullptr);
  EXPECT_EQ(error_of(read_hot_word_present_data_response(200, R"({"code":0,"data":false})")), nullptr);
}

}  // namespace
}  // namespace velmora::hot_words
