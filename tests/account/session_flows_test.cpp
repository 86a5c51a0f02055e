// The refresh, enrichment, restore and sync flows against the account
// service stand-in, on virtual time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "account/session_flows.h"
#include "account/session_guard.h"
#include "tests/account/fake_flow_clock.h"
#include "tests/account/service_fixture.h"

namespace velmora::account::testing {
namespace {

using namespace std::chrono_literals;

// Bodies for the account info query. The refresh tests take code 0 as signed in and code 2035 as
// signed out; kSignedInNoId drops the whole data object, so it confirms a login without naming the
// user.
constexpr char kSignedIn[] = R"({"code":0,"data":{"vmuserid":"u-9"}})";
constexpr char kSignedInNoId[] = R"({"code":0})";
constexpr char kNotSignedIn[] = R"({"code":2035})";

// The default time is filled in even when logged_in is false, so a test that needs a record with
// no sign-in behind it has to pass std::nullopt. Two calls with the same arguments give equal
// records, which the fenced-write test relies on when it compares the stored login with a fresh
// login(true).
records::LoginState login(bool logged_in, std::optional<std::string> logged_in_at = "2026-01-01T00:00:00Z") {
  records::LoginState state;
  state.logged_in = logged_in;
  state.logged_in_at = std::move(logged_in_at);
  return state;
}

// Runs a real SessionFlows over ServiceWorld with time and task starting replaced. Tasks the flows
// spawn wait in `spawned` until a test runs them, and waits go through the fake clock, so attempt
// times can be checked to the millisecond. The account holds the same SessionFlows object as the
// fixture, so a test may enter through a command or call the flow directly.
class Flows : public ::testing::Test {
 protected:
  Flows() {
    SessionFlowSeams seams;
    seams.clock = clock;
    // Queuing in place of starting a thread lets a test count the tasks, run them one by one or
    // leave them unrun. The lock is needed because flow code calls this from the thread pumped()
    // starts, not only from the test's own.
    seams.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(spawn_mutex);
      spawned.push_back(std::move(task));
    };
    seams.now_rfc3339 = [] { return std::string("2026-12-16T10:00:00Z"); };
    flows = std::make_shared<SessionFlows>(world.app_state(), *world.account, std::move(seams));
    world.account->flows = flows;
  }

  // Answers the account info query with each body in turn, the last one from then on.
  void account_info(std::vector<std::string> bodies) {
    // The queue and its mutex are held by shared_ptr because the handler outlives this call.
    // `bodies` must not be empty, since the handler reads front() unconditionally.
    auto queue = std::make_shared<std::deque<std::string>>(bodies.begin(), bodies.end());
    auto mutex = std::make_shared<std::mutex>();
    world.server.get("/login/acc/query/accountinfo", [queue, mutex](const httplib::Request&, httplib::Response& response) {
      // Requests are answered on the server's side, not on the test's thread, so reading the front
      // and popping it must be one step under the lock.
      std::lock_guard lock(*mutex);
      response.set_content(queue->front(), "application/json");
      // The last body is left in the queue, which keeps front() valid however often the query is
      // repeated. With {kNotSignedIn, kSignedIn} the first query is told signed out, and the
      // second and later ones signed in.
      if (queue->size() > 1) queue->pop_front();
    });
  }

  // Runs the spawned tasks (and those they spawn) on this thread, pumping the shell.
  int run_spawned() {
    // Tasks run one at a time in the order they were spawned, each on the thread pumped() starts
    // for it while the caller pumps the shell. The count includes tasks spawned along the way, so
    // a result of 1 also shows that the task started no successor. A task that kept spawning
    // another would keep this loop going.
    int ran = 0;
    while (true) {
      std::function<void()> task;
      {
        // The lock covers only the take. Holding it while the task runs would deadlock as soon as
        // that task spawned another, because the spawn seam takes the same mutex from a different
        // thread.
        std::lock_guard lock(spawn_mutex);
        if (spawned.empty()) return ran;
        task = std::move(spawned.front());
        spawned.pop_front();
      }
      world.pumped([&] { task(); return 0; });
      ++ran;
    }
  }

  Result<records::LoginState> refresh(bool allow_sign_out, bool durable_first) {
    return world.pumped([&] {
      // The scope is opened inside the lambda, on the thread that does the refresh, and takes the
      // generation current when the refresh begins. Opening it outside pumped() would put it on
      // the wrong thread.
      GenerationScope scope(world.guard().current_generation());
      return flows->run_startup_account_refresh(allow_sign_out, durable_first);
    });
  }

  // Declared ahead of the world, so the capture is in place before the world is built and is
  // destroyed after it.
  core_test::LogCapture log;
  ServiceWorld world;
  // Initialised here and not in the constructor body, because the body copies it into the seams
  // before the flows exist. Handlers also advance this clock to make an answer cost virtual time.
  std::shared_ptr<FakeFlowClock> clock = std::make_shared<FakeFlowClock>();
  std::shared_ptr<SessionFlows> flows;
  std::mutex spawn_mutex;
  std::deque<std::function<void()>> spawned;
};

// --- the start-up refresh ----------------------------------------------------

struct RefreshCase {
  // One row of the refresh table: what is stored, how the refresh is called, what the service
  // answers and what must come out. The bodies are registered for each row even when the endpoint
  // must stay untouched; `paths` is what proves that it was.
  const char* name;
  records::LoginState stored;
  std::optional<std::string> token;
  bool allow_sign_out;
  bool durable_first;
  bool view_open;
  std::vector<std::string> infos;
  const char* check_in;  // body of /login/acc/co/cq
  const char* poll;      // body of /login/acc/poll
  const char* pci_login; // body of /login/acc/login
  // The exact request sequence, repeats included. An account info path that shows up a second time
  // means the service was asked again after a strategy had run.
  std::vector<std::string> paths;
  // Anything other than the two fixed words is compared with the complete error message.
  const char* outcome;   // "signed-in", "signed-out", or the error text
  const char* log_line;
};

// Overwrites the four fields together, so an argument left out clears its field and does not keep
// what `state` had. Tests use this to leave exactly one strategy available to the refresh.
records::LoginState with(records::LoginState state, std::optional<std::string> pc, std::optional<std::string> pci,
                       std::optional<std::string> tp = std::nullopt, std::optional<std::string> method = std::nullopt) {
  state.pc = std::move(pc);
  state.pci = std::move(pci);
  state.tp = std::move(tp);
  state.method = std::move(method);
  return state;
}

// Each row reads as a path through the strategies. In the row "check-in after a signed-out
// answer", the first query gets kNotSignedIn, the check-in accepts "tok" and hands back "tok-2",
// and the second query gets kSignedIn, giving info, cq, info. With durable_first set, the check-in
// moves ahead of the first query; its rejection followed by a signed-out answer then signs out
// although allow_sign_out is false.
TEST_F(Flows, Refresh_TriesItsStrategiesInOrder_AndDecidesAsTheServiceAnswers) {
  const std::string cq = "/login/acc/co/cq", info = "/login/acc/query/accountinfo", poll = "/login/acc/poll",
                    pci = "/login/acc/login";
  const RefreshCase cases[] = {
      {"nothing stored, signed out, allowed", login(false, std::nullopt), std::nullopt, true, false, false,
       {kNotSignedIn}, "{}", "{}", "{}", {info}, "signed-out", "reason=account-service-signed-out"},
      {"nothing stored, signed out, not allowed", login(false, std::nullopt), std::nullopt, false, false, false,
       {kNotSignedIn}, "{}", "{}", "{}", {info}, "登录会话尚未同步到账号服务。", "result=sync-pending"},
      {"durable first, token rejected: signed out even unallowed, pc and pci untried",
       with(login(true), "pc-1", "pci-1"), "tok", false, true, false, {kNotSignedIn}, R"({"login":false})", "{}", "{}",
       {cq, info}, "signed-out", "reason=durable-session-rejected"},
      {"durable first off, signed in first: no check-in", login(true), "tok", false, false, false, {kSignedIn},
       R"({"login":true})", "{}", "{}", {info}, "signed-in", "result=signed-in durableSession=true"},
      {"check-in after a signed-out answer, then asked again", login(true), "tok", false, false, false,
       {kNotSignedIn, kSignedIn}, R"({"login":true,"TARN-PC":"tok-2"})", "{}", "{}", {info, cq, info}, "signed-in",
       "strategy=tarn-pc result=complete"},
      {"poll gives a token without login: pci skipped", with(login(false), "pc-1", "pci-1"), std::nullopt, false,
       false, false, {kNotSignedIn}, "{}", R"({"login":false,"TARN-PC":"poll-tok"})", "{}", {info, poll},
       "登录会话尚未同步到账号服务。", "strategy=pc result=pending"},
      {"pci answer that is not JSON: no error, asked again", with(login(false), std::nullopt, "pci-1", " wx "),
       std::nullopt, false, false, false, {kNotSignedIn, kSignedIn}, "{}", "{}", "not json", {info, pci, info},
       "登录成功，正在持久化账号会话。", "phase=waiting-for-durable-session"},
      {"confirmed while the view is open without a durable token", login(false, std::nullopt), std::nullopt, false,
       false, true, {kSignedIn}, "{}", "{}", "{}", {info}, "登录成功，正在持久化账号会话。",
       "phase=waiting-for-durable-session persistedLoggedIn=false durableSession=false"},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is shared by the rows, so the request record is emptied and the login, token, view
    // flag and answers are set anew. Without this, the path comparison would include requests of
    // earlier rows.
    world.server.clear_requests();
    world.store_login(c.stored, c.token);
    world.failures.login_view_exists = c.view_open;
    account_info(c.infos);
    world.answer(cq, c.check_in);
    world.answer(poll, c.poll);
    world.answer(pci, c.pci_login);
    auto result = refresh(c.allow_sign_out, c.durable_first);
    EXPECT_EQ(world.paths(), c.paths);
    const std::string outcome = std::string(c.outcome);
    if (outcome == "signed-in" || outcome == "signed-out") {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result.value().logged_in, outcome == "signed-in");
      EXPECT_EQ(world.local->data.login.logged_in, outcome == "signed-in");
    } else {
      // These are the undecided outcomes: the refresh reports an error and the stored login must
      // be equal to the one the row began with. The comparison covers the login record only; the
      // token is not looked at here, and one row's poll does hand out a token.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, outcome);
      EXPECT_EQ(world.local->data.login, c.stored);  // nothing stored where nothing is decided
    }
    EXPECT_TRUE(log.has(c.log_line)) << c.log_line;
  }
}

TEST_F(Flows, Refresh_SendsThePollsHeaderAndTheLoginTypeOfThePci_Trimmed) {
  // Only a pci is stored, with blanks around it, and no tp, so the login request is the one
  // strategy open to the refresh. The expected target shows the value trimmed and tp=webcookie
  // sent for the method "quendal".
  world.store_login(with(login(false), std::nullopt, " pci-1 ", std::nullopt, "quendal"));
  account_info({kNotSignedIn});
  world.answer("/login/acc/login", R"({"login":false})");
  (void)refresh(false, false);
  auto requests = world.server.requests();
  // The account query goes first, which puts the request under test at index 1.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/login/acc/login?cf=7&app=client&product=TARN&tp=webcookie&pci=pci-1&client=pellandra");

  world.server.clear_requests();
  // Replacing the stored login clears the pci, so this time the poll is the strategy that runs.
  // The pc travels as a request header, trimmed, and does not appear in the target.
  world.store_login(with(login(false), " pc-7 ", std::nullopt));
  world.answer("/login/acc/poll", R"({"login":true})");
  (void)refresh(false, false);
  requests = world.server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/login/acc/poll?app=client&product=TARN&client=pellandra");
  EXPECT_EQ(requests[1].header("pc"), "pc-7");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");

  // A poll body that is not JSON ends the refresh with an error, unlike the same body from the pci
  // login, which the table above shows being passed over.
  world.answer("/login/acc/poll", "not json");
  auto bad = refresh(false, false);
  ASSERT_FALSE(bad.has_value());
  // rfind with start 0 tests for a prefix; what follows the colon is detail the test leaves open.
  EXPECT_EQ(bad.error().message.rfind("账号服务响应格式无效：", 0), 0u);
}

TEST_F(Flows, Refresh_SignedIn_KeepsTheStoredIdentityRules_AndStartsTheProfileTask) {
  // The stored record has an id and no sign-in time, and the answer confirms the login without an
  // id. The result then has no user_id, takes "old-id" as its account in place of "acc", keeps the
  // nickname, gets the method "quendal" and fills the missing time from the now_rfc3339 seam.
  records::LoginState stored = login(true, std::nullopt);
  stored.user_id = "old-id";
  stored.account = "acc";
  stored.nickname = "nick";
  world.store_login(stored, "tok");
  account_info({kSignedInNoId});
  auto result = refresh(false, false);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result.value().user_id.has_value());
  EXPECT_EQ(result.value().account, "old-id");
  EXPECT_EQ(result.value().method, "quendal");
  EXPECT_EQ(result.value().nickname, "nick");
  EXPECT_EQ(result.value().logged_in_at, "2026-12-16T10:00:00Z");
  // The profile task is only queued at this point, so the nickname checked above comes from the
  // stored record and not from a profile answer.
  EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(Flows, Refresh_ALoginCommittedMeanwhile_IsReturnedUnchanged) {
  world.store_login(login(true), "tok");
  // The handler changes the stored login while the refresh is still waiting for this very answer.
  // The refresh must notice that the record is no longer the one it began with and return it as it
  // stands: the newer time survives, and the id "u-9" from the answer is not merged in.
  world.server.get("/login/acc/query/accountinfo", [this](const httplib::Request&, httplib::Response& response) {
    world.app_state().with_store([](state::StoreAccess&) { return 0; });
    world.local->data.login.logged_in_at = "2026-12-16T11:11:11Z";
    response.set_content(kSignedIn, "application/json");
  });
  auto result = refresh(false, false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value().logged_in_at, "2026-12-16T11:11:11Z");
  EXPECT_FALSE(result.value().user_id.has_value());
  EXPECT_FALSE(log.has("phase=complete"));
}

// --- nickname and avatar -----------------------------------------------------

TEST_F(Flows, Enrichment_WritesOnlyWhatTheProfileGives_ToTheSameSignIn) {
  // Each row starts from the nickname "keep" and the avatar "keep-avatar". Text is trimmed, a
  // blank or absent value leaves the stored one alone, and an avatar address beginning with //
  // gets https: in front. Of the two array bodies, [0] passes as an answer with no profile in it,
  // while [] is reported as a format error.
  struct Case {
    const char* body;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar;
    const char* warning;
  } cases[] = {
      {R"({"error":0,"values":{"nickname":" Mia ","option_avatar":"//cdn.test/a.png"}})", "Mia", "https://cdn.test/a.png", nullptr},
      {R"({"error":0,"values":{"nickname":"   ","option_avatar":" https://cdn.test/b.png "}})", "keep", "https://cdn.test/b.png", nullptr},
      {R"({"error":0,"values":null})", "keep", "keep-avatar", nullptr},
      {R"({"error":0,"values":{"option_avatar":"  "}})", "keep", "keep-avatar", nullptr},
      {R"({"error":17})", "keep", "keep-avatar", "[account] failed to enrich nickname/avatar: 获取用户昵称和头像失败（error: 17）。"},
      {R"([0])", "keep", "keep-avatar", nullptr},
      {"[]", "keep", "keep-avatar", "[account] failed to enrich nickname/avatar: 账号服务响应格式无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    records::LoginState stored = login(true);
    stored.nickname = "keep";
    stored.avatar = "keep-avatar";
    world.store_login(stored, "tok");
    world.answer("/profile/batch/get", c.body);
    // Taken before the call so that a row which leaves the login unchanged can show it also
    // recorded no further step: an enrichment with nothing to write must not announce a change.
    const int events = world.recorder.steps().size();
    world.pumped([&] {
      // The generation and the sign-in time together name the sign-in the profile belongs to. Here
      // both match the stored login; the next test makes each of them stale in turn.
      flows->enrich_login_profile(world.guard().current_generation(), stored.logged_in_at);
      return 0;
    });
    EXPECT_EQ(world.local->data.login.nickname, c.nickname);
    EXPECT_EQ(world.local->data.login.avatar, c.avatar);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(c.warning)) << c.warning;
    }
    if (world.local->data.login == stored) {
      EXPECT_EQ(static_cast<int>(world.recorder.steps().size()), events);
    }
  }
  // The content parameter is the percent-encoded JSON list ["option_avatar","nickname"].
  EXPECT_EQ(world.server.requests().back().target, "/profile/batch/get?content=%5B%22option_avatar%22%2C%22nickname%22%5D");
}

TEST_F(Flows, Enrichment_LeavesAnotherSignIn_AndReportsARefusedWrite) {
  world.store_login(login(true), "tok");
  world.answer("/profile/batch/get", R"({"error":0,"values":{"nickname":"Mia"}})");
  world.pumped([&] {
    // The generation is current but the sign-in time is another one, so the profile is dropped
    // without a warning. That differs from a stale generation, which is reported below.
    flows->enrich_login_profile(world.guard().current_generation(), std::string("2020-01-01T00:00:00Z"));
    return 0;
  });
  EXPECT_FALSE(world.local->data.login.nickname.has_value());
  EXPECT_FALSE(log.has("[account] failed"));

  const std::uint64_t old = world.guard().current_generation();
  world.server.get("/profile/batch/get", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"error":0,"values":{"nickname":"Mia"}})", "application/json");
  });
  world.pumped([&] {
    // Advancing before the call makes `old` stale from the start, while the sign-in time still
    // matches. The refusal therefore comes from the generation alone, and it surfaces as the
    // session_changed text in the warning.
    world.guard().advance_login_generation();
    flows->enrich_login_profile(old, world.local->data.login.logged_in_at);
    return 0;
  });
  EXPECT_FALSE(world.local->data.login.nickname.has_value());
  EXPECT_TRUE(log.has("[account] failed to enrich nickname/avatar: [session_changed] 登录会话已切换，请重试。"));
}

// --- the session restore -----------------------------------------------------

TEST_F(Flows, Restore_ReusesASettledStatus_WithoutAsking) {
  world.store_login(login(true), "tok");
  // Reuse is set up with both a verified status and the settled mark. The restore then answers
  // from the stored login: no request goes out and no "restoring" status is emitted.
  world.app_state().set_session_status(state::LoginSessionStatus::verified);
  world.app_state().set_session_status_settled(true);
  auto result = world.pumped([&] { return flows->restore_account_session_flow(true, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::confirmed);
  EXPECT_TRUE(result.login.logged_in);
  EXPECT_TRUE(world.server.requests().empty());
  EXPECT_EQ(world.recorder.count("emit:account:session-status-changed=\"restoring\""), 0);
}

TEST_F(Flows, Restore_WithoutCredentials_MakesOneAttempt_AndMaySignOut) {
  // Signed out with no token leaves nothing worth retrying. The first signed-out answer is taken
  // as final, so there is one request and no sleep.
  world.store_login(login(false, std::nullopt));
  account_info({kNotSignedIn});
  auto result = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::confirmed);
  EXPECT_FALSE(result.login.logged_in);
  EXPECT_EQ(world.paths().size(), 1u);
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Flows, Restore_FailingAtOnce_MakesSixAttempts400msApart_AndPreservesTheLogin) {
  world.store_login(login(true), "tok");
  // The stored token makes the restore begin with the check-in, which fails here without costing
  // virtual time. Attempt starts are then the 400 ms pauses alone: 0, 400 and so on to 2000, well
  // inside the six-second limit, so it is the attempt count that ends the flow.
  world.answer("/login/acc/co/cq", R"({"code":1})", 503);
  auto result = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::unconfirmed);
  EXPECT_TRUE(result.login.logged_in);
  EXPECT_EQ(clock->attempt_starts_ms(), (std::vector<long>{0, 400, 800, 1200, 1600, 2000}));
  for (int n = 1; n <= 6; ++n) {
    EXPECT_TRUE(log.has("[account][session-restore] attempt=" + std::to_string(n) + "/6 result=pending error=[account_http_failed]"));
  }
  EXPECT_TRUE(log.has("[account][session-restore] result=preserved reason=[account_http_failed] 账号服务请求失败（503），请重试。"));
  // A failing service is no proof of a sign-out: the status goes to pending and the stored login
  // stays.
  EXPECT_EQ(world.app_state().session_status(), state::LoginSessionStatus::pending);
  EXPECT_TRUE(world.local->data.login.logged_in);
}

TEST_F(Flows, Restore_SlowAttempts_AreCutOffByTheSixSecondDeadline) {
  world.store_login(login(true), "tok");
  world.server.get("/login/acc/co/cq", [this](const httplib::Request&, httplib::Response& response) {
    // Each answer costs 2500 ms. Attempt one runs 0 to 2500, and after the 400 ms pause the second
    // starts at 2900 and ends at 5400; the third starts at 5800 and would end at 8300. The
    // deadline cuts it, which is why the log gives 6000 elapsed and no fourth attempt starts.
    clock->advance(2500ms);
    response.status = 503;
    response.set_content("{}", "application/json");
  });
  auto result = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::unconfirmed);
  EXPECT_EQ(clock->attempt_starts_ms(), (std::vector<long>{0, 2900, 5800}));
  EXPECT_TRUE(log.has("[account][session-restore] result=pending reason=deadline-exceeded elapsedMs=6000"));
  EXPECT_TRUE(log.has("[account][session-restore] result=preserved reason=登录会话恢复超时，请稍后重试。"));
}

TEST_F(Flows, Restore_TheLastAttemptMaySignOut_OnlyWithoutACredentialOrWhenAllowed) {
  // With no token, the signed-out answers of the first five attempts are treated as not yet
  // synchronised and retried. Only the sixth may act on the answer, hence five "sync-pending"
  // lines for six attempt starts. Both counts are taken before the second half, because the log
  // and the clock go on accumulating.
  world.store_login(login(true));  // signed in, nothing durable
  account_info({kNotSignedIn});
  auto result = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::confirmed);
  EXPECT_FALSE(result.login.logged_in);
  EXPECT_EQ(clock->attempt_starts_ms().size(), 6u);
  EXPECT_TRUE(log.has("[account][session-restore] result=signed-out reason=missing-durable-credential"));
  EXPECT_EQ(log.count("result=sync-pending"), 5);

  // With a stored token and no permission the desktop stays signed in.
  world.store_login(login(true), "tok");
  // The check-in accepts the token while the account query still answers signed out. Those answers
  // conflict, and without permission to sign out the restore ends unconfirmed.
  world.answer("/login/acc/co/cq", R"({"login":true})");
  auto kept = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(kept.kind, SessionRestoreResult::Kind::unconfirmed);
  EXPECT_TRUE(world.local->data.login.logged_in);
}

TEST_F(Flows, RealtimeAuthFailure_ConfirmedSignOut_WarnsSignsOutAndTellsTheUser_InThatOrder) {
  world.store_login(login(true), "tok");
  // Same conflicting answers as in the preceding test, but this entry point is allowed to sign
  // out, so the account query's word decides and the session is invalidated.
  world.answer("/login/acc/co/cq", R"({"login":true})");
  account_info({kNotSignedIn});
  auto outcome = world.pumped([&] { return flows->invalidate_session_after_realtime_auth_failure(); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome.value(), SessionRecheckOutcome::invalidated);
  EXPECT_TRUE(log.has("[account][session-restore] result=signed-out reason=account-service-confirmed"));
  const auto lines = log.lines();
  const auto position = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  EXPECT_GE(position("[account][session-invalidated] reason=realtime-auth-required"), 0);
  const auto steps = world.recorder.steps();
  auto stop = std::find(steps.begin(), steps.end(), "stop_captures");
  auto notice = std::find(steps.begin(), steps.end(), "notice:该账号登录状态已失效，可能已在其他设备登录，请重新登录。");
  ASSERT_NE(stop, steps.end());
  ASSERT_NE(notice, steps.end());
  // Captures must be stopped before the user is told, so the test compares positions in the
  // recorded steps and not merely their presence.
  EXPECT_LT(stop - steps.begin(), notice - steps.begin());
  EXPECT_FALSE(world.local->data.login.logged_in);

  // The sign-out above emptied the login, so it is stored again. When the service still confirms
  // the account, the realtime failure alone does not end the session.
  world.store_login(login(true), "tok");
  account_info({kSignedIn});
  EXPECT_EQ(world.pumped([&] { return flows->invalidate_session_after_realtime_auth_failure(); }).value(),
            SessionRecheckOutcome::still_valid);
}

// The account service's own message is its text, not ours: a line break in
// it must not start a line of its own in the log that feedback uploads.
TEST_F(Flows, Restore_AServiceMessageWithALineBreakStaysInItsLogLine) {
  // Inside a raw string \r\n is a JSON escape, so the parsed message holds a real line break.
  // `escaped` has the same characters as literal backslashes, which is the form the log line must
  // show.
  const std::string forged = R"({"code":7,"msg":"busy\r\n[forged][INFO] result=signed-in"})";
  const std::string escaped = R"(busy\r\n[forged][INFO] result=signed-in)";
  // Signed in without a durable credential: six attempts, the login preserved.
  world.store_login(login(true));
  account_info({forged});
  auto kept = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(kept.kind, SessionRestoreResult::Kind::unconfirmed);
  EXPECT_EQ(log.count("result=pending error=" + escaped), 6);
  EXPECT_TRUE(log.has("[account][session-restore] result=preserved reason=" + escaped));
  // Signed out with nothing stored: the prewarm's one attempt fails.
  world.store_login(login(false, std::nullopt));
  world.app_state().set_session_status(state::LoginSessionStatus::pending);
  EXPECT_EQ(world.pumped([&] { return flows->prewarm_account_session(); }), state::LoginSessionStatus::pending);
  EXPECT_TRUE(log.has("trigger=startup-prewarm status=pending error=" + escaped));
  // Checks the whole capture, not only the expected lines, so a message that reached the log by
  // some other route with its break intact would fail here as well.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST_F(Flows, Restore_ASignInDuringTheWait_EndsTheFlowWithTheSessionChangedText) {
  world.store_login(login(true), "tok");
  world.answer("/login/acc/co/cq", "{}", 503);
  // The first attempt fails at 0 and the next is due at 400, so 200 ms falls in the pause between
  // them. The flow must find the generation changed when it wakes and end as failed, without
  // making another attempt for the old session.
  clock->at(200ms, [this] { world.guard().advance_login_generation(); });
  auto result = world.pumped([&] { return flows->restore_account_session_flow(false, false); });
  EXPECT_EQ(result.kind, SessionRestoreResult::Kind::failed);
  EXPECT_EQ(result.message, "[session_changed] 登录会话已切换，请重试。");
}

// --- the login sync ----------------------------------------------------------

TEST_F(Flows, Sync_KeepsAsking_AtMostTwoSecondsApart_AndFailsTheViewAfterThirtySeconds) {
  // The sync runs on behalf of an open login view; the later tests show it ending once the view is
  // gone.
  world.failures.login_view_exists = true;
  world.store_login(with(login(false), std::nullopt, "pci-1"));
  account_info({kNotSignedIn});
  world.answer("/login/acc/login", R"({"login":false})");
  flows->ensure_account_task_started();
  EXPECT_TRUE(flows->login_sync_running());
  EXPECT_EQ(run_spawned(), 1);
  std::vector<long> expected;
  // Answers cost no virtual time, so attempts start at 0, 2000 and so on to 28000: fifteen in
  // total. The next would start at 30000, which is the limit itself, and does not happen.
  for (long at = 0; at < 30000; at += 2000) expected.push_back(at);
  EXPECT_EQ(clock->attempt_starts_ms(), expected);
  EXPECT_TRUE(log.has("[account] waiting for server-verified login attempt=1 error=登录会话尚未同步到账号服务。"));
  EXPECT_TRUE(log.has("[account] waiting for server-verified login attempt=15 error="));
  // Waiting attempts are logged sparsely. Attempts 1 and 15 leave a line and attempt 2 does not,
  // which keeps a long wait from filling the log.
  EXPECT_FALSE(log.has("attempt=2 error"));
  EXPECT_EQ(world.recorder.count("emit:account:login-view-status=\"failed\""), 1);
  EXPECT_EQ(world.recorder.count("close_login_windows"), 1);
  EXPECT_EQ(world.app_state().session_status(), state::LoginSessionStatus::pending);
  EXPECT_FALSE(flows->login_sync_running());
}

TEST_F(Flows, Sync_AHangingFirstAttempt_IsCutOffAfterTwentySeconds_AndFailsAtOnce) {
  world.failures.login_view_exists = true;
  world.server.get("/login/acc/query/accountinfo", [this](const httplib::Request&, httplib::Response& response) {
    // The answer takes 25 s against a limit of 20 s for the attempt. Although the 30 s budget is
    // not used up, the sync does not try again: one attempt start, and the view is told "failed"
    // once.
    clock->advance(25s);
    response.set_content(kNotSignedIn, "application/json");
  });
  flows->ensure_account_task_started();
  run_spawned();
  EXPECT_EQ(clock->attempt_starts_ms(), std::vector<long>{0});
  EXPECT_EQ(world.recorder.count("emit:account:login-view-status=\"failed\""), 1);
  EXPECT_TRUE(log.has("login_sync_failed"));
}

TEST_F(Flows, Sync_ANewSignInDuringAWait_EndsTheOldTaskSilently_AndStartsAFreshOneWithANewBudget) {
  world.failures.login_view_exists = true;
  account_info({kNotSignedIn});
  // Fires at 1000 ms, in the pause between the first attempt at 0 and the one due at 2000. The
  // start request arrives while the old task is still running, so it cannot simply launch a second
  // one; it has to be picked up when the old task ends.
  clock->at(1000ms, [this] {
    world.guard().advance_login_generation();
    flows->ensure_account_task_started();
  });
  flows->ensure_account_task_started();
  // Takes the first task by hand, because run_spawned() would go straight on to its successor. The
  // test has to look between the two: one attempt, no "failed" sent to the view, and exactly one
  // new task queued.
  std::function<void()> first;
  {
    std::lock_guard lock(spawn_mutex);
    first = std::move(spawned.front());
    spawned.pop_front();
  }
  world.pumped([&] { first(); return 0; });
  EXPECT_EQ(clock->attempt_starts_ms(), std::vector<long>{0});  // woken at 1 s, found stale
  EXPECT_EQ(world.recorder.count("emit:account:login-view-status=\"failed\""), 0);
  ASSERT_EQ(spawned.size(), 1u);  // the end-of-task check started the next one
  world.failures.login_view_exists = false;  // the view went away: the new task ends at its first check
  run_spawned();
  EXPECT_EQ(clock->attempt_starts_ms(), std::vector<long>{0});
  EXPECT_FALSE(flows->login_sync_running());
}

TEST_F(Flows, Sync_AConfirmedLogin_IsVerified_ClosesTheView_AndTellsTheUser) {
  world.failures.login_view_exists = true;
  // The login is not yet signed in but a token is already stored. The refresh table shows a
  // confirmed login without a token staying in the waiting phase, so the token is what lets this
  // sync complete.
  world.store_login(login(false), "tok");
  account_info({kSignedIn});
  world.answer("/login/acc/co/cq", R"({"login":true})");
  flows->ensure_account_task_started();
  run_spawned();
  EXPECT_TRUE(world.local->data.login.logged_in);
  EXPECT_EQ(world.app_state().session_status(), state::LoginSessionStatus::verified);
  EXPECT_EQ(world.recorder.count("close_login_windows"), 1);
  EXPECT_EQ(world.recorder.count("notice:账号登录成功，用户信息已同步。"), 1);
  EXPECT_TRUE(log.has("[account][login-sync] phase=account-refresh-complete result=ok"));
}

// --- the commands, the trigger task and the feedback task ----------------------

TEST_F(Flows, Commands_RestoreReusesTheSettledState_RefreshAlwaysAsksAndResyncsTheHelper) {
  // The verified, settled state is enough for the restore command, which sends no request. The
  // refresh command starts from the same state and must ask all the same; the single
  // "sync_bindings" is the total over both commands.
  world.store_login(login(true), "tok");
  world.app_state().set_session_status(state::LoginSessionStatus::verified);
  world.app_state().set_session_status_settled(true);
  auto restored = world.pumped([&] { return flows->restore_account_session(); });
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(write_login_session_snapshot_json(restored.value()).find(R"("sessionStatus":"verified")") != std::string::npos, true);
  EXPECT_TRUE(world.server.requests().empty());

  account_info({kSignedIn});
  auto refreshed = world.pumped([&] { return flows->refresh_account_info(); });
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  EXPECT_FALSE(world.server.requests().empty());
  EXPECT_EQ(world.recorder.count("sync_bindings"), 1);
}

TEST_F(Flows, TriggerTask_DoesNothingWhileTheViewExists_AndStillClearsThePrompt) {
  world.failures.login_view_exists = true;
  // Raised beforehand so the check below can show that the early return for an existing view
  // lowers it too.
  world.account->login_prompt.store(true);
  flows->open_login_view_for_trigger();
  EXPECT_FALSE(world.account->login_prompt.load());
  EXPECT_TRUE(world.server.requests().empty());
}

TEST_F(Flows, TriggerTask_WhileVerifiedAndSignedIn_OnlyTellsTheUser) {
  world.store_login(login(true), "tok");
  world.app_state().set_session_status(state::LoginSessionStatus::verified);
  flows->open_login_view_for_trigger();
  // Comparing the complete list of steps shows that the notice is the only recorded effect.
  EXPECT_EQ(world.recorder.steps(), std::vector<std::string>{"notice:登录已恢复，请再次使用快捷键开始语音输入或翻译。"});
}

// --- a deadline ends the attempt, not only the wait ---------------------------

// The device check-in answers after 4.5 s and the account query after 4 s:
// each inside the 5 s request limit, together past the restore's 6 s.
TEST_F(Flows, RefreshCommand_AnAttemptCutByTheRestoreDeadline_CannotSignOutAfterTheCommandAnswered) {
  world.store_login(login(true), "tok");
  world.server.get("/login/acc/co/cq", [this](const httplib::Request&, httplib::Response& response) {
    // The check-in ends at 4500 and the account query would end at 8500, past the deadline at
    // 6000. Rejected token plus signed-out answer is the pair that signs out in the refresh table,
    // so a late answer allowed to act would clear the login.
    clock->advance(4500ms);
    response.set_content(R"({"login":false})", "application/json");
  });
  world.server.get("/login/acc/query/accountinfo", [this](const httplib::Request&, httplib::Response& response) {
    clock->advance(4000ms);
    response.set_content(kNotSignedIn, "application/json");
  });
  auto [ok, reply] = world.core.call("main", "refresh_account_info", "{}");
  ASSERT_TRUE(ok) << reply;
  // The command itself succeeds: it reports the session as pending and the login as still signed
  // in. The checks that follow look for traces of the late sign-out in the store, the token, the
  // log and the emitted events.
  EXPECT_NE(reply.find(R"("sessionStatus":"pending")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("login":{"loggedIn":true)"), std::string::npos) << reply;
  EXPECT_TRUE(log.has("[account][session-restore] result=pending reason=deadline-exceeded elapsedMs=6000"));
  EXPECT_TRUE(world.local->data.login.logged_in);
  EXPECT_EQ(world.local->data.account_session_token, "tok");
  EXPECT_FALSE(log.has("result=signed-out"));
  EXPECT_EQ(world.recorder.count("emit:account:login-state-changed={\"loggedIn\":false}"), 0);
}

// The login poll answers with a durable token and a login after 21 s: the
// view has been told "failed" at 20 s, so nothing of that answer may land.
TEST_F(Flows, SignInReport_ASyncAttemptCutAtTwentySeconds_CannotSignInAfterTheViewWasToldItFailed) {
  world.failures.login_view_exists = true;
  // Connects the sign-in report to the sync, so that set_login_state queues the task the way the
  // command path does and the test need not start it itself.
  world.account->neighbours.wake_login_sync = [this] { flows->ensure_account_task_started(); };
  account_info({kSignedIn});
  world.server.get("/login/acc/poll", [this](const httplib::Request&, httplib::Response& response) {
    clock->advance(21s);
    response.set_content(R"({"login":true,"TARN-PC":"tok-9"})", "application/json");
  });
  auto [ok, reply] = world.core.call("main", "set_login_state", R"({"payload":{"method":"webcookie","pc":"pc-1"}})");
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(run_spawned(), 1);
  EXPECT_EQ(clock->attempt_starts_ms(), std::vector<long>{0});
  EXPECT_EQ(world.recorder.count("emit:account:login-view-status=\"failed\""), 1);
  const auto lines = log.lines();
  // Both texts must be on the same line, and on one line only: a single failure report that names
  // the timeout as its cause.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.find("stage=login_sync_failed") != std::string::npos &&
                     line.find("errorClass=account_verify_timeout timedOut=true") != std::string::npos;
            }), 1);
  EXPECT_FALSE(world.local->data.login.logged_in);
  EXPECT_FALSE(world.local->data.account_session_token.has_value());
  EXPECT_EQ(world.app_state().session_status(), state::LoginSessionStatus::pending);
  EXPECT_FALSE(log.has("result=signed-in"));
}

// The attempt's own writes are fenced, not the login generation: account
// work outside the attempt still commits under the same generation.
TEST_F(Flows, AnAttemptPastItsDeadline_HasEachOfItsWritesRefused_WhileWorkOutsideItStillCommits) {
  SessionGuard& guard = world.guard();
  state::AppState& app = world.app_state();
  // The nickname makes this record differ from the stored login(true), so an update that slipped
  // through would show up in the comparison.
  records::LoginState richer = login(true);
  richer.nickname = "Mia";
  // The three kinds of write an attempt can make, brought to one signature by dropping what the
  // update and the sign-out return on success. A write method added to the guard for use inside
  // attempts belongs in this table too.
  const std::pair<const char*, std::function<Result<void>(std::uint64_t)>> writes[] = {
      {"session token", [&](std::uint64_t g) { return guard.store_session_token_in_generation(app, g, "tok-2"); }},
      {"login update",
       [&](std::uint64_t g) -> Result<void> {
         auto stored = guard.update_login_state_in_generation(app, g, richer);
         if (!stored.has_value()) return stored.error();
         return {};
       }},
      {"sign-out",
       [&](std::uint64_t g) -> Result<void> {
         auto stored = guard.sign_out_in_generation(app, g);
         if (!stored.has_value()) return stored.error();
         return {};
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    world.store_login(login(true), "tok");
    // Read again for each row, because the row before ended with a write that was really carried
    // out.
    const std::uint64_t generation = guard.current_generation();
    std::optional<std::string> refused;
    auto outcome = clock->run_until(
        [&]() -> Result<records::LoginState> {
          // The deadline is one second from now, so this puts the write 500 ms past it. The
          // callback is still running and calls the guard itself; it is the guard that has to
          // refuse.
          clock->advance(1500ms);  // an answer that came after the deadline
          auto written = write(generation);
          if (!written.has_value()) {
            // Kept apart from the outcome, which only tells that the attempt failed. The text
            // shows that the write itself was refused, and for the deadline rather than for a
            // changed session.
            refused = written.error().message;
            return written.error();
          }
          return get_login_state(app);
        },
        clock->now() + 1s);
    EXPECT_FALSE(outcome.has_value());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "[account_verify_timeout] 登录验证超时，请重试。");  // not the generation's text
    EXPECT_EQ(world.local->data.login, login(true));
    EXPECT_EQ(world.local->data.account_session_token, "tok");
    // An unchanged generation is what makes the last check meaningful: the same write with the
    // same number goes through once no attempt surrounds it.
    EXPECT_EQ(guard.current_generation(), generation);
    EXPECT_TRUE(write(generation).has_value());  // the same write, outside the attempt
  }
}

// On the steady clock the attempt runs on its caller's thread and each of
// its waits ends by the deadline: the account query waits for the main
// thread's cookie step (nobody runs it here), the device check-in (sent
// without a cookie read) for a service that never answers.
TEST(SteadyClockAttempts, EndByTheirDeadline_OnTheCallersThread_WhereverTheyWait) {
  for (const bool check_in : {false, true}) {
    SCOPED_TRACE(check_in ? "the service hangs" : "the cookie read hangs");
    // Declared before the world: its stand-in joins the handler that waits on them.
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    ServiceWorld world;
    world.server.get("/login/acc/co/cq", [&](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      // The predicate makes the wait correct in either order: if `released` is already set when
      // the handler gets here, it goes on at once.
      released_changed.wait(lock, [&] { return released; });
      response.set_content(R"({"login":true})", "application/json");
    });
    SteadyFlowClock clock;
    std::thread::id ran_on;
    bool ended = false;
    std::optional<std::string> error;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = clock.run_until(
        [&]() -> Result<records::LoginState> {
          ran_on = std::this_thread::get_id();
          AccountRequests& requests = *world.account->requests;
          if (check_in) {
            if (auto merged = requests.check_in_device("tok"); !merged.has_value()) error = merged.error().message;
          } else if (auto answer = requests.query_account_info(); !answer.has_value()) {
            error = answer.error().message;
          }
          ended = true;
          // Returns an error in any case, so the outcome says nothing about the request. What the
          // request reported is kept in `error` and checked on its own.
          return make_error(ErrorCode::unavailable, "unanswered");
        },
        start + 300ms);
    const auto spent = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard lock(mutex);
      // Lets the waiting handler finish before the world is destroyed at the end of this round;
      // otherwise the server's teardown would wait for it.
      released = true;
    }
    released_changed.notify_all();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(ended);  // nothing of the attempt is left running
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The attempt should take about 300 ms. A bound below the requests' own limits shows that the
    // deadline ended the wait, and still leaves room for a slow machine.
    EXPECT_LT(spent, 4s);  // the cookie and request limits are 5 s each
    // A request that unexpectedly succeeded leaves `error` unset, and the empty text then fails
    // the comparison.
    EXPECT_EQ(error.value_or(""), check_in ? "[account_request_timeout] 账号服务请求超时，请重试。"
                                           : "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。");
  }
}

}  // namespace
}  // namespace velmora::account::testing
