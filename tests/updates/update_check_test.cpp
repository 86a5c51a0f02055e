/*
 * Runs update checks over HTTP against the fixture's in-process server, from the signed request to
 * the JSON answer, the held offer and the notice. The fixture's queues script what the server
 * answers: each request takes the front entry, and an empty queue serves release 1.2.0 to the
 * running 1.1.0. Tests of outages follow the probes that decide between reporting the first
 * failure and asking the stable feed. The remaining tests cover the gate shared by checks and
 * installations, the classing of network errors, the comparison of offers, and a stop that comes
 * while a request is still queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tests/support/core_test_support.h"
#include "tests/support/gate.h"
#include "tests/updates/road_fixture.h"
#include "update_fallback/outage.h"

namespace {

using namespace velmora;
using velmora::updates::UpdateCheckEntry;
using velmora::updates_test::UpdateRoad;

// Three checks in a row each find the same release, yet each holds a new offer with its own id, so
// an id names one check's result and not a version.
TEST_F(UpdateRoad, ChecksHoldOffersNumberedFromZero) {
  for (const char* id : {"0", "1", "2"}) {
    SCOPED_TRACE(id);
    auto answer = check();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer.value(), std::string(R"({"configured":true,"available":true,"currentVersion":"1.1.0","offerId":")") +
                                  id + R"(","version":"1.2.0","notes":"Fixes","publishedAt":"2025-11-12 10:47:07.0 +00:00:00"})");
  }
  EXPECT_EQ(updates::snapshot_pending_update(*pending), "1.2.0");
  // Every check withdraws the notice first, then offers the version it holds.
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{std::nullopt, "1.2.0", std::nullopt, "1.2.0",
                                                              std::nullopt, "1.2.0"}));
  // A new run counts from zero again.
  updates::PendingUpdate restarted(gray_endpoint);
  // The host is the same one as before and only the PendingUpdate is new, which shows that the
  // counter belongs to the PendingUpdate.
  auto first = updates::check_for_update(host, restarted, UpdateCheckEntry::startup);
  EXPECT_NE(first.value().find(R"("offerId":"0")"), std::string::npos);
}

TEST_F(UpdateRoad, SendsSignedGrayRequestsWithNoCacheHeadersAndFupdateOnlyFromTheSettings) {
  // The settings entry must stay first: the fupdate expectation below tells it apart by index 0.
  for (const auto entry : {UpdateCheckEntry::setting, UpdateCheckEntry::startup, UpdateCheckEntry::periodic}) {
    ASSERT_TRUE(check(entry).has_value());
  }
  const auto sent = server.requests();
  // Exactly three requests for three checks also shows that a successful check sends no probe and
  // does not touch the stable feed.
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].target);
    EXPECT_TRUE(updates_test::signature_holds(sent[i].target));
    EXPECT_EQ(sent[i].header("Cache-Control"), "no-cache, no-store, max-age=0");
    EXPECT_EQ(sent[i].header("Pragma"), "no-cache");
    EXPECT_EQ(sent[i].query.count("fupdate"), i == 0 ? 1u : 0u);
    EXPECT_EQ(sent[i].query.find("userid")->second, "user-9");
    EXPECT_EQ(sent[i].query.find("ver")->second, "1080");
  }
}

TEST_F(UpdateRoad, AnswersWithoutOfferWhenNothingIsNewerOrTheUpdaterIsNotConfigured) {
  ASSERT_TRUE(check().has_value());
  // An equal version is not an update. The offer held since the first check must go as well, so
  // that nobody can install what the latest check no longer reports.
  queue(gray_answers, {release_answer("1.1.0")});
  EXPECT_EQ(check().value(), R"({"configured":true,"available":false,"currentVersion":"1.1.0"})");
  EXPECT_EQ(updates::snapshot_pending_update(*pending), std::nullopt);
  EXPECT_EQ(notices.back(), std::nullopt);

  // A PendingUpdate without an endpoint is what makes the updater unconfigured. The answer still
  // carries the running version, and no request is sent.
  updates::PendingUpdate unconfigured(std::nullopt);
  server.clear_requests();
  EXPECT_EQ(updates::check_for_update(host, unconfigured, UpdateCheckEntry::setting).value(),
            R"({"configured":false,"available":false,"currentVersion":"1.1.0"})");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdateRoad, LeavesOutNotesAndDateThatTheReleaseLacks) {
  // Missing fields are left out of the answer altogether instead of appearing as null or empty
  // text, so the page has to test for the key.
  queue(gray_answers, {[this](const httplib::Request&, httplib::Response& response) {
          response.set_content(R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":")" + server.base_url() +
                                   R"(/download/setup.exe","signature":"x"}}})",
                               "application/json");
        }});
  EXPECT_EQ(check().value(), R"({"configured":true,"available":true,"currentVersion":"1.1.0","offerId":"0","version":"2.0.0"})");
}

TEST_F(UpdateRoad, ABusyGateTurnsAwayChecksAndInstallationsAtOnce) {
  ASSERT_TRUE(check().has_value());
  // Holding the permit here plays the part of a check or installation under way, without needing a
  // second thread.
  auto permit = pending->update_gate.try_take();
  ASSERT_TRUE(permit.has_value());
  server.clear_requests();
  EXPECT_EQ(check().error().message, "UPDATE_BUSY");
  EXPECT_EQ(install("0").error().message, "UPDATE_BUSY");
  EXPECT_EQ(server.request_count(), 0u);
  // A check that is turned away must not reach the step that withdraws the offer: 1.2.0 is still
  // held.
  EXPECT_EQ(updates::snapshot_pending_update(*pending), "1.2.0");
  // Emptying the optional gives the permit back, and the next check gets through.
  permit.reset();
  EXPECT_TRUE(check().has_value());
}

TEST_F(UpdateRoad, TwoChecksStartedTogether_OneRunsAndTheOtherIsBusy) {
  // The first check's answer waits until the second has been turned away.
  test_support::Gate second_done;
  // This handler runs on a server thread and refers to the local gate, so the gate has to be
  // released and the check joined before the test returns.
  queue(gray_answers, {[this, &second_done](const httplib::Request& request, httplib::Response& response) {
          second_done.wait();
          release_answer()(request, response);
        }});
  // Written by the thread and read here only after the join, so it needs no lock.
  Result<std::string> first = std::string();
  std::thread running([&] { first = check(); });
  // Once the request has arrived, the first check is certain to hold the gate. Calling the second
  // check any earlier could let it win instead.
  const bool sent = server.wait_for_requests(1, std::chrono::seconds(30));
  // An ASSERT would return from the test with the thread still joinable, and destroying such a
  // std::thread terminates the program. The failure is only recorded, and the release and join
  // below run either way.
  EXPECT_TRUE(sent);
  if (sent) {
    EXPECT_EQ(check().error().message, "UPDATE_BUSY");
  }
  second_done.release();
  running.join();
  EXPECT_TRUE(first.has_value());
}

TEST_F(UpdateRoad, AFailedCheckLeavesNoOfferAndABrokenLockStaysBroken) {
  ASSERT_TRUE(check().has_value());
  // Makes the fixture's read_identity fail, so the check ends before a request is made. The offer
  // from the check above must be gone all the same.
  identity_error = "store file cannot be saved";
  EXPECT_EQ(check().error().message, "store file cannot be saved");
  EXPECT_EQ(updates::snapshot_pending_update(*pending), std::nullopt);
  EXPECT_EQ(notices.back(), std::nullopt);

  identity_error.reset();
  // An exception that leaves the callback passes on to the caller and also marks the lock as
  // poisoned.
  EXPECT_THROW((void)pending->offer.with([](auto&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  // The second round shows that reporting the poisoned lock does not clear it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(check().error().message, "poisoned lock: another task failed inside");
  }
  // The snapshot has no way to report an error, so a poisoned lock reads as no offer, while the
  // installation below returns the message.
  EXPECT_EQ(updates::snapshot_pending_update(*pending), std::nullopt);
  EXPECT_EQ(install("0").error().message, "poisoned lock: another task failed inside");
}

TEST_F(UpdateRoad, ASigningErrorEndsTheCheckWithoutProbes) {
  // A twelve-digit time, where the fixture's usual one has thirteen digits. Signing refuses it,
  // and since that is no outage, neither the check nor a probe reaches the server.
  now_ms = 999'999'999'999;
  EXPECT_EQ(check().error().message, "升级请求 V3 签名配置无效");
  EXPECT_EQ(server.request_count(), 0u);
}

// Outages of the gray-release manager and how each is confirmed.
TEST_F(UpdateRoad, ConfirmedOutagesFallBackToTheStableFeed) {
  struct Case {
    const char* name;
    std::vector<updates_test::Answer> gray;  // the check, then the probes
    bool stable;
    // Probes expected after the check itself, so the manager sees 1 + probes requests: four when
    // an outage is confirmed by three probes.
    std::size_t probes;
    std::string failure;
    // Short only where the answer is silent, so that every answer that comes
    // comes in time.
    std::chrono::milliseconds check_limit = updates_test::kAnswersInTime;
    std::chrono::milliseconds probe_limit = updates_test::kAnswersInTime;
  };
  // Three probes that all fail as outages confirm one. The first probe that answers otherwise ends
  // the probing: after 503, the probes 503 and 500 make two, and a 404 or even a 200 stops at one.
  const Case cases[] = {
      {"502, then 503 503 502", {status_answer(502), status_answer(503), status_answer(503), status_answer(502)}, true, 3, ""},
      {"a silent manager and silent probes", {silent_answer(), silent_answer(), silent_answer(), silent_answer()}, true, 3, "",
       updates_test::kGivenUp, updates_test::kGivenUp},
      {"503, then 503 500", {status_answer(503), status_answer(503), status_answer(500)}, false, 2,
       "no valid release description could be fetched from the update endpoint: status 503"},
      {"a time-out, then a probe answered 404", {silent_answer(), status_answer(404)}, false, 1, "更新查询超时",
       updates_test::kGivenUp},
      {"a time-out, then a probe answered 200", {silent_answer(), status_answer(200)}, false, 1, "更新查询超时",
       updates_test::kGivenUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built once for the whole table, so what the previous case recorded has to be
    // cleared here.
    server.clear_requests();
    warnings.clear();
    pauses.clear();
    {
      std::lock_guard lock(mutex);
      // Assigning, unlike the queue helper, also drops answers that an earlier case left unused.
      gray_answers.assign(c.gray.begin(), c.gray.end());
    }
    host.limits.gray_check = c.check_limit;
    host.limits.probe_timeout = c.probe_limit;
    auto result = updates::check_update_with_fallback(host, *pending, UpdateCheckEntry::startup, true);
    // Handlers of silent answers still occupy server threads after the client gave up. Raising the
    // round lets them go before the next case needs the server.
    release_silent_answers();
    EXPECT_EQ(result.from_stable_feed, c.stable);
    EXPECT_EQ(requests_to("/app/update"), 1 + c.probes);
    if (c.stable) {
      ASSERT_TRUE(std::holds_alternative<updates::Update>(result.outcome));
      EXPECT_EQ(warnings, std::vector<std::string>{"[updater] gray-service outage confirmed; checking stable Windows feed"});
      // Two pauses for three probes, in the order of the fixture's probe_pauses. The host's sleep
      // only records them, so no time passes.
      EXPECT_EQ(pauses, (std::vector<long long>{1, 2}));
      const auto stable = server.requests().back();
      EXPECT_EQ(stable.path, "/velmora/latest-windows.json");
      // The stable feed gets ver alone: no signature, no device or user fields, and no no-cache
      // header.
      EXPECT_EQ(stable.target, "/velmora/latest-windows.json?ver=1080");
      EXPECT_EQ(stable.header("Cache-Control"), "");
    } else {
      ASSERT_TRUE(std::holds_alternative<updates::UpdateCheckFailure>(result.outcome));
      // The message is that of the first check, not of the probe that ended the probing: 503
      // followed by a probe's 500 still reports status 503.
      EXPECT_EQ(std::get<updates::UpdateCheckFailure>(result.outcome).message, c.failure);
      EXPECT_EQ(requests_to("/velmora/latest-windows.json"), 0u);
      EXPECT_TRUE(warnings.empty());
    }
    // Every probe was signed afresh.
    for (const auto& request : server.requests()) {
      if (request.path == "/app/update") {
        EXPECT_TRUE(updates_test::signature_holds(request.target));
      }
    }
  }
}

TEST_F(UpdateRoad, AClosedPortCountsAsAnOutage) {
  // Starting and stopping a server yields a port that was just in use and now has no listener, so
  // connections to it are refused.
  test_support::LocalHttpServer closed;
  const std::string address = closed.base_url() + "/app/update";
  closed.stop();
  // Fallback needs the endpoint in use to equal the built-in one, so both are set to the closed
  // address.
  host.builtin_gray_endpoint = address;
  updates::PendingUpdate out(address);
  auto result = updates::check_update_with_fallback(host, out, UpdateCheckEntry::startup, true);
  EXPECT_TRUE(result.from_stable_feed);
  EXPECT_TRUE(std::holds_alternative<updates::Update>(result.outcome));
}

TEST_F(UpdateRoad, OtherEndpointsTracksAndConfirmationsNeverFallBack) {
  struct Case {
    const char* name;
    std::string track;
    bool builtin;
    bool allow;
  };
  const Case cases[] = {
      {"an endpoint other than the built-in one", "direct", false, true},
      {"another track", "store", true, true},
      {"fallback not allowed", "direct", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // Four answers of 503 would be enough for the check and three probes to confirm an outage. The
    // single request counted below therefore shows that the condition under test stopped the
    // probing.
    queue(gray_answers, {status_answer(503), status_answer(503), status_answer(503), status_answer(503)});
    host.update_track = c.track;
    // Only the host's idea of the built-in endpoint changes. The request still goes to the local
    // server, whose address pending holds.
    host.builtin_gray_endpoint = c.builtin ? gray_endpoint : "https://update.velmora.example/app/update";
    auto result = updates::check_update_with_fallback(host, *pending, UpdateCheckEntry::startup, c.allow);
    EXPECT_FALSE(result.from_stable_feed);
    EXPECT_TRUE(std::holds_alternative<updates::UpdateCheckFailure>(result.outcome));
    EXPECT_EQ(server.request_count(), 1u);
    std::lock_guard lock(mutex);
    // Three of the four answers are left over, and the next case must not start with them.
    gray_answers.clear();
  }
}

TEST_F(UpdateRoad, AnotherTrackSendsOnlyVerAndNoDeadline) {
  host.update_track = "store";
  // On the direct track the settings entry adds fupdate and a signature. Here the same entry
  // yields neither.
  auto address = updates::sign_update_request(host, *pending, UpdateCheckEntry::setting);
  EXPECT_EQ(address.value(), gray_endpoint + "?ver=1080");
}

TEST(ProbeErrors, TellTransientNetworkFailuresApart) {
  struct Case {
    int curl_code;
    int os_errno;
    bool transient;
  };
  // For codes 7 and 35 the errno decides, and with 0 they are not transient. Codes 28 and 6 count
  // without one. Code 56 does not count even with ECONNRESET, the value that makes 35 transient.
  const Case cases[] = {
      {28, 0, true},                // time-out
      {7, ECONNREFUSED, true},      // closed port
      {7, ECONNRESET, true},
      {7, EHOSTUNREACH, true},
      {7, ENETUNREACH, true},
      {7, ECONNABORTED, true},
      {7, ENOTCONN, true},
      {7, ETIMEDOUT, true},
      {6, 0, true},                 // the name does not resolve (Winsock 11001-11004)
      {35, ECONNRESET, true},       // reset during the secure handshake
      {7, EACCES, false},           // permission denied
      {7, EINVAL, false},           // invalid input
      {60, 0, false},               // certificate rejected: invalid data
      {35, 0, false},               // a connection failure without a known cause
      {7, 0, false},
      {56, ECONNRESET, false},      // not a connection failure
      {52, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.curl_code) + "/" + std::to_string(c.os_errno));
    EXPECT_EQ(update_fallback::is_transient_network_error(c.curl_code, c.os_errno), c.transient);
  }
}

TEST(OfferComparison, NeedsEveryTextEqualByteForByte) {
  updates::Update held;
  held.version = "1.2.0";
  held.target = "windows-x86_64";
  held.download_url = "https://d/x.exe";
  held.signature = "sig";
  EXPECT_TRUE(updates::ensure_offer_unchanged(held, held).has_value());
  // A release that has vanished gives the same error as one that has changed.
  EXPECT_EQ(updates::ensure_offer_unchanged(held, std::nullopt).error().message, "UPDATE_OFFER_EXPIRED");
  // Each entry changes one field of a fresh copy. The last appends a NUL byte to the signature:
  // the explicit length 4 keeps it in the string, and a comparison that stops at NUL would call
  // the two equal.
  const std::vector<std::function<void(updates::Update&)>> changes = {
      [](auto& u) { u.version = "1.2.1"; }, [](auto& u) { u.target = "windows-aarch64"; },
      [](auto& u) { u.download_url = "https://d/y.exe"; }, [](auto& u) { u.signature = std::string("sig\0", 4); }};
  for (const auto& change : changes) {
    updates::Update fresh = held;
    change(fresh);
    EXPECT_EQ(updates::ensure_offer_unchanged(held, fresh).error().message, "UPDATE_OFFER_EXPIRED");
  }
}

}  // namespace

namespace {

// The quit comes while the check's request waits for a thread of its lane,
// every one of them held by other requests to a service that never answers
// (each ends at the stop, as the HTTP client's requests do): the request is
// never run, and the check must not wait for it past the stop.
TEST_F(UpdateRoad, AQuitEndsACheckWhoseRequestNeverGotAThread) {
  std::atomic<int> holding{0};
  for (int i = 0; i < 4; ++i) {
    runtime.spawn_network(core::NetworkLane::services, [&holding] {
      ++holding;
      std::mutex mutex;
      // The _any variant is needed because its wait accepts a stop token. The predicate stays
      // false, so only the stop ends the wait.
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, core::current_stop_token(), [] { return false; });
    });
  }
  // All four must be running before the check starts, or its request could still get a free
  // thread.
  ASSERT_TRUE(core_test::wait_until([&] { return holding.load() == 4; }));
  std::atomic<bool> began{false};
  // The capture copies the old function before the assignment replaces it, so the wrapper calls
  // the fixture's version and not itself.
  host.read_identity = [this, &began, read = host.read_identity] {
    began = true;
    return read();
  };
  // Shared ownership keeps the result and its mutex alive for the task even if the stop below
  // times out and the test goes on.
  auto answer = std::make_shared<std::optional<Result<std::string>>>();
  auto answer_mutex = std::make_shared<std::mutex>();
  // The check runs in the updates lane, as the services lane has no thread left to run it.
  runtime.spawn_network(core::NetworkLane::updates, [this, answer, answer_mutex] {
    auto checked = check();
    std::lock_guard lock(*answer_mutex);
    *answer = std::move(checked);
  });
  // The identity is read just before the request is handed to its lane;
  // whether the stop comes before or after that, the request never runs.
  ASSERT_TRUE(core_test::wait_until([&] { return began.load(); }));
  EXPECT_TRUE(runtime.stop(std::chrono::seconds(5))) << "the check still waits for its request";
  std::lock_guard lock(*answer_mutex);
  // A value here means that the check returned with an answer, rather than being left behind by
  // the stop.
  ASSERT_TRUE(answer->has_value());
  ASSERT_FALSE((*answer)->has_value());
  EXPECT_NE((*answer)->error().message.find("cancelled"), std::string::npos) << (*answer)->error().message;
  EXPECT_EQ(requests_to("/app/update"), 0u);
}

}  // namespace
