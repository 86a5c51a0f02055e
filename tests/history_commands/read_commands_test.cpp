// The history read commands through the command table, on real stores and
// history databases: the answer forms, the account checks before and after a
// query, the in-file store, and the argument errors.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "history_command_fixture.h"
#include "history_store/history_database.h"
#include "shell/reply.h"
#include "store/store_accounts.h"

namespace velmora::history_commands_test {
namespace {

using nlohmann::json;

// Written as raw JSON, quotes included, because it is compared with the unparsed reply.
const std::string kSessionChanged = "\"ACCOUNT_SESSION_CHANGED\"";

// Runs `during` once, on the query task's own thread, when the first history
// statement of a reader connection opened from now on starts: after the
// task's scope lookup and before its check, while it holds no lock. SQLite
// calls the auto extension for every connection opened later, so the store's
// own connection (opened before) is not watched.
class DuringQuery {
 public:
  // The callback is stored and the flag cleared before the hook is registered, so a connection
  // opened right afterwards cannot run an earlier test's callback or find the flag already set.
  explicit DuringQuery(std::function<void()> during) {
    {
      std::lock_guard lock(mutex());
      slot() = std::move(during);
    }
    fired_flag().store(false);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach));
  }
  // Cancelling stops the hook for future connections only; those already open keep their trace.
  // Emptying the slot makes a later statement on them run nothing.
  ~DuringQuery() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&attach));
    std::lock_guard lock(mutex());
    slot() = nullptr;
  }
  DuringQuery(const DuringQuery&) = delete;
  DuringQuery& operator=(const DuringQuery&) = delete;

  bool fired() const { return fired_flag().load(); }
  // Lets the stored callback run once more, so that one object can serve a series of calls.
  void rearm() { fired_flag().store(false); }

 private:
  // The state is static because SQLite calls plain functions and gets no context pointer here. All
  // instances therefore share one callback and one flag, so only one may be alive at a time.
  static std::mutex& mutex() {
    static std::mutex held;
    return held;
  }
  static std::function<void()>& slot() {
    static std::function<void()> held;
    return held;
  }
  static std::atomic<bool>& fired_flag() {
    static std::atomic<bool> held{false};
    return held;
  }
  // SQLite runs this while it opens a connection. Any result other than SQLITE_OK would make that
  // open fail.
  static int attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // Skips statements that do not read history, such as connection setup, which would otherwise
    // use up the single firing too early.
    if (sql == nullptr || std::string_view(sql).find("FROM history") == std::string_view::npos) return 0;
    // The exchange lets exactly one statement through, even if several start at once. The flag is
    // set before the callback runs, so history statements caused by the callback itself do not
    // start it again.
    if (fired_flag().exchange(true)) return 0;
    std::function<void()> during;
    {
      // The callback is copied under the mutex but called after its release. It usually takes the
      // application state lock, and this keeps the two locks from being held together.
      std::lock_guard lock(mutex());
      during = slot();
    }
    if (during) during();
    return 0;
  }
};

std::string quoted(const std::string& text) { return shell::json_quote(text); }

// Formats whole seconds either in UTC, as the records store their times, or in local time, as the
// statistics name their days. The longest result here, such as 2026-03-01T10:00:00Z, takes 20
// characters plus the terminator and fits the buffer.
std::string time_text(std::time_t seconds, const char* format, bool local) {
  std::tm parts{};
  if (local) {
    localtime_r(&seconds, &parts);
  } else {
    gmtime_r(&seconds, &parts);
  }
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &parts);
  return buffer;
}
std::string utc_text(std::time_t seconds) { return time_text(seconds, "%Y-%m-%dT%H:%M:%SZ", false); }
// The local calendar day, as the statistics key their days.
std::string local_day(std::time_t seconds) { return time_text(seconds, "%Y-%m-%d", true); }

// A command with its own arguments kept apart from the login, so that the same call can be sent
// with a current or a stale login.
struct QueryCall {
  std::string command;
  std::string args_before_login;  // the arguments ahead of expectedLogin, with a trailing comma
};

// One call of each query command that every record of the account passes.
const std::vector<QueryCall>& query_calls() {
  static const std::vector<QueryCall> calls = {
      {"list_history_page", "\"query\":{},"},
      {"list_history_ids", "\"query\":{},"},
      {"get_local_history_usage", "\"mode\":\"all\","},
      {"get_local_history_characters", "\"startMs\":0,\"endMs\":9223372036854775807,"},
  };
  return calls;
}

// Relies on the trailing comma: `"mode":"all",` becomes {"mode":"all","expectedLogin":{...}}.
// Without the comma the object would not be valid JSON.
std::string query_args(const QueryCall& call, const records::LoginState& login) {
  return "{" + call.args_before_login + "\"expectedLogin\":" + HistoryCommandApp::login_json(login) + "}";
}

TEST(ReadCommands, PageEndsWithTheCursorOfItsFortiethRecordAndTheCursorResumesThere) {
  HistoryCommandApp app;
  const auto login = app.sign_in("u1");
  char id[8];
  char created[32];
  // Stores 41 records a minute apart, one more than a page holds. Newest first, the page runs from
  // h40 to h01 and leaves h00 for the second call.
  for (int minute = 0; minute <= 40; ++minute) {
    std::snprintf(id, sizeof id, "h%02d", minute);
    std::snprintf(created, sizeof created, "2026-03-01T10:%02d:00Z", minute);
    app.add_item(HistoryCommandApp::item(id, created, "text"));
  }
  const std::string login_json = HistoryCommandApp::login_json(login);

  auto first = app.call("list_history_page", "{\"query\":{},\"expectedLogin\":" + login_json + "}");
  ASSERT_TRUE(first->ok) << first->json;
  // Looks at the raw text because a parsed object no longer shows the order of the keys; `items`
  // has to come first.
  EXPECT_EQ(first->json.rfind("{\"items\":[{", 0), 0u) << first->json;
  const json page = json::parse(first->json);
  ASSERT_EQ(page["items"].size(), 40u);
  EXPECT_EQ(page["items"][0]["id"], "h40");
  EXPECT_EQ(page["items"][39]["id"], "h01");
  // The sort time travels as a JSON string of digits, taken from the store's own conversion so
  // that the expected cursor has the same unit and precision.
  const std::string sort_time = std::to_string(history_store::history_sort_time_us("2026-03-01T10:01:00Z"));
  const std::string cursor = "{\"sortTime\":\"" + sort_time + "\",\"id\":\"h01\"}";
  // The closing brace in the pattern also fixes `nextCursor` as the last key of the answer.
  EXPECT_NE(first->json.find(",\"nextCursor\":" + cursor + "}"), std::string::npos) << first->json;

  // The cursor comes back as an object or as a two-element array, inside a
  // query in object or array form.
  for (const std::string& query : {"{\"cursor\":" + cursor + "}",
                                   "[null,null,null,null,[\"" + sort_time + "\",\"h01\"]]"}) {
    SCOPED_TRACE(query);
    auto next = app.call("list_history_page", "{\"query\":" + query + ",\"expectedLogin\":" + login_json + "}");
    ASSERT_TRUE(next->ok) << next->json;
    const json rest = json::parse(next->json);
    ASSERT_EQ(rest["items"].size(), 1u);
    EXPECT_EQ(rest["items"][0]["id"], "h00");
    // Nothing is left after h00, and a null cursor tells the caller so.
    EXPECT_TRUE(rest["nextCursor"].is_null());
  }
}

TEST(ReadCommands, PageCarriesPreviewsWhileTheRecordReadCarriesTheWholeRecord) {
  HistoryCommandApp app;
  const auto login = app.sign_in("u1");
  // 450 characters exceed the preview limit: the page shows the first 400 followed by a single
  // ellipsis character, while get_history_item returns all 450.
  const std::string long_text(450, 'a');
  const auto record = HistoryCommandApp::item("h1", "2026-03-01T10:00:00Z", long_text);
  app.add_item(record);
  const std::string login_json = HistoryCommandApp::login_json(login);

  auto page = app.call("list_history_page", "{\"query\":{},\"expectedLogin\":" + login_json + "}");
  ASSERT_TRUE(page->ok) << page->json;
  EXPECT_EQ(json::parse(page->json)["items"][0]["source"], std::string(400, 'a') + "\u2026");

  auto whole = app.call("get_history_item", "{\"id\":\"h1\",\"expectedLogin\":" + login_json + "}");
  ASSERT_TRUE(whole->ok) << whole->json;
  EXPECT_EQ(whole->json, records::write_history_item_json(record));
}

// Gives each test a signed-in u1 with two records: d1, dictated a minute ago with 5 characters in
// 4000 ms, and t1, translated half a minute ago with 3 characters in 1000 ms. The expected sums
// and orders below come from these values.
class ReadCommandsOnAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is read once, so the record times and the ranges built from them later share the
    // same base, however long the test takes.
    now_ = std::time(nullptr);
    // Another account's record, which no answer below may count (another
    // sign-in time: the same one would be this sign-in made more precise).
    app_.sign_in("u2", "2026-01-01T00:00:00Z");
    app_.add_item(HistoryCommandApp::item("other", utc_text(now_ - 90), "elsewhere"));
    // u1 signs in last and so is current when its records are saved; add_item has no account
    // argument of its own.
    login_ = app_.sign_in("u1");
    auto dictated = HistoryCommandApp::item("d1", utc_text(now_ - 60), "hello");
    dictated.duration_ms = 4000;
    auto translated = HistoryCommandApp::item("t1", utc_text(now_ - 30), "abc");
    translated.mode = "translate";
    app_.add_item(dictated);
    app_.add_item(translated);
  }

  std::shared_ptr<shell::CallRecord> query(const std::string& command, const std::string& args_before_login) {
    return app_.call(command, query_args({command, args_before_login}, login_));
  }
  // Widens to 64 bits before multiplying, so the milliseconds do not overflow where time_t is
  // narrower.
  std::string ms(std::time_t seconds) const { return std::to_string(static_cast<std::int64_t>(seconds) * 1000); }

  HistoryCommandApp app_;
  records::LoginState login_;
  std::time_t now_ = 0;
};

TEST_F(ReadCommandsOnAccount, IdsUsageAndCharacterSumsAnswerInTheirJsonForms) {
  struct Case {
    std::string command;
    std::string args_before_login;
    std::string answer;
  };
  // The two records can fall on either side of a local midnight.
  const std::string dictated_day = local_day(now_ - 60);
  const std::string translated_day = local_day(now_ - 30);
  // On one day the characters add up to 5 + 3 = 8 under a single key; across midnight each day
  // keeps its own share.
  const std::string by_day = dictated_day == translated_day
                                 ? "{\"" + dictated_day + "\":8}"
                                 : "{\"" + dictated_day + "\":5,\"" + translated_day + "\":3}";
  // Ids come newest first, and the search text is trimmed and matched without regard to case.
  // Usage adds 4000 + 1000 = 5000 ms, and 8 characters in 5 seconds make 96 a minute. The dictate
  // and translate totals ignore the mode filter, so they stay 5 and 3 even when the mode selects
  // nothing. Character ranges include their start but not their end: ending at t1's own time gives
  // 5, one second later gives 8, and an empty or reversed range gives 0.
  const std::vector<Case> cases = {
      {"list_history_ids", "\"query\":{},", "[\"t1\",\"d1\"]"},
      {"list_history_ids", "\"query\":{\"mode\":\"translate\"},", "[\"t1\"]"},
      {"list_history_ids", "\"query\":[\"dictate\",null,null,null,null],", "[\"d1\"]"},
      {"list_history_ids", "\"query\":{\"query\":\"  HELLO \"},", "[\"d1\"]"},
      {"list_history_ids", "\"query\":{\"mode\":\"\"},", "[]"},
      {"get_local_history_usage", "\"mode\":\"all\",",
       "{\"durationMs\":5000,\"recordCount\":2,\"totalCharacters\":8,\"wordsPerMinute\":96.0,"
       "\"wordsPerMinuteSampleCount\":2,\"timedCharacters\":8,\"dictateCharacters\":5,\"translateCharacters\":3,"
       "\"charactersByDay\":" + by_day + "}"},
      // The empty mode reaches the statistics as it is and selects nothing.
      {"get_local_history_usage", "\"mode\":\"\",",
       "{\"durationMs\":0,\"recordCount\":0,\"totalCharacters\":0,\"wordsPerMinute\":0.0,"
       "\"wordsPerMinuteSampleCount\":0,\"timedCharacters\":0,\"dictateCharacters\":5,\"translateCharacters\":3,"
       "\"charactersByDay\":{}}"},
      {"get_local_history_characters", "\"startMs\":" + ms(now_ - 60) + ",\"endMs\":" + ms(now_ - 30) + ",", "5"},
      {"get_local_history_characters", "\"startMs\":" + ms(now_ - 60) + ",\"endMs\":" + ms(now_ - 29) + ",", "8"},
      {"get_local_history_characters", "\"startMs\":" + ms(now_) + ",\"endMs\":" + ms(now_) + ",", "0"},
      {"get_local_history_characters", "\"startMs\":" + ms(now_) + ",\"endMs\":" + ms(now_ - 100) + ",", "0"},
      {"get_local_history_characters", "\"startMs\":-9223372036854775808,\"endMs\":9223372036854775807,", "8"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command + " " + test.args_before_login);
    auto answer = query(test.command, test.args_before_login);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, test.answer);
  }
}

TEST_F(ReadCommandsOnAccount, QueriesAndTheRecordReadRefuseALoginThatIsNotTheCurrentOne) {
  auto other_account = app_.current_login();
  other_account.user_id = "u2";
  auto other_sign_in = login_;
  other_sign_in.logged_in_at = "2026-05-05T05:05:05Z";
  auto signed_out = records::LoginState{};
  // Each login fails for a different reason: another user, another sign-in time, or no sign-in at
  // all. All three must get the same answer, so neither the user id nor the time alone is enough
  // to pass.
  for (const auto& stale : {other_account, other_sign_in, signed_out}) {
    SCOPED_TRACE(HistoryCommandApp::login_json(stale));
    for (const auto& call : query_calls()) {
      SCOPED_TRACE(call.command);
      auto answer = app_.call(call.command, query_args(call, stale));
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->json, kSessionChanged);
    }
    auto item = app_.call("get_history_item", "{\"id\":\"d1\",\"expectedLogin\":" +
                                                  HistoryCommandApp::login_json(stale) + "}");
    EXPECT_FALSE(item->ok);
    EXPECT_EQ(item->json, kSessionChanged);
  }
}

TEST_F(ReadCommandsOnAccount, ResultIsDroppedWhenTheSameAccountSignsOutAndInAgainWhileTheQueryRuns) {
  // Runs on the query's thread after the first check has passed, so only the check after the query
  // can still notice the change.
  DuringQuery during([this] {
    app_.sign_out();
    app_.sign_in("u1");  // the same login as before, loggedInAt included
  });
  for (const auto& call : query_calls()) {
    SCOPED_TRACE(call.command);
    // Each command needs its own interruption; without this only the first one would meet the
    // sign-out.
    during.rearm();
    auto answer = app_.call(call.command, query_args(call, login_));
    EXPECT_TRUE(during.fired());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, kSessionChanged);
  }
  // Shows that the login is equal to the one before the query. Comparing logins would find no
  // difference, so the refusal has to come from noticing the session change itself.
  EXPECT_EQ(app_.current_login(), login_);
}

TEST_F(ReadCommandsOnAccount, ResultIsDroppedWhenTheCheckAfterTheQueryFindsAnotherScope) {
  const std::string key = store::account_key(login_);
  struct Case {
    std::string name;
    std::function<void(store::LocalStore&)> change;
    std::string answer;
  };
  // In both cases the login stays the same and only the profile's storage key changes. A different
  // key counts as a changed session, whereas a missing key reports its own error.
  const std::vector<Case> cases = {
      {"storage key replaced",
       [&](store::LocalStore& local) { local.data.account_profiles[key].history_storage_key = "another-key"; },
       kSessionChanged},
      {"storage key gone",
       [&](store::LocalStore& local) { local.data.account_profiles[key].history_storage_key.reset(); },
       quoted("当前账号缺少历史存储标识")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::optional<std::string> kept;
    // Saves the key so that it can be put back after the case. Otherwise the next one would fail
    // at the scope lookup, before any history statement, and the callback would not fire.
    app_.with_store([&](store::LocalStore& local) { kept = local.data.account_profiles[key].history_storage_key; });
    DuringQuery during([&] { app_.with_store(test.change); });
    auto answer = query("list_history_page", "\"query\":{},");
    EXPECT_TRUE(during.fired());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, test.answer);
    app_.with_store([&](store::LocalStore& local) { local.data.account_profiles[key].history_storage_key = kept; });
  }
}

TEST_F(ReadCommandsOnAccount, WritesWhileAQueryRunsDoNotFailIt) {
  DuringQuery during([this] { app_.add_item(HistoryCommandApp::item("n1", utc_text(now_ - 10), "new")); });
  auto answer = query("list_history_ids", "\"query\":{},");
  EXPECT_TRUE(during.fired());
  ASSERT_TRUE(answer->ok) << answer->json;
  // n1 is newer than both records, so if the query sees it, it stands in front: ["n1","t1","d1"].
  // The pattern accepts the answer with or without it, since either is a valid outcome of the
  // overlap.
  EXPECT_NE(answer->json.find("\"t1\",\"d1\""), std::string::npos) << answer->json;
}

TEST_F(ReadCommandsOnAccount, RecordReadAnswersNullForAnIdTheCurrentAccountDoesNotHave) {
  const std::string login_json = HistoryCommandApp::login_json(login_);
  // "other" exists, but under u2. It gets the same successful null as an unknown id, so the answer
  // does not reveal that another account has it.
  for (const std::string id : {"missing", "", "other"}) {
    SCOPED_TRACE(id);
    auto answer = app_.call("get_history_item", "{\"id\":" + quoted(id) + ",\"expectedLogin\":" + login_json + "}");
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, "null");
  }
}

TEST_F(ReadCommandsOnAccount, MissingStorageKeyFailsTheReadsThatNeedIt) {
  // Only the key is removed. The login still matches the current one, so the calls below fail for
  // the missing key and not for a changed session.
  app_.with_store([&](store::LocalStore& local) {
    local.data.account_profiles[store::account_key(login_)].history_storage_key.reset();
  });
  const std::string missing = quoted("当前账号缺少历史存储标识");
  EXPECT_EQ(app_.call("has_local_history")->json, missing);
  EXPECT_EQ(app_.call("get_history_item",
                      "{\"id\":\"d1\",\"expectedLogin\":" + HistoryCommandApp::login_json(login_) + "}")
                ->json,
            missing);
  for (const auto& call : query_calls()) {
    SCOPED_TRACE(call.command);
    EXPECT_EQ(app_.call(call.command, query_args(call, login_))->json, missing);
  }
}

TEST_F(ReadCommandsOnAccount, CursorWhoseSortTimeIsNoNumberFailsThePage) {
  // These are JSON strings, so they pass the argument parsing and fail only when the query needs a
  // number. A sort time given as the JSON number 5 is instead refused as an argument error, as a
  // later test shows.
  for (const std::string sort_time : {"", "-", "12a"}) {
    SCOPED_TRACE(sort_time);
    auto answer =
        query("list_history_page", "\"query\":{\"cursor\":{\"sortTime\":" + quoted(sort_time) + ",\"id\":\"x\"}},");
    EXPECT_FALSE(answer->ok);
    // Only the leading part of the message is compared; the detail that follows it is left open.
    EXPECT_EQ(json::parse(answer->json).get<std::string>().rfind("本地历史数据库操作失败：", 0), 0u) << answer->json;
  }
}

TEST(ReadCommands, HasLocalHistoryAnswersForWhoeverIsCurrentTheGuestIncluded) {
  HistoryCommandApp app;
  EXPECT_EQ(app.call("has_local_history")->json, "false");
  // Saved while nobody is signed in, so it belongs to the guest. It disappears from the answer
  // while u1 is current and returns after the sign-out, which shows that signing in neither moves
  // nor deletes it.
  app.add_item(HistoryCommandApp::item("g1", "2026-03-01T10:00:00Z", "guest text"));
  EXPECT_EQ(app.call("has_local_history")->json, "true");
  app.sign_in("u1");
  EXPECT_EQ(app.call("has_local_history")->json, "false");
  app.sign_out();
  EXPECT_EQ(app.call("has_local_history")->json, "true");
}

TEST(ReadCommands, ListHistoryAnswersTheStoreFilesOwnListNotTheDatabase) {
  HistoryCommandApp app;
  app.sign_in("u1");
  app.add_item(HistoryCommandApp::item("in-database", "2026-03-01T10:00:00Z", "a"));
  EXPECT_EQ(app.call("list_history")->json, "[]");
  const auto older = HistoryCommandApp::item("in-file", "2025-03-01T10:00:00Z", "b");
  // Pushes straight into the loaded data, since add_item would write to the database in this mode.
  // The answer then holds this record alone, without the one in the database.
  app.with_store([&](store::LocalStore& local) { local.data.history.push_back(older); });
  auto answer = app.call("list_history");
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "[" + records::write_history_item_json(older) + "]");
}

TEST(ReadCommands, InFileStoreAnswersTheShortReadsAndRefusesTheQueries) {
  HistoryCommandApp app(HistoryStorage::in_file);
  const auto login = app.sign_in("u1");
  EXPECT_EQ(app.call("has_local_history")->json, "false");
  const auto record = HistoryCommandApp::item("h1", "2026-03-01T10:00:00Z", "kept in the file");
  app.add_item(record);

  // The login is valid and a record exists, so the refusal comes from the storage mode alone.
  for (const auto& call : query_calls()) {
    SCOPED_TRACE(call.command);
    auto answer = app.call(call.command, query_args(call, login));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, quoted("历史查询不可用"));
  }
  const std::string login_json = HistoryCommandApp::login_json(login);
  EXPECT_EQ(app.call("get_history_item", "{\"id\":\"h1\",\"expectedLogin\":" + login_json + "}")->json,
            records::write_history_item_json(record));
  // Ids are matched with regard to case, so "H1" does not find "h1".
  EXPECT_EQ(app.call("get_history_item", "{\"id\":\"H1\",\"expectedLogin\":" + login_json + "}")->json, "null");
  EXPECT_EQ(app.call("has_local_history")->json, "true");
  EXPECT_EQ(app.call("list_history")->json, "[" + records::write_history_item_json(record) + "]");
}

TEST(ReadCommands, ArgumentErrorsRejectWithTheTablesTextAndNoQueryRuns) {
  HistoryCommandApp app;
  const std::string login = HistoryCommandApp::login_json(app.sign_in("u1"));
  struct Case {
    std::string command;
    std::string args;
    std::string key;  // the argument the error names
  };
  // Covers wrong types, missing keys and values just outside the limits. 1e3 is a whole number but
  // is not written as an integer, and 9223372036854775808 is one more than a signed 64-bit value
  // can hold. A query in array form needs exactly five elements, so one and six are both refused,
  // and a cursor array needs two. An error inside the query or the login names the outer argument,
  // not the inner field.
  const std::vector<Case> cases = {
      {"get_local_history_characters", "{\"startMs\":1.5,\"endMs\":0,\"expectedLogin\":" + login + "}", "startMs"},
      {"get_local_history_characters", "{\"startMs\":1e3,\"endMs\":0,\"expectedLogin\":" + login + "}", "startMs"},
      {"get_local_history_characters",
       "{\"startMs\":9223372036854775808,\"endMs\":0,\"expectedLogin\":" + login + "}", "startMs"},
      {"get_local_history_characters", "{\"startMs\":0,\"endMs\":null,\"expectedLogin\":" + login + "}", "endMs"},
      {"get_local_history_characters", "{\"startMs\":0,\"endMs\":\"1\",\"expectedLogin\":" + login + "}", "endMs"},
      {"get_local_history_characters", "{\"startMs\":0,\"endMs\":1}", "expectedLogin"},
      {"list_history_page", "{\"query\":null,\"expectedLogin\":" + login + "}", "query"},
      {"list_history_ids", "{\"query\":null,\"expectedLogin\":" + login + "}", "query"},
      {"list_history_ids", "{\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":\"all\",\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":{\"startMs\":1.5},\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":{\"endMs\":9223372036854775808},\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":{\"mode\":1},\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":[\"all\"],\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":[null,null,null,null,null,null],\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":{\"cursor\":{\"sortTime\":5,\"id\":\"a\"}},\"expectedLogin\":" + login + "}",
       "query"},
      {"list_history_page", "{\"query\":{\"cursor\":[\"5\"]},\"expectedLogin\":" + login + "}", "query"},
      {"list_history_page", "{\"query\":{},\"expectedLogin\":{\"userId\":\"u1\"}}", "expectedLogin"},
      {"get_local_history_usage", "{\"mode\":null,\"expectedLogin\":" + login + "}", "mode"},
      {"get_local_history_usage", "{\"mode\":\"all\",\"expectedLogin\":\"u1\"}", "expectedLogin"},
      {"get_history_item", "{\"id\":\"h1\"}", "expectedLogin"},
      {"get_history_item", "{\"id\":\"h1\",\"expectedLogin\":null}", "expectedLogin"},
      {"get_history_item", "{\"id\":5,\"expectedLogin\":" + login + "}", "id"},
  };
  // The callback does nothing; the object is here only for its flag, which records whether a
  // history statement started.
  DuringQuery during([] {});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command + " " + test.args);
    auto answer = app.call(test.command, test.args);
    EXPECT_FALSE(answer->ok);
    // Parsing without exceptions turns a malformed reply into a discarded value, so the next
    // assertion fails and prints the reply instead of the test ending on a throw.
    const json text = json::parse(answer->json, nullptr, false);
    ASSERT_TRUE(text.is_string()) << answer->json;
    EXPECT_EQ(text.get<std::string>().rfind("invalid args `" + test.key + "` for command `" + test.command + "`", 0),
              0u)
        << answer->json;
  }
  EXPECT_FALSE(during.fired());
}

}  // namespace
}  // namespace velmora::history_commands_test
