/*
 * Checks attribution delivery from its separate functions up to whole report runs against a local
 * HTTP server. The plain tests cover which markers are due, the event's JSON, the choice of
 * address and the reading of `ret`. The fixture tests stamp the stored acquisition state, run a
 * report, then compare the recorded requests with the flags left in the store. A marker becomes
 * due through its stamp and stops being due once its reported flag is saved, so stamps must be in
 * place before a report starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "attribution/attribution_report.h"
#include "store/store_counters.h"
#include "telemetry_fixture.h"

namespace velmora::telemetry_test {
namespace {

using namespace std::chrono_literals;

// The id holds the ends of each allowed range and the four allowed signs, while the ocpx code has
// spaces and a slash to show that it is not held to that set. No stamps are set, so nothing is due
// until the caller adds them.
store::AcquisitionState attributed_state() {
  store::AcquisitionState state;
  state.cohort = store::AcquisitionCohort::new_install;
  state.receipt_status = store::ReceiptStatus::filename;
  state.download_id = "AZaz09-._~";
  state.ocpx_code = "any text / at all";
  return state;
}

TEST(PendingAttributionMarkers, FollowEligibilityStampsAndFlags) {
  store::AcquisitionState all = attributed_state();
  all.first_ready_at_ms = 1;
  all.first_login_at_ms = 2;
  all.first_voice_at_ms = 3;
  EXPECT_EQ(store::pending_attribution_markers(all),
            (std::vector<std::string>{"new_active", "active_first_login", "first_voice"}));
  // One flag removes its own marker and leaves the order of the others as it was.
  store::AcquisitionState reported = all;
  reported.first_login_reported = true;
  EXPECT_EQ(store::pending_attribution_markers(reported), (std::vector<std::string>{"new_active", "first_voice"}));

  struct Case {
    const char* name;
    std::function<void(store::AcquisitionState&)> change;
  };
  // Each entry changes one thing in a copy of `all`, which has three markers due, so an empty
  // result can only come from that change.
  const Case ineligible[] = {
      {"existing install", [](auto& s) { s.cohort = store::AcquisitionCohort::existing_install; }},
      {"invalid receipt", [](auto& s) { s.receipt_status = store::ReceiptStatus::invalid_receipt; }},
      {"no download id", [](auto& s) { s.download_id.reset(); }},
      {"empty download id", [](auto& s) { s.download_id = ""; }},
      {"space in the id", [](auto& s) { s.download_id = "a b"; }},
      {"slash in the id", [](auto& s) { s.download_id = "a/b"; }},
      {"non-ASCII id", [](auto& s) { s.download_id = "é"; }},
      {"no ocpx code", [](auto& s) { s.ocpx_code.reset(); }},
      {"empty ocpx code", [](auto& s) { s.ocpx_code = ""; }},
  };
  for (const auto& c : ineligible) {
    SCOPED_TRACE(c.name);
    store::AcquisitionState state = all;
    c.change(state);
    EXPECT_TRUE(store::pending_attribution_markers(state).empty());
  }
}

// An id counts only while logged in: "7" is left out for the signed-out user. The wide space
// U+3000 is trimmed like ASCII white space, a blank id drops the key altogether, and the account
// name is no substitute for an id. The quote in the ocpx code must come out escaped.
TEST(AttributionEvent, NamesTheSignedInUserOnlyByATrimmedUserId) {
  records::LoginState signed_out;
  signed_out.user_id = "7";
  records::LoginState padded;
  padded.logged_in = true;
  padded.user_id = " \u3000 42 \t";
  records::LoginState blank = padded;
  blank.user_id = "  ";
  records::LoginState account_only = padded;
  account_only.user_id.reset();
  account_only.account = "someone";
  struct Case {
    const records::LoginState* login;
    const char* body;
  };
  const Case cases[] = {
      {&signed_out, R"({"eventType":"first_voice","ocpxCode":"o\"1","vmuuid":"d"})"},
      {&padded, R"({"eventType":"first_voice","ocpxCode":"o\"1","vmuserid":"42","vmuuid":"d"})"},
      {&blank, R"({"eventType":"first_voice","ocpxCode":"o\"1","vmuuid":"d"})"},
      {&account_only, R"({"eventType":"first_voice","ocpxCode":"o\"1","vmuuid":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(attribution::build_attribution_event("first_voice", "d", "o\"1", *c.login), c.body);
}

TEST(AttributionEventUrl, ChoosesTheAddressByEnvironment) {
  const attribution::AttributionSettings settings{"https://prod/e", "https://test/e", 8s};
  EXPECT_EQ(attribution::attribution_event_url("production", settings).value(), "https://prod/e");
  EXPECT_EQ(attribution::attribution_event_url("test", settings).value(), "https://test/e");
  EXPECT_EQ(attribution::attribution_event_url("development", settings).value(), "https://test/e");
  // Names match by exact case, and an unknown one is an error rather than a fallback to the test
  // address.
  EXPECT_EQ(attribution::attribution_event_url("Production", settings).error().message,
            "unsupported attribution environment: Production");
}

TEST(DeliveryResponse, ReadsRetOnlyAsOneSignedInteger) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> ret;
  };
  // A one-element array is read like the object form, so "[7]" gives 7, but a second element is
  // refused. 9223372036854775807 is the largest value that fits; one more is refused, not wrapped.
  // Strings, fractions and a repeated key are refused too, even where the value would be zero.
  const Case cases[] = {
      {R"({"ret":0,"msg":"ok","data":{}})", 0}, {R"({"ret":-1})", -1}, {"[7]", 7},
      {R"({"ret":9223372036854775807})", INT64_MAX}, {R"({"ret":"0"})", std::nullopt},
      {R"({"ret":0.0})", std::nullopt}, {R"({})", std::nullopt}, {"", std::nullopt},
      {R"({"ret":0,"ret":0})", std::nullopt}, {R"({"ret":9223372036854775808})", std::nullopt},
      {"[0,1]", std::nullopt}, {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ret = attribution::read_delivery_ret(c.body);
    EXPECT_EQ(ret.has_value() ? std::optional(ret.value()) : std::nullopt, c.ret);
  }
}

class AttributionReport : public ::testing::Test {
 protected:
  void SetUp() override { answer_all(200, R"({"ret":0})"); }

  // The handler runs after this function has returned, so it holds its own copies of the status
  // and body. Tests call this again to change the answer between reports.
  void answer_all(int status, std::string body) {
    t.server.post("/market/ad/delivery/web/event", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  // Needs an acquisition state in the store, since it is dereferenced unchecked. It only adds
  // stamps; passing false does not clear one. The save must succeed, so call it before making
  // saves fail.
  void stamp(bool ready, bool login, bool voice) {
    t.with_store([&](store::LocalStore& local) {
      auto& state = *local.data.acquisition;
      if (ready) state.first_ready_at_ms = 10;
      if (login) state.first_login_at_ms = 11;
      if (voice) state.first_voice_at_ms = 12;
      ASSERT_TRUE(store::save_store(local).has_value());
    });
  }

  // Waits for the end callback, so requests and stored flags can be read as soon as this returns.
  void report() {
    std::promise<void> ended;
    attribution::run_attribution_report(t.app(), [&ended] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& request : t.server.requests()) {
      EXPECT_EQ(request.header("content-type"), "application/json");
      // The key with its quotes and colon is 13 characters long, so the value starts at `at + 13`
      // and runs to the next quote. This works because event types contain no escaped quotes.
      const auto at = request.body.find("\"eventType\":\"");
      out.push_back(request.body.substr(at + 13, request.body.find('"', at + 13) - at - 13));
    }
    return out;
  }

  // Returns a copy, so a test can compare the state after the store has been given back.
  store::AcquisitionState state() {
    store::AcquisitionState copy;
    t.with_store([&copy](store::LocalStore& local) { copy = *local.data.acquisition; });
    return copy;
  }

  TelemetryApp t;
  // Keeps a value set on the developer's machine from changing the address; reports then go to the
  // path without the /test prefix.
  ScopedVariable environment{"NIMBRA_APP_ENV", std::nullopt};
  core_test::LogCapture log;
};

// The stamp is present, so only eligibility holds the request back. Having nothing to send is a
// normal outcome and must not be logged as a deferral.
TEST_F(AttributionReport, AnIneligibleStateSendsNothingAndLogsNothing) {
  stamp(true, false, false);  // not attributed: the fresh install had no receipt
  report();
  EXPECT_EQ(t.server.request_count(), 0u);
  EXPECT_FALSE(log.has("[attribution]"));
}

TEST_F(AttributionReport, DeliversEveryDueMarkerInOrderOnceAndMarksThem) {
  t.make_attributed();
  stamp(true, true, true);
  report();
  EXPECT_EQ(event_types(), (std::vector<std::string>{"new_active", "active_first_login", "first_voice"}));
  EXPECT_EQ(t.server.requests()[0].path, "/market/ad/delivery/web/event");
  // Nobody is signed in here, so the body has no vmuserid.
  EXPECT_EQ(t.server.requests()[0].body, R"({"eventType":"new_active","ocpxCode":"ocpx-7","vmuuid":"dl-42"})");
  const auto after = state();
  EXPECT_TRUE(after.new_active_reported && after.first_login_reported && after.first_voice_reported);
  EXPECT_FALSE(after.acquisition_dirty);
  // Emptying the record lets the second report be counted from zero; the saved flags are what keep
  // it silent.
  t.server.clear_requests();
  report();
  EXPECT_EQ(t.server.request_count(), 0u);
  EXPECT_FALSE(log.has("[attribution]"));
}

TEST_F(AttributionReport, FailuresAreJoinedInOneLineAndTheAcceptedOnesStayReported) {
  t.make_attributed();
  stamp(true, true, true);
  // One run meets three outcomes: an HTTP failure whose body would have been accepted, a nonzero
  // `ret`, and a success between them. The success shows that a failed marker does not stop the
  // ones after it.
  t.server.post("/market/ad/delivery/web/event", [](const httplib::Request& request, httplib::Response& response) {
    if (request.body.find("new_active") != std::string::npos) {
      response.status = 500;
      response.set_content(R"({"ret":0})", "application/json");  // not read
    } else if (request.body.find("first_voice") != std::string::npos) {
      response.set_content(R"({"ret":1})", "application/json");
    } else {
      response.set_content(R"({"ret":0})", "application/json");
    }
  });
  report();
  // The failures are joined by a comma with no space, in marker order.
  EXPECT_EQ(log.count("[attribution] report deferred: events pending: new_active: HTTP 500 Internal Server Error,"
                      "first_voice: ret=1"),
            1);
  const auto after = state();
  EXPECT_FALSE(after.new_active_reported);
  EXPECT_TRUE(after.first_login_reported);
  EXPECT_FALSE(after.first_voice_reported);
}

TEST_F(AttributionReport, AnswersThatAreNoDeliveryResponseKeepTheMarkerDue) {
  t.make_attributed();
  stamp(true, false, false);
  struct Case {
    int status;
    const char* body;
    const char* logged;
  };
  // 204 is a success status, so there the empty body is what fails. With 404 the status decides,
  // although the body says 0. Each round needs the marker still due from the round before, or no
  // request would go out.
  const Case cases[] = {
      {204, "", "new_active: invalid response: "},
      {200, R"({"ret":"0"})", "new_active: invalid response: "},
      {200, R"({"ok":true})", "new_active: invalid response: "},
      {200, R"({"ret":-1})", "new_active: ret=-1"},
      {404, R"({"ret":0})", "new_active: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer_all(c.status, c.body);
    report();
    EXPECT_TRUE(log.has(std::string("[attribution] report deferred: events pending: ") + c.logged));
    EXPECT_FALSE(state().new_active_reported);
  }
}

TEST_F(AttributionReport, AReceiptThatCannotBeSavedLeavesTheMarkerDue) {
  t.make_attributed();
  stamp(true, false, false);
  *t.saves_fail = true;
  report();
  // The server did accept the event, but without a saved receipt it stays due, so a later report
  // would send it again rather than lose it.
  EXPECT_EQ(t.server.request_count(), 1u);
  EXPECT_FALSE(state().new_active_reported);
  EXPECT_EQ(store::pending_attribution_markers(state()), (std::vector<std::string>{"new_active"}));
}

TEST_F(AttributionReport, TwoReportsStartedTogetherSendOneRequest) {
  t.make_attributed();
  stamp(true, false, false);
  // The server holds its answer until both reports have been started, which keeps the first
  // delivery open while the second begins. The 5 s limit keeps a failed test from blocking the
  // server thread for good.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  t.server.post("/market/ad/delivery/web/event", [released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(5s);
    response.set_content(R"({"ret":0})", "application/json");
  });
  std::atomic<int> ended{0};
  attribution::run_attribution_report(t.app(), [&ended] { ++ended; });
  attribution::run_attribution_report(t.app(), [&ended] { ++ended; });
  // Release only after a request has arrived, so that the two reports really overlap.
  ASSERT_TRUE(t.server.wait_for_requests(1, 5s));
  release.set_value();
  ASSERT_TRUE(core_test::wait_until([&] { return ended.load() == 2; }, 20s));
  EXPECT_EQ(t.server.request_count(), 1u);
  EXPECT_TRUE(state().new_active_reported);
}

TEST_F(AttributionReport, TheTestEnvironmentsUseTheTestAddress) {
  t.make_attributed();
  stamp(true, false, false);
  t.server.post("/test/market/ad/delivery/web/event", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"ret":0})", "application/json");
  });
  // Takes over from the fixture's cleared variable until the end of this test. The production path
  // still has an accepting handler, so the recorded path is what proves the choice.
  ScopedVariable test_env{"NIMBRA_APP_ENV", std::string("test")};
  report();
  ASSERT_EQ(t.server.request_count(), 1u);
  EXPECT_EQ(t.server.requests()[0].path, "/test/market/ad/delivery/web/event");
}

TEST_F(AttributionReport, TheMilestoneStartersStampThenReport) {
  t.make_attributed();
  t.sign_in("u-1");
  // The starters give no end callback, so the test polls. The request arrives before its receipt
  // is stored, hence the second wait on the flag; it also finishes the login report before the
  // voice one starts, which fixes the order checked below.
  attribution::record_first_login_milestone(t.app());
  ASSERT_TRUE(t.server.wait_for_requests(1, 5s));
  ASSERT_TRUE(core_test::wait_until([&] { return state().first_login_reported; }));
  EXPECT_EQ(t.server.requests()[0].body,
            R"({"eventType":"active_first_login","ocpxCode":"ocpx-7","vmuserid":"u-1","vmuuid":"dl-42"})");
  attribution::record_first_voice_milestone(t.app());
  ASSERT_TRUE(t.server.wait_for_requests(2, 5s));
  ASSERT_TRUE(core_test::wait_until([&] { return state().first_voice_reported; }));
  EXPECT_EQ(event_types(), (std::vector<std::string>{"active_first_login", "first_voice"}));
  EXPECT_TRUE(state().first_voice_at_ms.has_value());
}

}  // namespace
}  // namespace velmora::telemetry_test
