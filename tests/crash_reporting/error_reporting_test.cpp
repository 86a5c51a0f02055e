/*
 * Runs the error-reporting client against a local HTTP server that plays the collector, then
 * checks the helpers for DSNs, filtering, users and sampling by direct calls. The fixture's DSN
 * carries the server's port, so what the guard's client captures is posted there and parsed back
 * from the request body. Capturing does not wait for the answer, so tests flush before they read
 * the requests. The guard also governs a process-wide current client, which the heartbeat
 * functions use without being handed one and which must be null again once the guard is gone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <sstream>

#include "crash_reporting/error_reporting.h"
#include "tests/support/gate.h"
#include "tests/support/local_http_server.h"
#include "tests/support/wait_until.h"

namespace {

using namespace velmora::crash_reporting;
using nlohmann::json;
using velmora::test_support::Gate;
using velmora::test_support::LocalHttpServer;
using velmora::test_support::wait_until;

constexpr const char* public_key = "0123456789abcdef0123456789abcdef";

// One posted report, split into its three JSON lines: the envelope's header, the item's header and
// the item itself.
struct Envelope {
  json header;
  json item_header;
  json item;
};

// Reads the first three lines and ignores what follows. A missing line leaves its string empty,
// which json::parse rejects by throwing, so a short body fails the test.
Envelope parse_envelope(const std::string& body) {
  std::istringstream lines(body);
  std::string header, item_header, item;
  std::getline(lines, header);
  std::getline(lines, item_header);
  std::getline(lines, item);
  return {json::parse(header), json::parse(item_header), json::parse(item)};
}

class ErrorReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The path has to match the project at the end of dsn(): project 4 gives /api/4/envelope/.
    server_.post("/api/4/envelope/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
  }

  std::string dsn() const { return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(server_.port()) + "/4"; }

  std::vector<Envelope> envelopes() {
    std::vector<Envelope> out;
    for (const auto& request : server_.requests()) out.push_back(parse_envelope(request.body));
    return out;
  }

  // Ahead of the server: a handler still holding its reply when the test
  // ends is let go and returns before the server's stop joins it.
  Gate held_;
  // Written by the stalled handler on a server thread and read by the test, hence atomic. It is
  // true just while that handler waits on held_.
  std::atomic<bool> holding_{false};
  LocalHttpServer server_;
};

TEST_F(ErrorReporting, EventsReachTheServiceWithoutMachineRequestOrUserData) {
  std::ostringstream diagnostics;
  auto guard = init_error_reporting(dsn(), diagnostics);
  ASSERT_TRUE(guard.has_value()) << diagnostics.str();

  // Fills each field that could identify a person or machine, plus a "runtime" tag of its own. The
  // fields must be gone from the sent item, while the tag must win over the default value.
  ReportEvent event;
  event.message = "store failed";
  event.server_name = "DESKTOP-OF-ALICE";
  event.user = ReportUser{"  u-1 ", "alice@example.com", "10.0.0.7", "alice"};
  event.request = ReportRequest{"https://x.example/a?b", "POST", "body", "b", "c=1", {{"Authorization", "x"}}, {}};
  event.tags["runtime"] = "custom";
  guard->client().capture_event(event);
  // An empty event shows the defaults: it gets "cpp" as its runtime tag, and no user or server
  // name is made up for it.
  guard->client().capture_event(ReportEvent{});
  ASSERT_TRUE(guard->client().flush(std::chrono::seconds(5)));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(requests[0].header("X-Sentry-Auth").find(std::string("sentry_key=") + public_key), std::string::npos);
  const auto sent = envelopes();
  EXPECT_EQ(sent[0].item_header["type"], "event");
  const json& item = sent[0].item;
  EXPECT_FALSE(item.contains("request"));
  EXPECT_FALSE(item.contains("server_name"));
  // Compares the whole object, which proves that email, address and name are absent and that "
  // u-1 " was trimmed to "u-1".
  EXPECT_EQ(item["user"], json({{"id", "u-1"}}));
  EXPECT_EQ(item["tags"]["runtime"], "custom");
  EXPECT_EQ(item["tags"]["surface"], "desktop-core");
  EXPECT_EQ(item["dist"], "20261112104707");
  EXPECT_EQ(item["release"], "velmora@1.1.0");
  EXPECT_EQ(item["environment"], "production");
  EXPECT_EQ(item["message"]["formatted"], "store failed");
  EXPECT_EQ(sent[0].header["event_id"], item["event_id"]);
  EXPECT_NE(std::find(item["sdk"]["integrations"].begin(), item["sdk"]["integrations"].end(), "velmora-clear-server-name"),
            item["sdk"]["integrations"].end());
  // The machine's name is never filled in either.
  EXPECT_FALSE(sent[1].item.contains("server_name"));
  EXPECT_EQ(sent[1].item["tags"]["runtime"], "cpp");
  EXPECT_FALSE(sent[1].item.contains("user"));
}

TEST_F(ErrorReporting, TheDailyHeartbeatCarriesTheCrashReportingUser) {
  std::ostringstream diagnostics;
  auto guard = init_error_reporting(dsn(), diagnostics);
  ASSERT_TRUE(guard.has_value());
  // Set to a different id than the heartbeat's, to show that the heartbeat carries the id it is
  // given while a later event takes this one.
  set_error_reporting_user("SCOPEUSER");
  ASSERT_TRUE(report_daily_alive("  D41D8CD98F00B204E9800998ECF8427E ", "2026-03-01"));

  // There is no flush before this read: report_daily_alive must have delivered its envelope by the
  // time it answers true.
  auto sent = envelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].item_header["type"], "transaction");
  const json& item = sent[0].item;
  EXPECT_EQ(item["transaction"], "app.daily_alive");
  EXPECT_EQ(item["contexts"]["trace"]["op"], "app.heartbeat");
  EXPECT_EQ(item["contexts"]["trace"]["status"], "ok");
  EXPECT_EQ(item["user"], json({{"id", "D41D8CD98F00B204E9800998ECF8427E"}}));
  // The whole tag object again. The surface here is "app", unlike the "desktop-core" that error
  // events get.
  EXPECT_EQ(item["tags"], json({{"alive_day", "2026-03-01"},
                                {"build_number", "20261112104707"},
                                {"runtime", "cpp"},
                                {"surface", "app"}}));

  // Reports raised after setup set the user carry it.
  guard->client().capture_event(ReportEvent{});
  ASSERT_TRUE(guard->client().flush(std::chrono::seconds(5)));
  sent = envelopes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].item["user"], json({{"id", "SCOPEUSER"}}));
}

TEST_F(ErrorReporting, OtherTransactionsAndBlankUsersSendNothing) {
  std::ostringstream diagnostics;
  {
    auto guard = init_error_reporting(dsn(), diagnostics);
    ASSERT_TRUE(guard.has_value());
    // The right name with the wrong operation, then the reverse: a transaction passes only when
    // both match.
    guard->client().start_transaction({"app.daily_alive", "app.startup"}).finish();
    guard->client().start_transaction({"ui.load", "app.heartbeat"}).finish();
    EXPECT_FALSE(report_daily_alive(" \t ", "2026-03-01"));
    // Flushing first makes the zero count meaningful, since a report queued by mistake would have
    // arrived by now.
    ASSERT_TRUE(guard->client().flush(std::chrono::seconds(5)));
    EXPECT_EQ(server_.request_count(), 0u);
  }
  // The guard has left its scope, so there is no current client and even a usable id is answered
  // with false.
  EXPECT_EQ(current_error_reporting_client(), nullptr);
  EXPECT_FALSE(report_daily_alive("ID", "2026-03-01"));
  send_daily_alive_event(ReportUser{"ID", {}, {}, {}}, "2026-03-01");  // goes nowhere
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ErrorReporting, FlushAnswersFalseWhileTheServiceStalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The test depends on this handler answering in place of the one SetUp put on the same path.
  // Should an assertion end the test early, destroying the promise makes the future ready, so the
  // wait still ends.
  server_.post("/api/4/envelope/", [released](const httplib::Request&, httplib::Response& response) {
    released.wait();
    response.set_content("{}", "application/json");
  });
  std::ostringstream diagnostics;
  auto guard = init_error_reporting(dsn(), diagnostics);
  ASSERT_TRUE(guard.has_value());
  guard->client().capture_event(ReportEvent{});
  // Makes sure the request has reached the stalled handler, so that the false answer below comes
  // from the missing reply.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_FALSE(guard->client().flush(std::chrono::milliseconds(200)));
  release.set_value();
  EXPECT_TRUE(guard->client().flush(std::chrono::seconds(5)));
}

// A report the service takes and never answers: the program's end (the
// guard going) still ends within its flush, cutting the transfer under way
// rather than waiting out the request's own 30 s limit.
TEST_F(ErrorReporting, TheEndCutsAReportTheServiceHolds) {
  server_.post("/api/4/envelope/", [this](const httplib::Request&, httplib::Response& response) {
    holding_ = true;
    held_.wait();
    holding_ = false;
    response.set_content("{}", "application/json");
  });
  std::ostringstream diagnostics;
  auto guard = init_error_reporting(dsn(), diagnostics);
  ASSERT_TRUE(guard.has_value());
  guard->client().capture_event(ReportEvent{});
  // The guard may go only once the handler is holding the reply; otherwise the transfer to be cut
  // might not have begun.
  ASSERT_TRUE(wait_until([this] { return holding_.load(); }));
  guard.reset();
  // The flag falls only after held_ is released, which happens below, so finding it still true
  // proves that the guard went without an answer.
  EXPECT_TRUE(holding_.load()) << "the end waited for the service's answer";
  EXPECT_EQ(current_error_reporting_client(), nullptr);
  held_.release();
}

TEST(InitErrorReporting, WritesWhyItCouldNotStart) {
  // One fault each: no URL at all, a scheme other than HTTP, no key, and a project that is not a
  // number.
  const char* cases[] = {"not a dsn", "ftp://k@h/4", "https://h.example/4", "https://k@h.example/project"};
  for (const char* dsn : cases) {
    SCOPED_TRACE(dsn);
    std::ostringstream diagnostics;
    EXPECT_FALSE(init_error_reporting(dsn, diagnostics).has_value());
    // rfind with position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(diagnostics.str().rfind("native Sentry disabled because its DSN is invalid: ", 0), 0u);
    EXPECT_EQ(diagnostics.str().back(), '\n');
  }
  EXPECT_EQ(current_error_reporting_client(), nullptr);
}

TEST(ParseDsn, FindsKeyAndEnvelopeAddress) {
  auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@errors.example:8443/relay/4");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn.value().public_key, "0123456789abcdef0123456789abcdef");
  // The port and the path ahead of the project are kept: /relay/4 becomes /relay/api/4/envelope/.
  // Without such a path the address starts at /api, as the next check shows.
  EXPECT_EQ(dsn.value().envelope_url, "https://errors.example:8443/relay/api/4/envelope/");
  EXPECT_EQ(parse_dsn("https://k@errors.example/4").value().envelope_url, "https://errors.example/api/4/envelope/");
}

TEST(FilterErrorEvent, StripsWhatMustNeverBeSentAndTagsTheRest) {
  ReportEvent event;
  event.server_name = "pc";
  event.user = ReportUser{"id", "e@example.com", {}, {}};
  event.request = ReportRequest{};
  event.tags["runtime"] = "kept";
  const ReportEvent filtered = filter_error_event(event);
  EXPECT_EQ(filtered.dist, "20261112104707");
  EXPECT_FALSE(filtered.server_name.has_value());
  EXPECT_FALSE(filtered.request.has_value());
  EXPECT_EQ(filtered.user, (ReportUser{"id", {}, {}, {}}));
  EXPECT_EQ(filtered.tags.at("runtime"), "kept");
  EXPECT_EQ(filtered.tags.at("surface"), "desktop-core");
}

TEST(NormalizeReportUser, KeepsOnlyTheTrimmedId) {
  EXPECT_EQ(normalize_report_user(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_report_user(ReportUser{"", "e@x", {}, {}}), std::nullopt);
  // The three escaped bytes are the UTF-8 form of the ideographic space. Trimming must cover it
  // too, which leaves an empty id and so no user.
  EXPECT_EQ(normalize_report_user(ReportUser{" \xE3\x80\x80 ", {}, {}, {}}), std::nullopt);
  EXPECT_EQ(normalize_report_user(ReportUser{" ab ", "e@x", "1.2.3.4", "name"}), (ReportUser{"ab", {}, {}, {}}));
}

// The answer is a sampling rate, 1.0 to send and 0.0 to drop. Name and operation are compared
// exactly, so a capital letter is enough to drop the transaction.
TEST(SampleTransaction, LetsOnlyTheDailyHeartbeatThrough) {
  EXPECT_EQ(sample_transaction({"app.daily_alive", "app.heartbeat"}), 1.0);
  EXPECT_EQ(sample_transaction({"app.daily_alive", "app.other"}), 0.0);
  EXPECT_EQ(sample_transaction({"App.daily_alive", "app.heartbeat"}), 0.0);
  EXPECT_EQ(sample_transaction({"ui.load", "navigation"}), 0.0);
}

}  // namespace
