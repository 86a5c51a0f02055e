/*
 * Checks feedback from the form's payload to the two HTTP requests it causes. The plain tests
 * cover validation, decoding and the reading of service answers. The fixture tests run whole
 * submissions against a local server: the client log is uploaded first, and the address in that
 * answer goes into the feedback post. A failed upload therefore ends the submission before any
 * feedback is sent. The fixture provides a log file, a profile with the feedback address and
 * accepting answers, and each test replaces the one it is about.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json/record.h"
#include "env/url.h"
#include "feedback/feedback.h"
#include "feedback/log_upload.h"
#include "telemetry_fixture.h"

namespace velmora::telemetry_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Computes the digest apart from the code under test, so the signature check does not rely on the
// client's own hashing.
std::string md5_lower(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  // Room for two hex digits and the closing null. The "%02x" format keeps leading zeros, so the
  // byte 10 gives "0a" and the text is always 32 characters long.
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The declared size is that of the raw bytes, not of their base64 text: "abc" gives 3, with 4
// characters of data. Type, data and size agree, so a test can spoil one field and know which
// check it hits.
feedback::FeedbackImageAttachment image(std::string bytes, std::string type = "image/png", std::string name = "a.png") {
  return {std::move(name), std::move(type), base64::encode(bytes), bytes.size()};
}

// Repeats a whole string, because a character such as 字 takes several bytes in UTF-8 and the fill
// constructor of std::string repeats only one.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(FeedbackChecks, RefuseWithTheFirstFailedCheck) {
  const auto png = image("\x89PNG\r\n");
  // The slash and backslash are removed before the name is shown, so the message says abc.png.
  auto bad_type = image("x", "image/jpg", "a/b\\c.png");
  // Nothing is left of this name once the slashes are gone, so the message falls back to a general
  // one. The type is refused because of its capitals.
  auto upper = image("x", "image/JPEG", "////");
  auto unpadded = image("ab");
  // The full encoding of "ab" is "YWI="; here the padding is missing.
  unpadded.data_base64 = "YWI";
  auto off_by_one = image("abc");
  off_by_one.size_bytes = 4;
  auto too_big = image("abc");
  // Exactly 5 × 1024 × 1024, so the limit itself is already too much. The real data is 3 bytes
  // long, which shows that the limit is checked before the sizes are compared.
  too_big.size_bytes = 5'242'880;
  auto trailing_bits = image("a");
  // "a" encodes to "YQ==". R differs from Q only in bits that the padding leaves unused, so a
  // lenient decoder would give the same byte; this one must refuse it.
  trailing_bits.data_base64 = "YR==";
  auto spaced = image("abcd");
  spaced.data_base64 = "YWJj ZA==";
  // Here the declared size, 0, matches the data, and the image is still refused.
  auto empty = image("");
  auto long_text = image("x");
  // 5 MiB encode to 6,990,508 characters, so this text is over the limit although the declared
  // size is 1. Its length is no multiple of 4 either, yet the size message is expected: the length
  // is checked before any decoding.
  long_text.data_base64 = std::string(6'990'515, 'A');
  struct Case {
    const char* name;
    feedback::FeedbackSubmission submission;
    const char* error;  // none: accepted
  };
  const std::string chinese400 = repeat("字", 400);
  // Text is trimmed before it is counted, and characters are counted, not bytes: 400 Chinese
  // characters between spaces pass. The number of images is checked before their contents, so four
  // images with a bad type first report the count. After that the images are checked in order and
  // the first bad one gives the message.
  const Case cases[] = {
      {"blank", {" \u3000\t ", std::nullopt, {}}, "请填写问题描述。"},
      {"400 characters", {" " + chinese400 + "\u3000", std::nullopt, {}}, nullptr},
      {"401 characters", {chinese400 + "字", std::nullopt, {}}, "问题描述请控制在 400 字以内。"},
      {"long contact", {"ok", repeat("a", 121), {}}, "联系方式请控制在 120 字以内。"},
      {"contact of 120", {"ok", " " + repeat("联", 120) + " ", {}}, nullptr},
      {"four images", {"ok", std::nullopt, {bad_type, png, png, png}}, "最多上传 3 张图片。"},
      {"second of three bad", {"ok", std::nullopt, {png, off_by_one, bad_type}}, "图片大小校验失败，请重新选择。"},
      {"image/jpg", {"ok", std::nullopt, {bad_type}},
       "图片“abc.png”格式不受支持，仅支持 JPG、PNG、WebP 或 GIF。"},
      {"capitals", {"ok", std::nullopt, {upper}}, "图片“反馈图片”格式不受支持，仅支持 JPG、PNG、WebP 或 GIF。"},
      {"declared 5 MiB", {"ok", std::nullopt, {too_big}}, "单张图片需小于 5 MB。"},
      {"text too long", {"ok", std::nullopt, {long_text}}, "单张图片需小于 5 MB。"},
      {"no padding", {"ok", std::nullopt, {unpadded}}, "图片内容无效，请重新选择。"},
      {"trailing bits", {"ok", std::nullopt, {trailing_bits}}, "图片内容无效，请重新选择。"},
      {"white space", {"ok", std::nullopt, {spaced}}, "图片内容无效，请重新选择。"},
      {"empty image", {"ok", std::nullopt, {empty}}, "图片大小校验失败，请重新选择。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto validated = feedback::validate_feedback_submission(c.submission);
    if (c.error == nullptr) {
      EXPECT_TRUE(validated.has_value()) << validated.error().message;
    } else {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().message, c.error);
    }
  }
  // A contact of nothing but white space is not an error; it becomes no contact.
  const feedback::FeedbackSubmission submission{" 问题 ", std::string(" \u3000 "), {png}};
  auto accepted = feedback::validate_feedback_submission(submission).value();
  EXPECT_EQ(accepted.comments, "问题");
  EXPECT_FALSE(accepted.contact.has_value());
  ASSERT_EQ(accepted.image_data_urls.size(), 1u);
  EXPECT_EQ(accepted.image_data_urls[0].text(), "data:image/png;base64," + base64::encode("\x89PNG\r\n"));
}

TEST(FeedbackPayload, ReadsObjectsAndArraysAndRefusesWrongTypes) {
  // The array form goes by position, for the submission and for the image inside it, and a null
  // contact is allowed there.
  auto array = velmora::json::from_text<feedback::FeedbackSubmission>(R"(["c",null,[["n","image/gif","R0lG",3]]])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array.value().images.at(0).size_bytes, 3u);
  // Null images, an image that is not a record, a negative or fractional size and missing comments
  // are all refused while decoding, before validation.
  for (const char* text : {R"({"comments":"c","images":null})", R"({"comments":"c","images":[1]})",
                           R"({"comments":"c","images":[{"name":"n","mimeType":"m","dataBase64":"","sizeBytes":-1}]})",
                           R"({"comments":"c","images":[{"name":"n","mimeType":"m","dataBase64":"","sizeBytes":1.5}]})",
                           R"({"contact":"x"})"}) {
    EXPECT_FALSE(velmora::json::from_text<feedback::FeedbackSubmission>(text).has_value()) << text;
  }
}

TEST(ServiceAnswerReaders, WholeNumbersMessagesAndAddresses) {
  struct Number {
    const char* value;
    std::optional<std::int64_t> expected;
  };
  // A whole number may come as a JSON number or as text, and text may carry a sign. Both forms
  // stop at the 64-bit range. Fractions and exponents are refused even when their value is whole,
  // as in 0.0 and 1e3, and text must not hold spaces or other characters.
  const Number numbers[] = {
      {"0", 0}, {"-7", -7}, {R"("0")", 0}, {R"("+12")", 12}, {R"("-9223372036854775808")", INT64_MIN},
      {R"("9223372036854775808")", std::nullopt}, {"9223372036854775808", std::nullopt}, {"0.0", std::nullopt},
      {"1e3", std::nullopt}, {R"(" 1")", std::nullopt}, {R"("1a")", std::nullopt}, {R"("")", std::nullopt},
      {R"("-")", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt}, {"[0]", std::nullopt},
  };
  for (const auto& n : numbers) {
    const json value = json::parse(n.value);
    EXPECT_EQ(feedback::json_whole_number(&value), n.expected) << n.value;
  }
  // A null pointer is allowed and gives no number, so a caller can hand on a field that was not
  // there.
  EXPECT_EQ(feedback::json_whole_number(nullptr), std::nullopt);

  struct Message {
    const char* answer;
    const char* expected;
  };
  // A usable `msg` keeps its spaces. When `msg` is present but blank or not text, the default is
  // used and `message` is not tried; `message` counts only when `msg` is absent.
  const Message messages[] = {
      {R"({"msg":"  busy  "})", "  busy  "}, {R"({"message":"later"})", "later"},
      {R"({"msg":5,"message":"later"})", "default"}, {R"({"msg":" \u3000","message":"later"})", "default"},
      {R"({"code":500})", "default"}, {R"(["msg"])", "default"},
  };
  for (const auto& m : messages) EXPECT_EQ(feedback::service_message_or(json::parse(m.answer), "default"), m.expected) << m.answer;

  struct Address {
    const char* answer;
    std::optional<std::string> expected;
  };
  const Address addresses[] = {
      {R"({"url":"ftp://x","data":{"downloadUrl":"  https://d/1 \n"}})", "https://d/1"},
      {R"({"data":[{"name":"x"},{"files":["http://f/2"]},{"url":"http://f/3"}]})", "http://f/2"},
      {R"({"link":"https://hidden","data":{"href":"https://hidden"}})", std::nullopt},
      {R"({"result":{"urls":[null, 1, "https://r/4"]}})", "https://r/4"},
      {R"("http")", "http"}, {R"("htt")", std::nullopt}, {R"({"url":"HTTP://x"})", std::nullopt},
      {R"({"secureUrl":"https://s","url":"https://u"})", "https://u"},
  };
  for (const auto& a : addresses) EXPECT_EQ(feedback::parse_log_upload_response(json::parse(a.answer)), a.expected) << a.answer;
}

// Holds a complete setting in which a submission succeeds, so a test needs to change only the part
// it wants to fail.
class FeedbackSubmit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t.app().paths().app_log);
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    // The upload test looks for this line in the log part.
    std::ofstream(t.app().paths().app_log / "velmora.log") << "INFO started userId=u-9\n";
    // The feedback address comes from the profile's file beside the resources.
    std::filesystem::create_directories(t.app().paths().resource);
    // The two slashes at the end must be stripped, as the server expects the path /feedback/add.
    std::ofstream(profile_file()) << "NIMBRA_FEEDBACK_BASE_URL=" << t.server.base_url() << "//\n";
    // A bare address is a valid upload answer, and the white space around it must go.
    upload_answers(200, "  https://logs.example/a.log \n");
    feedback_answers(200, R"({"code":0})");
  }

  // Answers as text/plain even when the body is JSON, so the client has to judge the body itself
  // and not its content type.
  void upload_answers(int status, std::string body) {
    t.server.post("/client/upload", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "text/plain");
    });
  }
  void feedback_answers(int status, std::string body) {
    t.server.post("/feedback/add", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  // One submission reaches two paths on the same server; this picks those for one path, in the
  // order they arrived.
  std::vector<test_support::RecordedRequest> requests_to(const std::string& path) {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& request : t.server.requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  // Calls the function directly; the first test below goes through the `submit_feedback` command
  // instead.
  Result<std::string> submit(const feedback::FeedbackSubmission& payload) {
    return feedback::submit_feedback(t.app(), t.app_state(), payload);
  }

  TelemetryApp t;
  ScopedVariable environment{"NIMBRA_APP_ENV", std::nullopt};
  // Writing this file again replaces its contents, which is how a test changes the address after
  // SetUp.
  std::filesystem::path profile_file() { return t.app().paths().resource / ".env.production"; }
};

TEST_F(FeedbackSubmit, UploadsTheSignedLogThenPostsTheFeedbackWithItsAddress) {
  t.sign_in("u-9");
  auto record = t.call("submit_feedback",
                       R"({"payload":{"comments":" 无法粘贴 ","contact":" me@x ","images":[{"name":"p.png","mimeType":"image/png","dataBase64":"iVBORw==","sizeBytes":4}]}})");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(record->json, R"({"analysisUrl":"https://logs.example/a.log","logAttached":true})");

  const auto uploads = requests_to("/client/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& files = uploads[0].files;
  // Nine text fields and the log file.
  EXPECT_EQ(files.size(), 10u);
  // Checks for exactly one part of that name, so a field sent twice fails as well.
  auto part = [&files](const std::string& name) {
    EXPECT_EQ(files.count(name), 1u) << name;
    return files.find(name)->second;
  };
  for (const char* name : {"useHttps", "product", "client", "t", "salt", "sign", "platform", "logId", "appVersion"}) {
    EXPECT_TRUE(part(name).filename.empty()) << name;
    EXPECT_TRUE(part(name).content_type.empty()) << name;
  }
  EXPECT_EQ(part("useHttps").content, "true");
  EXPECT_EQ(part("product").content, "tovarine");
  EXPECT_EQ(part("client").content, "pc");
  EXPECT_EQ(part("platform").content, "PC");
  EXPECT_EQ(part("appVersion").content, "1.1.0");
  // The time comes from the client's clock, so it is read from the request and used to work out
  // the expected signature.
  const std::string t_text = part("t").content;
  // The salt is the digest of product, client and time. The signature covers the same three, then
  // the signing key, then the salt, so the order of joining matters.
  const std::string salt = md5_lower("tovarinepc" + t_text);
  EXPECT_EQ(part("salt").content, salt);
  EXPECT_EQ(part("sign").content, md5_lower("tovarinepc" + t_text + "0123456789abcdefABCDEF0123456789" + salt));
  const std::string log_id = part("logId").content;
  // 13 digits, a dash and 32 hex characters. The leading number may equal `t` but not exceed it,
  // so the id must not be made from a later time than the signed one.
  ASSERT_EQ(log_id.size(), 13u + 1u + 32u) << log_id;
  EXPECT_LE(std::stoll(log_id.substr(0, 13)), std::stoll(t_text));
  EXPECT_EQ(log_id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  const auto file = part("file");
  EXPECT_EQ(file.filename, "feedback_diagnostic_" + log_id + ".log");
  EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");
  // Searches for the line instead of comparing the whole text, since only its presence matters
  // here.
  EXPECT_NE(file.content.find("INFO started userId=u-9"), std::string::npos);

  const auto posts = requests_to("/feedback/add");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
  // The order counts, because the encoded body is compared as one string. The comment is trimmed,
  // then placed between the fixed prefix and the log's address.
  const std::vector<std::pair<std::string, std::string>> form = {
      {"product", "velmora"},
      {"client", "pc"},
      {"appVersion", "1.1.0"},
      {"comments", "[OrvaneVelmora] 无法粘贴 https://logs.example/a.log"},
      {"pictureDataUrls", R"(["data:image/png;base64,iVBORw=="])"},
      {"contact", "me@x"},
      {"label", "联系我们"},
      {"userid", "u-9"},
  };
  EXPECT_EQ(posts[0].body, url::serialize_form_pairs(form));
}

TEST_F(FeedbackSubmit, TwoUploadsCarryDifferentLogIdsAndASignedOutUserSendsNone) {
  ASSERT_TRUE(submit({"one", std::nullopt, {}}).has_value());
  ASSERT_TRUE(submit({"two", std::nullopt, {image("GIF89a", "image/gif"), image("\x89PNG")}}).has_value());
  const auto uploads = requests_to("/client/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].files.find("logId")->second.content, uploads[1].files.find("logId")->second.content);
  // Positions follow the form in the test above: 4 is the pictures, 5 the contact and 7 the user.
  // Absent values are sent empty, and no pictures as "[]", rather than being left out.
  const auto fields = url::parse_form_query(requests_to("/feedback/add")[0].body);
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"pictureDataUrls", "[]"}));
  EXPECT_EQ(fields[5], (std::pair<std::string, std::string>{"contact", ""}));
  EXPECT_EQ(fields[7], (std::pair<std::string, std::string>{"userid", ""}));
  // Two images: one JSON array of their data URLs, in order.
  const auto second = url::parse_form_query(requests_to("/feedback/add")[1].body);
  // Compared as parsed JSON, so the order of the pictures counts but not the spacing.
  EXPECT_EQ(json::parse(second[4].second), json::array({"data:image/gif;base64," + base64::encode("GIF89a"),
                                                        "data:image/png;base64," + base64::encode("\x89PNG")}));
}

TEST_F(FeedbackSubmit, AFailedUploadSendsNoFeedback) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {413, "https://x", "客户端日志上传失败（HTTP 413）。"},
      {200, "HTTP://X", "客户端日志上传响应无效。"},
      {200, R"({"code":500})", "客户端日志上传失败。"},
      {200, R"({"code":"500","msg":" full "})", " full "},
      {200, R"({"code":0,"link":"https://x"})", "客户端日志上传响应中缺少下载地址。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    upload_answers(c.status, c.body);
    auto submitted = submit({"ok", std::nullopt, {}});
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error().message, c.error);
  }
  EXPECT_TRUE(requests_to("/feedback/add").empty());
  // A build without the signing secret says so in the form's language and
  // sends nothing.
  const std::size_t sent = t.server.request_count();
  auto unsigned_upload = feedback::upload_client_log(t.app_state().general_http(), "log", "1.1.0",
                                                     {t.server.base_url() + "/client/upload", ""});
  ASSERT_FALSE(unsigned_upload.has_value());
  EXPECT_EQ(unsigned_upload.error().message, "客户端日志上传失败：此版本未配置日志上传签名密钥。");
  // Compared with the earlier count because the failed uploads above are still on record.
  EXPECT_EQ(t.server.request_count(), sent);
  // Codes 1000 and "1000", and an answer without one, go on to the address.
  for (const char* body : {R"({"code":1000,"data":{"url":"https://y"}})", R"({"code":"1000","url":"https://y"})",
                           R"({"code":0.0,"url":"https://y"})"}) {
    // The code 0.0 is not a whole number, so it is treated as no code at all and the address is
    // used.
    upload_answers(200, body);
    auto submitted = submit({"ok", std::nullopt, {}});
    ASSERT_TRUE(submitted.has_value()) << body << ": " << submitted.error().message;
    EXPECT_EQ(submitted.value(), R"({"analysisUrl":"https://y","logAttached":true})");
  }
}

TEST_F(FeedbackSubmit, TheFeedbackServicesAnswerDecidesTheOutcome) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // none: accepted
  };
  // Acceptance needs a code that reads as the whole number zero, so "0" passes while 0.0 and a
  // missing code are refused. This is stricter than the upload answer, where a missing code is let
  // through. With 502 the HTTP failure wins over the accepting code.
  const Case cases[] = {
      {200, R"({"code":"0"})", nullptr},
      {200, R"({"code":0.0})", "反馈服务未接受本次提交。"},
      {200, R"({})", "反馈服务未接受本次提交。"},
      {200, R"({"code":1,"message":"稍后再试"})", "稍后再试"},
      {502, R"({"code":0})", "反馈提交失败（HTTP 502）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    feedback_answers(c.status, c.body);
    auto submitted = submit({"ok", std::nullopt, {}});
    if (c.error == nullptr) {
      EXPECT_TRUE(submitted.has_value()) << submitted.error().message;
    } else {
      ASSERT_FALSE(submitted.has_value());
      EXPECT_EQ(submitted.error().message, c.error);
    }
  }
  // The body is read before the status is judged: a 500 with HTML reports an unreadable answer,
  // while the 502 above, with valid JSON, reports its status.
  feedback_answers(500, "<html>down</html>");
  auto unreadable = submit({"ok", std::nullopt, {}});
  ASSERT_FALSE(unreadable.has_value());
  // Only the start is compared, as the rest holds the parser's own words.
  EXPECT_EQ(unreadable.error().message.rfind("无法读取反馈服务响应：", 0), 0u) << unreadable.error().message;
}

TEST_F(FeedbackSubmit, NothingIsSentWithoutAUsableAddressOrLog) {
  std::ofstream(profile_file()) << "NIMBRA_FEEDBACK_BASE_URL=https://feedback-test.velmora.example\n";
  EXPECT_EQ(submit({"ok", std::nullopt, {}}).error().message, "生产环境不能使用测试反馈服务。");
  // Puts a usable address back, so that the next two refusals come from the blank comment and the
  // missing log.
  std::ofstream(profile_file()) << "NIMBRA_FEEDBACK_BASE_URL=" << t.server.base_url() << "\n";
  EXPECT_EQ(submit({" ", std::nullopt, {}}).error().message, "请填写问题描述。");
  // The log is required: without it a valid comment is refused too, not sent without an
  // attachment.
  std::filesystem::remove(t.app().paths().app_log / "velmora.log");
  EXPECT_EQ(submit({"ok", std::nullopt, {}}).error().message, "未找到可随反馈上传的客户端日志。");
  // Covers all the attempts above, so each refusal came before the first request.
  EXPECT_EQ(t.server.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::telemetry_test
