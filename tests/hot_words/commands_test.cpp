#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/url.h"
#include "hot_words/hot_word_commands.h"
#include "personalization/correction_upload.h"
#include "tests/hot_words/dictionary_stand_in.h"

namespace velmora::hot_words {
namespace {

using testing::DictionaryStandIn;
using testing::error_or_none;
using testing::signed_in_login;
using testing::test_params;

// The key order differs on purpose from the expected results below, which start with addSource. A
// command that passed the service's text straight through would fail the comparison.
const std::string item_json = R"({"hotWordId":"h1","word":"w","source":"USER","editable":true,"addSource":"MANUAL"})";
// Built from item_json, which must stay above it: globals in one file are initialised in the order
// they are written.
const std::string item_answer = R"({"code":0,"msg":"","data":)" + item_json + "}";
const std::string list_answer = R"({"code":0,"data":[)" + item_json + "]}";
const std::string ack_answer = R"({"code":0})";

// Gives the query string that the signer produces for the test parameters. The address is a
// throwaway, as only the part after the question mark is kept. Comparing it with a sent query
// works only while the same parameters give the same text each time.
std::string signed_query() {
  const std::string url = realtime::write_signed_params_query(test_params(), "http://x/p");
  return url.substr(url.find('?') + 1);
}

class DictionaryCommands : public ::testing::Test {
 protected:
  DictionaryStandIn service;
  // Taken from service, so it has to be declared after it; members are initialised in declaration
  // order.
  DictionaryHost host = service.host();

  // Fails the test unless exactly one request was recorded since the last clear. With none it
  // returns an empty request, so the checks that follow fail normally instead of reading the front
  // of an empty list.
  test_support::RecordedRequest only_request() {
    auto requests = service.server->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? test_support::RecordedRequest{} : requests.front();
  }
  std::string query_of(const test_support::RecordedRequest& request) {
    const auto at = request.target.find('?');
    return at == std::string::npos ? "" : request.target.substr(at + 1);
  }
};

TEST_F(DictionaryCommands, ListSendsTheSignedQueryThenPageLimitAndTheTrimmedKeyword) {
  service.answer("GET", "/api/v1/hot-words", 200, list_answer);
  struct Case {
    std::uint64_t limit;
    std::optional<std::string> keyword;
    std::string tail;
  };
  // The limit is held between 1 and 100, so 0 becomes 1 and 250 becomes 100. A blank keyword is
  // left out of the query entirely. Otherwise only the outer spaces are trimmed; the one between
  // the two characters stays and is form-encoded.
  const std::vector<Case> cases = {
      {0, std::nullopt, "&page=0&limit=1"},
      {37, std::string("  "), "&page=0&limit=37"},
      {100, std::string(""), "&page=0&limit=100"},
      {250, std::string(" 热 词 "), "&page=0&limit=100&keyword=" + url::form_urlencode("热 词")},
  };
  for (const auto& c : cases) {
    service.server->clear_requests();
    auto listed = list_hot_words(host, test_params(), 0, c.limit, c.keyword);
    ASSERT_EQ(error_of(listed), nullptr) << error_or_none(error_of(listed)).message;
    EXPECT_EQ(std::get<std::string>(listed), "[" + std::string(R"({"addSource":"MANUAL","hotWordId":"h1","word":"w","source":"USER","editable":true})") + "]");
    const auto sent = only_request();
    // Compared as a whole string, so the page parameters must come after the signed ones and
    // nothing else may be added.
    EXPECT_EQ(query_of(sent), signed_query() + c.tail);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("X-Nimbra-User"), "tester");
    EXPECT_FALSE(sent.headers.contains("Cookie"));  // plain http: never the login cookies
  }
  // On plain http the cookie session is not even read, let alone written.
  EXPECT_TRUE(service.session.reads.empty());
  EXPECT_TRUE(service.session.writes.empty());
}

TEST_F(DictionaryCommands, EachCommandSendsItsMethodPathAndExactBody) {
  service.answer("POST", "/api/v1/hot-words", 200, item_answer);
  service.answer("POST", "/api/v1/multi-hot-words", 200, list_answer);
  service.answer("POST", "/api/v1/hot-words/Ab_9-z/update", 200, item_answer);
  // The service answers true here, but the command's own result is null.
  service.answer("POST", "/api/v1/hot-words/Ab_9-z/delete", 200, R"({"code":0,"data":true})");
  service.answer("POST", "/api/v1/hot-words/batch-delete", 200, R"({"code":0,"data":{"deleted":true,"deletedCount":2,"hotWordIds":["a","b"]}})");
  service.answer("POST", "/api/v1/personalization/corrections/c-1/suggestion-action", 200, ack_answer);
  // Answers 201 where the others use 200, so success is not tied to one status code.
  service.answer("POST", "/api/v1/personalization/generations/g_1/correction", 201, ack_answer);
  // The extra "other" field must be dropped; only the polish part is returned.
  service.answer("GET", "/api/v1/config", 200, R"({"code":0,"data":{"polish":{"smartPolishEnabled":true,"removeTrailingPeriod":false},"other":1}})");
  service.answer("POST", "/api/v1/config", 200, R"({"code":0,"data":{"polish":{"removeTrailingPeriod":true,"smartPolishEnabled":true}}})");
  const auto login = service.login;

  struct Case {
    const char* name;
    // Held as a function so the request goes out only after the loop has cleared the earlier ones.
    std::function<Outcome<std::string>()> run;
    std::string method;
    std::string path;
    std::string body;
    std::string result;
  };
  const std::string item_result = R"({"addSource":"MANUAL","hotWordId":"h1","word":"w","source":"USER","editable":true})";
  // Some rows carry rules that are easy to lose. An empty word is still sent, and spaces inside
  // words are kept, but the suggestion action is trimmed, so " ACCEPTED " goes out as "ACCEPTED".
  // The polish update sends only the switch that was given, while its result lists both switches
  // in a fixed order, whatever order the service used.
  const std::vector<Case> cases = {
      {"create", [&] { return create_hot_word(host, test_params(), ""); }, "POST", "/api/v1/hot-words",
       R"({"word":"","addSource":"MANUAL"})", item_result},
      {"create batch", [&] { return create_hot_words(host, test_params(), {{" 词 ", "AUTO"}, {"b\"", "MANUAL"}}); }, "POST",
       "/api/v1/multi-hot-words", R"([{"word":" 词 ","addSource":"AUTO"},{"word":"b\"","addSource":"MANUAL"}])", "[" + item_result + "]"},
      {"update", [&] { return update_hot_word(host, test_params(), "Ab_9-z", "新"); }, "POST",
       "/api/v1/hot-words/Ab_9-z/update", R"({"word":"新"})", item_result},
      {"delete", [&] { return delete_hot_word(host, test_params(), "Ab_9-z"); }, "POST",
       "/api/v1/hot-words/Ab_9-z/delete", "", "null"},
      {"batch delete", [&] { return batch_delete_hot_words(host, test_params(), {"a", "b"}); }, "POST",
       "/api/v1/hot-words/batch-delete", R"({"hotWordIds":["a","b"]})", R"({"deleted":true,"deletedCount":2,"hotWordIds":["a","b"]})"},
      {"suggestion", [&] { return submit_suggestion_action(host, test_params(), "c-1", " ACCEPTED ", {" a ", "b"}); }, "POST",
       "/api/v1/personalization/corrections/c-1/suggestion-action", R"({"action":"ACCEPTED","words":[" a ","b"]})", "null"},
      {"correction", [&] { return personalization::submit_generation_correction(host, test_params(), {"g_1", "TRANSLATE", "原\n", "改", 42}); },
       "POST", "/api/v1/personalization/generations/g_1/correction",
       R"({"editFinishedAt":42,"editedText":"改","operationType":"TRANSLATE","originalText":"原\n"})", "null"},
      {"polish get", [&] { return get_account_polish_config(host, test_params(), login); }, "GET", "/api/v1/config", "",
       R"({"polish":{"smartPolishEnabled":true,"removeTrailingPeriod":false}})"},
      {"polish update", [&] { return update_account_polish_config(host, test_params(), login, json::RawJson{R"({"smartPolishEnabled":true})"}); },
       "POST", "/api/v1/config", R"({"polish":{"smartPolishEnabled":true}})",
       R"({"polish":{"smartPolishEnabled":true,"removeTrailingPeriod":true}})"},
  };
  for (const auto& c : cases) {
    service.server->clear_requests();
    auto outcome = c.run();
    ASSERT_EQ(error_of(outcome), nullptr) << c.name << ": " << error_or_none(error_of(outcome)).message;
    EXPECT_EQ(std::get<std::string>(outcome), c.result) << c.name;
    const auto sent = only_request();
    EXPECT_EQ(sent.method, c.method) << c.name;
    EXPECT_EQ(sent.path, c.path) << c.name;
    // Unlike the list command, these add nothing after the signed query.
    EXPECT_EQ(query_of(sent), signed_query()) << c.name;
    EXPECT_EQ(sent.body, c.body) << c.name;
    // The list read and the single delete send no body, so no content type is asked of them; here
    // that means the polish read and the delete.
    if (!c.body.empty()) {
      EXPECT_EQ(sent.header("Content-Type"), "application/json") << c.name;
    }
  }
}

TEST_F(DictionaryCommands, BadInputIsRefusedBeforeAnyRequest) {
  std::vector<std::string> hundred_one;
  // One more than the 100 ids that a batch delete accepts.
  for (int i = 0; i < 101; ++i) hundred_one.push_back("i" + std::to_string(i));
  const std::vector<std::string> twenty_one(21, "w");
  // One byte over the limit of 1 MB, which is counted as 1024 * 1024.
  const std::vector<std::uint8_t> too_big(1024 * 1024 + 1, 'a');
  struct Case {
    const char* name;
    std::function<Outcome<std::string>()> run;
    std::string code;
    std::string message;
  };
  // The null patch and the empty object give different messages, so the two cases are told apart.
  // The bad UTF-8 file starts with a valid byte order mark, and only the 0xFF after it is wrong.
  // The last row has a sign-in time different from the current one, which makes it another sign-in
  // and not a stale copy of the same one.
  const std::vector<Case> cases = {
      {"update id with slash", [&] { return update_hot_word(host, test_params(), "a/b", "w"); }, "HOT_WORD_CONFIG_INVALID", "词条标识无效，请刷新词典后重试。"},
      {"delete id with dot", [&] { return delete_hot_word(host, test_params(), "a.b"); }, "HOT_WORD_CONFIG_INVALID", "词条标识无效，请刷新词典后重试。"},
      {"no ids", [&] { return batch_delete_hot_words(host, test_params(), {}); }, "HOT_WORD_BATCH_DELETE_INVALID", "每次请选择 1 到 100 个热词。"},
      {"101 ids", [&] { return batch_delete_hot_words(host, test_params(), hundred_one); }, "HOT_WORD_BATCH_DELETE_INVALID", "每次请选择 1 到 100 个热词。"},
      {"no items", [&] { return create_hot_words(host, test_params(), {}); }, "HOT_WORD_IMPORT_FILE_INVALID", "一次请添加 1～100 个词条。"},
      {"file too big", [&] { return import_hot_words(host, test_params(), "w.txt", too_big); }, "HOT_WORD_IMPORT_FILE_INVALID", "词典文件不能超过 1 MB。"},
      {"file not UTF-8", [&] { return import_hot_words(host, test_params(), "w.txt", {0xEF, 0xBB, 0xBF, 0xFF}); }, "HOT_WORD_IMPORT_FILE_INVALID", "词典文件必须使用 UTF-8 编码。"},
      {"empty patch", [&] { return update_account_polish_config(host, test_params(), service.login, json::RawJson{"{}"}); }, "INVALID_REQUEST", "润色配置字段或类型非法。"},
      {"null patch", [&] { return update_account_polish_config(host, test_params(), service.login, json::RawJson{"null"}); }, "INVALID_REQUEST", "润色配置必须包含开关。"},
      {"text patch value", [&] { return update_account_polish_config(host, test_params(), service.login, json::RawJson{R"({"smartPolishEnabled":"true"})"}); }, "INVALID_REQUEST", "润色配置字段或类型非法。"},
      {"21 accepted words", [&] { return submit_suggestion_action(host, test_params(), "c", "ACCEPTED", twenty_one); }, "HOT_WORD_CONFIG_INVALID", "热词推荐处理结果无效。"},
      {"rejected with words", [&] { return submit_suggestion_action(host, test_params(), "c", "REJECTED", {"w"}); }, "HOT_WORD_CONFIG_INVALID", "热词推荐处理结果无效。"},
      {"lower-case action", [&] { return submit_suggestion_action(host, test_params(), "c", "accepted", {"w"}); }, "HOT_WORD_CONFIG_INVALID", "热词推荐处理结果无效。"},
      {"correction id with dot", [&] { return personalization::submit_generation_correction(host, test_params(), {"g.1", "POLISH", "", "", 0}); }, "HOT_WORD_CONFIG_INVALID", "词条标识无效，请刷新词典后重试。"},
      {"earlier sign-in", [&] { return get_account_polish_config(host, test_params(), signed_in_login("alice", "2025-01-01T00:00:00Z")); }, "PERSONALIZATION_ACCOUNT_CHANGED", "请求所属账号已切换，将在原账号恢复后重试。"},
  };
  for (const auto& c : cases) {
    auto outcome = c.run();
    const auto& error = error_or_none(error_of(outcome));
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
  // Counted once for the whole table: a single case that reached the server would show up here.
  EXPECT_EQ(service.server->request_count(), 0u);

  // Signed out, the account is checked first, except for the batch add and
  // the polish patch, whose checks come before it.
  service.set_login(records::LoginState{});
  // The id is invalid as well, so the code shows which of the two checks ran first.
  EXPECT_EQ(error_or_none(error_of(update_hot_word(host, test_params(), "a/b", "w"))).code, "PERSONALIZATION_ACCOUNT_UNAVAILABLE");
  EXPECT_EQ(error_or_none(error_of(import_hot_words(host, test_params(), "w.csv", {}))).code, "PERSONALIZATION_ACCOUNT_UNAVAILABLE");
  // The list is empty as well, and here that error wins over the missing account.
  EXPECT_EQ(error_or_none(error_of(create_hot_words(host, test_params(), {}))).code, "HOT_WORD_IMPORT_FILE_INVALID");
  EXPECT_EQ(error_or_none(error_of(update_account_polish_config(host, test_params(), service.login, json::RawJson{"[]"}))).code, "INVALID_REQUEST");
  // A sign-in time of only spaces counts as no usable account, even though there is a user name.
  // The error is marked as retryable, since the login state may still be syncing.
  auto signed_in_without_time = signed_in_login("alice", "   ");
  service.set_login(signed_in_without_time);
  const auto& unavailable = error_or_none(error_of(create_hot_word(host, test_params(), "w")));
  EXPECT_EQ(unavailable, (HotWordCommandError{0, "PERSONALIZATION_ACCOUNT_UNAVAILABLE", "当前账号标识不可用，请等待登录状态同步后重试。", true, ""}));
  EXPECT_EQ(service.server->request_count(), 0u);
}

TEST_F(DictionaryCommands, ImportUploadsTheFileAsItsLastPathComponentWithoutBreakingThePartHeader) {
  service.answer("POST", "/api/v1/hot-words/import", 200, R"({"code":0,"data":{"totalLines":2,"createdCount":2,"duplicateCount":0,"failedCount":0}})");
  // Starts with a byte order mark, which must reach the server untouched; the content is compared
  // byte for byte below.
  const std::vector<std::uint8_t> content = {0xEF, 0xBB, 0xBF, 'a', '\n', 'b'};
  auto imported = import_hot_words(host, test_params(), "C:\\Users\\me\\热词.txt", content);
  ASSERT_EQ(error_of(imported), nullptr) << error_or_none(error_of(imported)).message;
  // The service sent no failures list, so the command fills in an empty one.
  EXPECT_EQ(std::get<std::string>(imported), R"({"totalLines":2,"createdCount":2,"duplicateCount":0,"failedCount":0,"failures":[]})");
  auto sent = only_request();
  ASSERT_TRUE(sent.files.contains("file"));
  const auto& file = sent.files.find("file")->second;
  // Only the part after the last backslash is sent, so the user's folder names do not leave the
  // machine.
  EXPECT_EQ(file.filename, "热词.txt");
  EXPECT_EQ(file.content_type, "text/plain");
  EXPECT_EQ(file.content, std::string(content.begin(), content.end()));
  ASSERT_TRUE(sent.files.contains("addSource"));
  EXPECT_EQ(sent.files.find("addSource")->second.content, "MANUAL");
  EXPECT_EQ(sent.files.size(), 2u);

  // A name that tries to close the quote and add a header or a part.
  service.server->clear_requests();
  // The name still ends in .txt, so it gets past the name check. Written raw, its quote would
  // close the filename early and its line breaks would start new headers or a new part. The server
  // must still see two parts, the original content type and the one-byte content.
  auto hostile = import_hot_words(host, test_params(), "dir/a\".txt\r\nContent-Type: evil\r\n\r\nx\r\n--b.txt", {'w'});
  ASSERT_EQ(error_of(hostile), nullptr) << error_or_none(error_of(hostile)).message;
  sent = only_request();
  EXPECT_EQ(sent.files.size(), 2u);
  EXPECT_EQ(sent.files.find("file")->second.content_type, "text/plain");
  EXPECT_EQ(sent.files.find("file")->second.content, "w");
  // Calls the form builder directly with a known boundary, because the escaping can be checked
  // only in the raw body. The quote becomes %22 and the line break %0D%0A.
  const auto form = import_form("a\"b\r\nc.txt", "w", "BOUNDARY");
  EXPECT_NE(form.body.find("filename=\"a%22b%0D%0Ac.txt\"\r\n"), std::string::npos) << form.body;

  // A blank last component falls back to the default name... which must still end in .txt to pass.
  service.server->clear_requests();
  ASSERT_EQ(error_of(import_hot_words(host, test_params(), "dir/ .txt", {'w'})), nullptr);
  // " .txt" is not blank, so it is kept as it is, including the leading space.
  EXPECT_EQ(only_request().files.find("file")->second.filename, " .txt");
}

TEST_F(DictionaryCommands, FailedAnswersAreMappedAndAuthFailuresRemapped) {
  // The body claims success with code 0, but the HTTP status 401 decides. The trace id is picked
  // out of data and kept in the error.
  service.answer("POST", "/api/v1/hot-words", 401, R"({"code":0,"msg":"","data":{"traceId":"t-1"}})");
  auto refused = create_hot_word(host, test_params(), "w");
  EXPECT_EQ(error_or_none(error_of(refused)),
            (HotWordCommandError{401, "AUTH_ACCOUNT_RETRY_REQUIRED", "请求所属账号的登录状态暂不可用，将在该账号恢复后重试。", true, "t-1"}));
  // The reverse case: HTTP reports success and the code in the body carries the 401, which becomes
  // the status of the error.
  service.answer("POST", "/api/v1/hot-words", 200, R"({"code":401})");
  EXPECT_EQ(error_or_none(error_of(create_hot_word(host, test_params(), "w"))).status, 401);
  // A delete needs data in the answer, even though its value is not returned. The suggestion
  // action accepts the same bare acknowledgement.
  service.answer("POST", "/api/v1/hot-words/h/delete", 200, R"({"code":0})");
  EXPECT_EQ(error_or_none(error_of(delete_hot_word(host, test_params(), "h"))).message, "词典服务响应缺少 data。");
  // Code 0 in the body does not hide a failing HTTP status, and the status becomes part of the
  // error code.
  service.answer("POST", "/api/v1/personalization/corrections/c/suggestion-action", 404, R"({"code":0})");
  EXPECT_EQ(error_or_none(error_of(submit_suggestion_action(host, test_params(), "c", "REJECTED", {}))).code, "HOT_WORD_HTTP_404");
  // An empty body cannot be parsed as an answer. That is not retryable, unlike the lost connection
  // below.
  service.answer("POST", "/api/v1/personalization/corrections/c/suggestion-action", 200, "");
  const auto& unreadable = error_or_none(error_of(submit_suggestion_action(host, test_params(), "c", "REJECTED", {})));
  EXPECT_EQ(unreadable.code, "HOT_WORD_RESPONSE_INVALID");
  EXPECT_TRUE(unreadable.message.starts_with("个性化服务返回了无法识别的数据：")) << unreadable.message;
  EXPECT_FALSE(unreadable.retryable);

  // Has to come last in this test, as the commands above need a running server.
  service.server->stop();
  const auto& transport = error_or_none(error_of(create_hot_word(host, test_params(), "w")));
  EXPECT_EQ(transport.code, "HOT_WORD_TRANSPORT_ERROR");
  EXPECT_TRUE(transport.message.starts_with("无法连接个性化服务：")) << transport.message;
  EXPECT_TRUE(transport.retryable);
}

TEST_F(DictionaryCommands, AnAccountOrSessionChangeDuringTheRequestFailsIt) {
  // The handler switches the account while the command is waiting, after the request was sent and
  // before the answer is read. The answer itself is a success, so only a second look at the
  // account can make the command fail.
  service.server->post("/api/v1/hot-words", [this](const httplib::Request&, httplib::Response& response) {
    service.set_login(signed_in_login("bob"));
    response.set_content(item_answer, "application/json");
  });
  EXPECT_EQ(error_or_none(error_of(create_hot_word(host, test_params(), "w"))).code, "PERSONALIZATION_ACCOUNT_CHANGED");

  // Puts alice back first, so that in the next case the session is the only thing that changes.
  service.set_login(signed_in_login("alice"));
  service.server->post("/api/v1/hot-words", [this](const httplib::Request&, httplib::Response& response) {
    // The account stays the same and only the cookie session moves on, which gives a different
    // error code from an account change.
    service.session.bump();
    response.set_content(item_answer, "application/json");
  });
  EXPECT_EQ(error_or_none(error_of(create_hot_word(host, test_params(), "w"))),
            (HotWordCommandError{0, "PERSONALIZATION_ACCOUNT_COOKIE_UNAVAILABLE", "[session_changed] 登录会话已切换，请重试。", true, ""}));
  // A login whose time differs only by white space is the same sign-in.
  service.set_login(signed_in_login("alice", " 2026-01-01T00:00:00Z "));
  // Also replaces the handler that moved the session on, so nothing changes during this request.
  service.answer("POST", "/api/v1/hot-words", 200, item_answer);
  EXPECT_EQ(error_of(create_hot_word(host, test_params(), "w")), nullptr);
}

class TrustedDictionary : public ::testing::Test {
 protected:
  DictionaryStandIn service{std::string(env::deployment::test_service_host)};
  DictionaryHost host = service.host();
};

TEST_F(TrustedDictionary, LoginCookiesGoOnlyToTrustedHostsAndComeBackOnlyFromThem) {
  // Without a working test certificate authority the checks below would fail for an unrelated
  // reason, so stop here.
  ASSERT_TRUE(service.ca->ok());
  service.answer("POST", "/api/v1/hot-words", 200, item_answer);
  auto created = create_hot_word(host, test_params(), "w");
  ASSERT_EQ(error_of(created), nullptr) << error_or_none(error_of(created)).message;
  ASSERT_EQ(service.server->request_count(), 1u);
  EXPECT_EQ(service.server->requests().front().header("Cookie"), "sid=1; uid=2");
  // The one successful call wrote cookies back once; the redirect check compares against this
  // count.
  ASSERT_EQ(service.session.writes.size(), 1u);

  // Redirected to another host: the answer is still read, but no Cookie
  // goes there and nothing it sets is written back.
  test_support::LocalHttpServer elsewhere;
  // Registered for POST because a 307 redirect keeps the method and the body. With a 302 many
  // clients would switch to GET and miss this handler.
  elsewhere.post("/landing", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "stolen=1");
    response.set_content(item_answer, "application/json");
  });
  service.server->post("/api/v1/hot-words", [&elsewhere](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", elsewhere.base_url() + "/landing");
  });
  auto redirected = create_hot_word(host, test_params(), "w");
  ASSERT_EQ(error_of(redirected), nullptr) << error_or_none(error_of(redirected)).message;
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_FALSE(elsewhere.requests().front().headers.contains("Cookie"));
  // Still the single write from the first call, so the other host's Set-Cookie was ignored.
  EXPECT_EQ(service.session.writes.size(), 1u);

  // A failing write-back fails the command although the service took the word.
  service.answer("POST", "/api/v1/hot-words", 200, item_answer);
  // A write that takes as long as the deadline counts as timed out. The error is retryable, but
  // the word has already been accepted by then, so a retry sends it a second time.
  service.session.write_delay = service.session.deadline;
  EXPECT_EQ(error_or_none(error_of(create_hot_word(host, test_params(), "w"))),
            (HotWordCommandError{0, "PERSONALIZATION_ACCOUNT_COOKIE_UNAVAILABLE", "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。", true, ""}));
}

// Checks which service addresses are accepted: https with an exact host name from the trusted set.
TEST(DictionaryEndpoint, ProductionTakesOnlyTheTrustedHostsOverHttps) {
  struct Case {
    std::string url;
    bool trusted;
  };
  const std::string prod(env::deployment::production_service_host);
  // Upper-case letters and an explicit port do not matter. The name must match in full: a check of
  // the ending alone would let through both the name with "evil" in front and the subdomain. Plain
  // http is refused even for a trusted host, and text that is not a URL is refused without an
  // error.
  const std::vector<Case> cases = {
      {"https://" + prod + "/api", true},
      {"https://API.VELMORA.EXAMPLE:8443/api", true},
      {"https://" + std::string(env::deployment::development_service_host) + "/", true},
      {"http://" + prod + "/api", false},
      {"https://evil" + prod + "/api", false},
      {"https://x." + prod + "/api", false},
      {"not a url", false},
  };
  // The URL is printed on a mismatch because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(dictionary_endpoint_url(c.url), c.trusted) << c.url;
}

}  // namespace
}  // namespace velmora::hot_words
