#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "core/runtime.h"
#include "hot_words/account_keys.h"
#include "personalization/upload_worker.h"
#include "tests/hot_words/dictionary_stand_in.h"
#include "tests/support/core_test_support.h"
#include "tests/support/gate.h"

namespace velmora::personalization {
namespace {

using hot_words::testing::DictionaryStandIn;
using hot_words::testing::signed_in_login;

// The generation id is part of the path, so an answer set on this route reaches gen-1's job alone;
// the retry table below registers a route for each generation it makes up.
const std::string correction_route = "/api/v1/personalization/generations/gen-1/correction";

class UploadWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ca->ok());
    // An error stands where the persistence test passes a real folder, so the outbox of the other
    // tests starts with no folder to load from.
    outbox = load_correction_outbox(make_error(ErrorCode::not_found, "memory only"), outbox_seams());
  }

  OutboxSeams outbox_seams() {
    // The login is asked for at each call, so a set_login in the middle of a run takes effect at
    // once.
    OutboxSeams p = system_outbox_seams([this] { return service.host().current_login(); });
    // The same clock feeds the worker seams. A job's next attempt time and the worker's idea of
    // now must come from one source, or the delays would not add up.
    p.now_ms = [this] { return clock.load(); };
    p.sleep = [](std::chrono::milliseconds) {};
    return p;
  }

  // Waits advance the clock instead of sleeping; the run ends once `done` holds.
  WorkerSeams worker_seams(std::function<bool()> done) {
    WorkerSeams p;
    p.host = service.host();
    p.sign = [this]() -> hot_words::Outcome<realtime::RealtimeTicketSignedParameters> {
      // The hook runs when the worker has picked a job but has sent nothing, which is the moment
      // the account-switch test needs.
      if (before_sign) before_sign();
      if (sign_error) return *sign_error;
      return hot_words::testing::test_params();
    };
    p.now_ms = [this] { return clock.load(); };
    // Built from the same counter, so elapsed time grows only in waits; a request measures 0 ms,
    // which the log check of the first test relies on.
    p.monotonic = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock.load())); };
    p.wait = [this, done](WakeSignal&, std::chrono::milliseconds limit, std::function<void()> then) {
      waits.push_back(limit);
      clock += static_cast<std::uint64_t>(limit.count());
      // The stop is set before the continuation is kept, so the cycle that continuation starts
      // already sees it. The cap of 200 ends a run whose condition never comes true; it counts the
      // entries in waits, which add up over several runs unless the test clears them.
      if (done() || waits.size() > 200) request_correction_outbox_stop(*outbox);
      // Kept and not called here: calling it would nest each cycle inside the wait of the one
      // before.
      after_wait = std::move(then);
    };
    return p;
  }

  // Runs the cycles and each wait's continuation on this thread.
  void run_until(std::function<bool()> done) {
    run_personalization_outbox(outbox, std::make_shared<const WorkerSeams>(worker_seams(std::move(done))));
    while (after_wait) std::exchange(after_wait, nullptr)();
  }
  void run_until_idle() {
    // The account keys are read afresh at each check, so the question is put for whoever is signed
    // in by then.
    run_until([this] { return !next_due_correction_job(*outbox, current_account_keys(*outbox), clock).has_value(); });
  }

  void enqueue(const std::string& generation = "gen-1", const std::string& edited = "改") {
    // The generation is bound before its job is added. The 42 is the edit time, which comes out as
    // editFinishedAt in the request body.
    ASSERT_TRUE(bind_correction_generation(*outbox, generation).has_value());
    ASSERT_TRUE(enqueue_correction_job(*outbox, {generation, "POLISH", "原", edited, 42}).has_value());
  }
  void answer(int status, const std::string& body) { service.answer("POST", correction_route, status, body); }
  // A wrong number of jobs is reported but does not end the test; an empty list gives a default
  // job, so front() is not called on nothing.
  CorrectionJob only_job() {
    auto jobs = outbox->snapshot().jobs;
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? CorrectionJob{} : jobs.front();
  }

  core_test::LogCapture log;
  // Ahead of the service: a handler still held when the test ends must find it.
  test_support::Gate held;
  DictionaryStandIn service{std::string(env::deployment::test_service_host)};
  // Milliseconds. Atomic because the outbox also reads it when a service handler or a runtime
  // thread calls into it.
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  std::shared_ptr<CorrectionOutbox> outbox;
  // The limits asked for, in order, whether or not the worker had anything to do.
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> after_wait;
  std::function<void()> before_sign;
  std::optional<hot_words::HotWordCommandError> sign_error;
};

TEST_F(UploadWorker, AnAcceptedUploadRemovesTheJob) {
  answer(200, R"({"code":0})");
  enqueue();
  const auto id = only_job().id;
  run_until_idle();
  EXPECT_TRUE(outbox->snapshot().jobs.empty());
  ASSERT_EQ(service.server->request_count(), 1u);
  const auto sent = service.server->requests().front();
  // The whole body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(sent.body, R"({"editFinishedAt":42,"editedText":"改","operationType":"POLISH","originalText":"原"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Cookie"), "sid=1; uid=2");
  // The accepted answer leads to one write of the session; a later test shows that the job stays
  // when that write fails.
  EXPECT_EQ(service.session.writes.size(), 1u);
  EXPECT_TRUE(log.has("action=request-start jobId=" + id + " generationId=gen-1 revision=1 attempt=1 requestStartedAtMs="));
  EXPECT_TRUE(log.has("action=ack jobId=" + id + " generationId=gen-1 revision=1 attempts=1 requestElapsedMs=0"));
  // With the job gone and nothing else due, the worker asks for its idle limit of 5 s.
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(5'000));
}

TEST_F(UploadWorker, FiveUnavailableAnswersAreRetriedWithGrowingDelays) {
  // The body says code 0, yet the upload counts as failed: here the HTTP status decides.
  answer(503, R"({"code":0})");
  enqueue();
  std::vector<std::uint64_t> delays;
  run_until([&] {
    const auto job = only_job();
    // The condition is checked after each wait, and one delay can span several waits: the 15 s
    // delay takes three of 5 s, all with attempt_count 3. Comparing the sizes records each
    // attempt's delay once. The difference of the two job times gives the planned delay, however
    // far the clock has moved since.
    if (delays.size() < job.attempt_count) delays.push_back(job.next_attempt_at_ms - job.updated_at_ms);
    return job.attempt_count >= 5;
  });
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1'000, 5'000, 15'000, 60'000, 300'000}));
  EXPECT_EQ(log.count("action=request-failed"), 5);
  EXPECT_EQ(log.count("status=503 code=HOT_WORD_HTTP_503 retryable=true"), 5);
  EXPECT_EQ(log.count("action=retry jobId="), 5);
  EXPECT_EQ(only_job().last_error_status, 503);
  // A due job later than 5 s is looked at again every 5 s at most.
  for (auto wait : waits) EXPECT_LE(wait, std::chrono::milliseconds(5'000));
}

TEST_F(UploadWorker, TheRetryDecisionByAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    bool retried;
  };
  // Neither the status nor the service's own retryable flag decides alone. The first row is
  // retried although the answer says false with status 400; the same unreadable body is final at
  // 200 and retried at 502; and a 401 inside a 200 answer is retried as an expired login.
  const std::vector<Case> cases = {
      {"verification pending", 400, R"({"code":0,"data":{"errorCode":"AUTH_VERIFICATION_PENDING","retryable":false}})", "AUTH_VERIFICATION_PENDING", true},
      {"not JSON, 200", 200, "<html>", "HOT_WORD_RESPONSE_INVALID", false},
      {"not JSON, 502", 502, "<html>", "HOT_WORD_RESPONSE_INVALID", true},
      {"refused", 400, R"({"code":0,"msg":"bad"})", "HOT_WORD_HTTP_400", false},
      {"login expired", 200, R"({"code":401})", "AUTH_ACCOUNT_RETRY_REQUIRED", true},
  };
  int generation = 0;
  for (const auto& c : cases) {
    answer(c.status, c.body);
    // Each row leaves its job behind, pending or terminal, and only_job expects exactly one. The
    // document can be changed directly because run_until has returned and no worker is running.
    outbox->document.jobs.clear();
    const std::string id = "g" + std::to_string(generation++);
    // The handler refers to the row itself, which stays in place because the table outlives the
    // loop.
    service.server->post("/api/v1/personalization/generations/" + id + "/correction",
                         [&c](const httplib::Request&, httplib::Response& response) {
                           response.status = c.status;
                           response.set_content(c.body, "application/json");
                         });
    enqueue(id);
    // Clearing the waits gives each row the full cap of 200, and clearing the stop flag lets the
    // next run begin.
    waits.clear();
    outbox->stop_requested = false;
    run_until([&] { return only_job().attempt_count >= 1; });
    const auto job = only_job();
    EXPECT_EQ(job.last_error_code, c.code) << c.name;
    EXPECT_EQ(job.state, c.retried ? CorrectionJobState::pending : CorrectionJobState::terminal) << c.name;
    EXPECT_TRUE(log.has(std::string("code=") + c.code + " retryable=" + (c.retried ? "true" : "false"))) << c.name;
    if (!c.retried) {
      // A terminal job drops the user's text, as it will not be sent again; a pending one still
      // needs it for the next attempt.
      EXPECT_EQ(job.payload.edited_text, "") << c.name;
    }
  }
}

// The service's own error code is its text, not ours: a line break in it
// must not start a line of its own in the log that feedback uploads.
TEST_F(UploadWorker, AServiceErrorCodeWithALineBreakStaysInItsLogLine) {
  // In this raw string \r\n are JSON escapes, so the parsed code holds a real carriage return and
  // line feed. The job keeps those two characters unchanged, while the log must show them as a
  // backslash and a letter.
  answer(400, R"({"code":0,"data":{"errorCode":"BAD\r\n[forged][INFO] action=ack","retryable":false}})");
  enqueue();
  run_until([&] { return only_job().attempt_count >= 1; });
  EXPECT_EQ(only_job().last_error_code, "BAD\r\n[forged][INFO] action=ack");
  EXPECT_EQ(log.count(R"(code=BAD\r\n[forged][INFO] action=ack)"), 2);  // request-failed and terminal
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST_F(UploadWorker, AFailingSignatureEndsTheJobWithoutARequest) {
  // The error is not retryable and has status 0, as no answer was ever received.
  sign_error = hot_words::HotWordCommandError{0, "REALTIME_CONFIG_INVALID", "未配置签名密钥。", false, ""};
  enqueue("gen-1");
  // A second job shows that the worker goes on after ending the first one.
  enqueue("gen-2");
  run_until([&] {
    auto jobs = outbox->snapshot().jobs;
    // An empty list would pass this check too; the count of two terminal lines below proves that
    // both jobs were really ended.
    return std::all_of(jobs.begin(), jobs.end(), [](const CorrectionJob& j) { return j.state == CorrectionJobState::terminal; });
  });
  EXPECT_EQ(service.server->request_count(), 0u);
  EXPECT_FALSE(log.has("action=request-start"));
  // The attempt fails before a request exists, so neither request line may appear, only the
  // terminal one.
  EXPECT_FALSE(log.has("action=request-failed"));
  EXPECT_EQ(log.count("action=terminal jobId="), 2);
  EXPECT_TRUE(log.has("status=0 code=REALTIME_CONFIG_INVALID"));
  for (const auto& job : outbox->snapshot().jobs) EXPECT_EQ(job.last_error_code, "REALTIME_CONFIG_INVALID");
}

TEST_F(UploadWorker, ANewerCorrectionDuringTheUploadSurvivesItsAcknowledgement) {
  enqueue();
  int calls = 0;
  service.server->post(correction_route, [&](const httplib::Request&, httplib::Response& response) {
    // The edit arrives while revision 1 is still unanswered and makes the job revision 2. The
    // acknowledgement then belongs to an older revision and must not remove the job. Only the
    // first call adds an edit; otherwise every upload would bring another and the run would never
    // get idle.
    if (++calls == 1) (void)enqueue_correction_job(*outbox, {"gen-1", "POLISH", "原", "newer", 43});
    response.set_content(R"({"code":0})", "application/json");
  });
  run_until_idle();
  EXPECT_TRUE(log.has("action=ack-stale"));
  // The attempts are counted afresh for the new revision: 1, although two requests were sent in
  // all.
  EXPECT_TRUE(log.has("generationId=gen-1 revision=2 attempts=1"));
  ASSERT_EQ(service.server->request_count(), 2u);
  EXPECT_NE(service.server->requests().back().body.find("newer"), std::string::npos);
  EXPECT_TRUE(outbox->snapshot().jobs.empty());
}

TEST_F(UploadWorker, AnAccountSwitchBeforeTheRequestLeavesTheJobAloneAndDuringItIsRetried) {
  enqueue();
  before_sign = [this] { service.set_login(signed_in_login("bob")); };
  // The condition holds at the first wait, so the worker gets a single pass at the job.
  run_until([] { return true; });
  EXPECT_EQ(service.server->request_count(), 0u);
  EXPECT_EQ(only_job().attempt_count, 0u);
  // A switch before sending is no failure of the job, so no line about a request, retry or end is
  // written.
  for (const char* line : {"action=request-", "action=retry", "action=terminal", "action=failure-stale"}) {
    EXPECT_FALSE(log.has(line)) << line;
  }

  // Bob's turn: alice's job is neither sent nor counted.
  before_sign = nullptr;
  waits.clear();
  outbox->stop_requested = false;
  // Three waits give the worker several chances to pick the wrong account's job.
  run_until([&] { return waits.size() >= 3; });
  EXPECT_EQ(service.server->request_count(), 0u);
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(5'000));

  // Alice is back; she signs out while the request is under way.
  service.set_login(signed_in_login("alice"));
  service.server->post(correction_route, [this](const httplib::Request&, httplib::Response& response) {
    // The login changes before the answer goes out, so the worker gets an acceptance for an
    // account that is no longer signed in. It must not write that answer's cookies into bob's
    // session, and alice's job stays pending with one attempt counted.
    service.set_login(signed_in_login("bob"));
    response.set_content(R"({"code":0})", "application/json");
  });
  outbox->stop_requested = false;
  run_until([&] { return only_job().attempt_count >= 1; });
  // The count covers the whole test: the two runs before this one sent nothing.
  EXPECT_EQ(service.server->request_count(), 1u);
  EXPECT_EQ(only_job().state, CorrectionJobState::pending);
  EXPECT_EQ(only_job().last_error_code, "PERSONALIZATION_ACCOUNT_CHANGED");
  EXPECT_TRUE(service.session.writes.empty());
}

TEST_F(UploadWorker, AnAcceptedCorrectionWhoseCookiesCannotBeWrittenIsSentAgain) {
  answer(200, R"({"code":0})");
  // The write now takes as long as its deadline allows, so it fails although the service has
  // accepted the correction.
  service.session.write_delay = service.session.deadline;
  enqueue();
  run_until([&] { return only_job().attempt_count >= 1; });
  EXPECT_EQ(only_job().last_error_code, "PERSONALIZATION_ACCOUNT_COOKIE_UNAVAILABLE");
  service.session.write_delay = std::chrono::milliseconds(0);
  outbox->stop_requested = false;
  run_until_idle();
  // The service said yes both times; the job goes only once the cookies are written too, at the
  // price of a second delivery.
  EXPECT_EQ(service.server->request_count(), 2u);
  EXPECT_TRUE(outbox->snapshot().jobs.empty());
}

TEST_F(UploadWorker, AnOwedWriteBlocksUploadsUntilItSucceeds) {
  answer(200, R"({"code":0})");
  core_test::TempDir folder;
  // Passes everything on to the real files except the creation of a new one, which fails while the
  // flag is set. Clearing the flag therefore lets the same outbox write again without being loaded
  // anew.
  struct Broken final : OutboxFiles {
    std::shared_ptr<OutboxFiles> real = system_outbox_files();
    std::atomic<bool> broken{true};
    Result<void> create_directories(const std::filesystem::path& f) override { return real->create_directories(f); }
    Result<FilePresence> inspect(const std::filesystem::path& p) override { return real->inspect(p); }
    Result<std::string> read(const std::filesystem::path& p) override { return real->read(p); }
    Result<void> remove(const std::filesystem::path& p) override { return real->remove(p); }
    Result<std::vector<FolderEntry>> list(const std::filesystem::path& f) override { return real->list(f); }
    Result<int> create_new(const std::filesystem::path& p) override {
      if (broken) return make_error(ErrorCode::io_failed, "read-only disk");
      return real->create_new(p);
    }
    Result<void> write(int h, std::string_view b) override { return real->write(h, b); }
    Result<void> sync(int h) override { return real->sync(h); }
    Result<void> move_replacing(const std::filesystem::path& f, const std::filesystem::path& t) override {
      return real->move_replacing(f, t);
    }
    void close(int h) override { real->close(h); }
  };
  auto files = std::make_shared<Broken>();
  auto seams = outbox_seams();
  seams.files = files;
  outbox = load_correction_outbox(folder.path(), seams);
  // The job is accepted although its write fails: it lives in memory and the write is owed.
  enqueue();
  run_until([&] { return waits.size() >= 3; });
  EXPECT_EQ(service.server->request_count(), 0u);
  EXPECT_EQ(log.count("action=persist-retry-failed error=read-only disk"), 3);
  // While a write is owed the worker asks for 1 s and not its idle 5 s, and each cycle tries the
  // write once before any upload: three waits, three failures, no request.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1'000))));

  files->broken = false;
  outbox->stop_requested = false;
  run_until_idle();
  EXPECT_TRUE(log.has("action=persist-recovered"));
  EXPECT_EQ(service.server->request_count(), 1u);
}

TEST_F(UploadWorker, StartsOnceAndTheExitRequestEndsAWaitingWorkerAtOnce) {
  service.set_login(records::LoginState{});
  core::Runtime runtime;
  auto seams = system_worker_seams(service.host(), [] { return hot_words::testing::test_params(); }, runtime);
  std::atomic<int> started{0};
  std::atomic<bool> waiting{false};
  std::atomic<long long> asked_limit_ms{0};
  // Counts the spawns and still hands the work to the real spawn, so the worker runs on the
  // runtime.
  seams.spawn = [&started, spawn = seams.spawn](std::function<void()> cycles) {
    ++started;
    spawn(std::move(cycles));
  };
  seams.wait = [&waiting, &asked_limit_ms, wait = seams.wait](WakeSignal& wake, std::chrono::milliseconds limit,
                                                              std::function<void()> then) {
    asked_limit_ms = limit.count();
    // An hour in place of the limit: a worker that ends was ended by the exit
    // request, however long a busy machine took to get there.
    wait(wake, std::chrono::hours(1), std::move(then));
    // Set after the real wait has been registered, so the stop below meets a worker that is
    // already waiting.
    waiting = true;
  };
  start_correction_outbox_recovery(outbox, seams);
  // The second start must find the worker running and spawn nothing.
  start_correction_outbox_recovery(outbox, seams);
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(log.has("action=startup-recovery pending=0 terminal=0"));
  // With nobody signed in the worker waits up to 5 s.
  ASSERT_TRUE(core_test::wait_until([&] { return waiting.load(); }));
  EXPECT_EQ(asked_limit_ms.load(), 5'000);
  request_correction_outbox_stop(*outbox);
  EXPECT_TRUE(core_test::wait_until([&] { return !outbox->worker_running.load(); }, std::chrono::seconds(30)));
}

// The worker waits on the network and on its wake-up, neither of which may
// hold a thread of the blocking pool; a service that never answers is cut
// off by the runtime's stop, and the worker ends with it.
TEST_F(UploadWorker, AServiceThatNeverAnswersHoldsNoBlockingThread_AndTheStopEndsTheWorker) {
  using namespace std::chrono_literals;
  std::atomic<int> arrived{0};
  service.server->post(correction_route, [&](const httplib::Request&, httplib::Response& response) {
    ++arrived;
    held.wait();
    response.set_content(R"({"code":0})", "application/json");
  });
  // The worker's clock is the real one: the job must not have expired by it.
  clock = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // With pools this small, one held thread is enough to keep a probe from running.
  core::Runtime runtime({1, 1, 1});
  const auto free = [](const std::function<void(std::function<void()>)>& spawn) {
    // Shared with the probe, because a probe stuck behind a held thread may run after this
    // function has given up and returned.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    spawn([ran] { *ran = true; });
    return core_test::wait_until([ran] { return ran->load(); }, 2s);
  };
  const auto blocking_pool_free = [&] { return free([&](auto work) { runtime.spawn_blocking(std::move(work)); }); };
  const auto services_lane_free = [&] {
    return free([&](auto work) { runtime.spawn_network(core::NetworkLane::services, std::move(work)); });
  };
  // Signed out before the start, so the worker goes straight into its idle wait.
  service.set_login(records::LoginState{});
  start_correction_outbox_recovery(
      outbox, system_worker_seams(service.host(), [] { return hot_words::testing::test_params(); }, runtime));
  // Idle: nobody is signed in.
  EXPECT_TRUE(blocking_pool_free()) << "the idle wait holds the blocking pool";
  EXPECT_TRUE(services_lane_free()) << "the idle wait holds its lane";

  service.set_login(hot_words::testing::signed_in_login("alice"));
  enqueue();
  // From here on the request is in the handler's hands, held at the gate, and the upload is truly
  // under way.
  ASSERT_TRUE(core_test::wait_until([&] { return arrived.load() == 1; }));
  EXPECT_TRUE(blocking_pool_free()) << "the upload holds the blocking pool";

  request_correction_outbox_stop(*outbox);
  const auto asked = std::chrono::steady_clock::now();
  // Both well inside the upload's own 20 s limit, which a request the stop
  // did not cut would wait out; as long as a busy machine may take beyond that.
  EXPECT_TRUE(runtime.stop(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
  EXPECT_FALSE(outbox->worker_running.load());
  // A request cut off by the stop does not end the job; it stays pending with its correction
  // unsent as far as the outbox knows.
  EXPECT_EQ(only_job().state, CorrectionJobState::pending);
  // Lets the held handler return, so that the service can shut down.
  held.release();
}

}  // namespace
}  // namespace velmora::personalization
