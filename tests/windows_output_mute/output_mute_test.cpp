/*
 * Checks that active output devices are muted during a recording and then returned to their former
 * state. The first tests drive the pass and restore functions by hand on a fake table, with an
 * OutputMuteState that remembers how each endpoint was found. The registry does this work on a
 * worker thread: requests are counted, the first starts the worker, and the last release restores
 * and joins it. A release or shutdown returns after the restore, so the table is read straight
 * away, while muting has to be waited for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/core_test_support.h"
#include "platform/output_mute_fake.h"
#include "windows_output_mute/output_mute.h"

namespace velmora::output_mute {
namespace {

using platform::output_mute::FakeEndpoint;
using platform::output_mute::FakeOutputEndpoints;

// Short waits, so that the worker's passes come within milliseconds and wait_until stays brief.
constexpr OutputMuteTiming kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(5), 3, 40};

std::unique_ptr<platform::output_mute::EndpointSession> session_of(FakeOutputEndpoints& table) {
  return std::move(table.open()).value();
}

// known_endpoints keeps the mute state each endpoint had when first seen: false for speakers, true
// for user-muted. The restore therefore unmutes speakers and does not set user-muted at all.
TEST(ApplyOutputMutePass, MutesWhatItFindsAndLeavesTheUsersOwnMuteAlone) {
  FakeOutputEndpoints table;
  table.set("speakers", {});
  table.set("user-muted", FakeEndpoint{.muted = true});
  auto session = session_of(table);
  OutputMuteState state;
  EXPECT_EQ(apply_output_mute_pass(*session, state), std::nullopt);
  EXPECT_TRUE(table.get("speakers").muted);
  EXPECT_EQ(state.known_endpoints, (std::map<std::string, bool>{{"speakers", false}, {"user-muted", true}}));

  // Steady state: nothing is set again, even after the user unmuted.
  table.change("speakers", [](FakeEndpoint& e) { e.muted = false; });
  EXPECT_EQ(apply_output_mute_pass(*session, state), std::nullopt);
  EXPECT_FALSE(table.get("speakers").muted);
  EXPECT_EQ(table.get("speakers").sets, 1);
  EXPECT_EQ(table.get("user-muted").sets, 0);

  // Gone for a pass and back: muted again; a new endpoint is muted at once.
  table.change("speakers", [](FakeEndpoint& e) { e.active = false; });
  // This pass has to run while speakers is inactive. Without it the endpoint would seem to have
  // been there all along and would be left unmuted.
  EXPECT_EQ(apply_output_mute_pass(*session, state), std::nullopt);
  table.change("speakers", [](FakeEndpoint& e) { e.active = true; });
  table.set("headphones", {});
  EXPECT_EQ(apply_output_mute_pass(*session, state), std::nullopt);
  EXPECT_TRUE(table.get("speakers").muted);
  EXPECT_TRUE(table.get("headphones").muted);

  EXPECT_EQ(restore_output_mute(*session, state), std::nullopt);
  EXPECT_FALSE(table.get("speakers").muted);
  EXPECT_FALSE(table.get("headphones").muted);
  EXPECT_TRUE(table.get("user-muted").muted);
  EXPECT_EQ(table.get("user-muted").sets, 0);
  EXPECT_TRUE(state.known_endpoints.empty());
}

// One failing endpoint does not stop the pass, and the error texts are joined. stuck was set but
// read back wrong, so it is listed as failed. The former state of unreadable was never learned, so
// nothing is recorded for a restore to act on. Both are muted once their fault is gone.
TEST(ApplyOutputMutePass, RetriesFailuresInTheNextPassAndJoinsTheirTexts) {
  FakeOutputEndpoints table;
  table.set("stuck", FakeEndpoint{.read_back_wrong = true});
  table.set("unreadable", FakeEndpoint{.fail_read = true});
  auto session = session_of(table);
  OutputMuteState state;
  EXPECT_EQ(apply_output_mute_pass(*session, state), "output mute readback mismatch; GetMute failed");
  EXPECT_EQ(state.failed_endpoints, (std::set<std::string>{"stuck"}));
  EXPECT_FALSE(state.known_endpoints.contains("unreadable"));
  table.change("stuck", [](FakeEndpoint& e) { e.read_back_wrong = false; });
  table.change("unreadable", [](FakeEndpoint& e) { e.fail_read = false; });
  EXPECT_EQ(apply_output_mute_pass(*session, state), std::nullopt);
  EXPECT_TRUE(table.get("stuck").muted);
  EXPECT_TRUE(table.get("unreadable").muted);
  EXPECT_TRUE(state.failed_endpoints.empty());

  table.set_list_error("E_FAIL");
  // A failed listing does not tell which endpoints are gone, so the last active set has to survive
  // it.
  const auto before = state.last_active_endpoints;
  EXPECT_EQ(apply_output_mute_pass(*session, state), "E_FAIL");
  EXPECT_EQ(state.last_active_endpoints, before);
}

TEST(OutputMuteRegistry, ARecordingShorterThanTheFirstPassTouchesNothing) {
  core_test::LogCapture log;
  auto table = std::make_shared<FakeOutputEndpoints>();
  table->set("speakers", {});
  // A first pass far beyond the recording, so that however long a busy machine
  // holds this thread, the recording ends first; the release joins the worker.
  OutputMuteTiming timing;
  timing.first_pass = std::chrono::hours(1);
  OutputMuteRegistry registry(table, timing);
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The release cuts the hour's wait short. Zero opens show that even the session is not opened
  // before the first pass is due.
  registry.release_output_mute();
  EXPECT_EQ(table->opened(), 0);
  EXPECT_EQ(table->get("speakers").reads, 0);
  EXPECT_FALSE(log.has("[output-mute]"));
}

// The second request joins the running worker, hence one open for two users. The first release
// lowers the count to 1 and leaves everything muted; the second brings it to 0 and restores.
TEST(OutputMuteRegistry, OneWorkerServesEveryRequestAndRestoresAfterTheLast) {
  core_test::LogCapture log;
  auto table = std::make_shared<FakeOutputEndpoints>();
  table->set("speakers", {});
  table->set("user-muted", FakeEndpoint{.muted = true});
  OutputMuteRegistry registry(table, kFast);
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  EXPECT_EQ(registry.users(), 2u);
  ASSERT_TRUE(core_test::wait_until([&] { return table->get("speakers").muted; }));
  table->set("headphones", {});  // plugged in during the recording
  ASSERT_TRUE(core_test::wait_until([&] { return table->get("headphones").muted; }));
  registry.release_output_mute();
  EXPECT_TRUE(table->get("speakers").muted);
  registry.release_output_mute();
  EXPECT_FALSE(table->get("speakers").muted);
  EXPECT_FALSE(table->get("headphones").muted);
  EXPECT_TRUE(table->get("user-muted").muted);
  EXPECT_EQ(table->opened(), 1);
  // Two, because speakers and user-muted were there at the start and headphones came later. The
  // endpoint that was already muted is counted as well.
  EXPECT_TRUE(log.has("[output-mute] recording active endpoints=2"));
  EXPECT_TRUE(log.has("[output-mute] restored"));
  registry.release_output_mute();  // without a request: nothing
  EXPECT_EQ(registry.users(), 0u);

  // A later request gets a fresh worker with a fresh state.
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(core_test::wait_until([&] { return table->get("speakers").muted; }));
  registry.release_output_mute();
  EXPECT_EQ(table->opened(), 2);
  EXPECT_FALSE(table->get("speakers").muted);
}

TEST(OutputMuteRegistry, AnEndpointThatCannotBeRestoredIsTriedThreeTimesAndReported) {
  core_test::LogCapture log;
  auto table = std::make_shared<FakeOutputEndpoints>();
  table->set("speakers", {});
  table->set("usb", {});
  OutputMuteRegistry registry(table, kFast);
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(core_test::wait_until([&] { return table->get("usb").muted && table->get("speakers").muted; }));
  table->change("usb", [](FakeEndpoint& e) { e.fail_set = true; });
  // Taken once both are muted. Passes in the steady state set nothing, so the difference of 3
  // counts the restore attempts alone. speakers is restored although usb keeps failing.
  const int sets_before = table->get("usb").sets;
  registry.release_output_mute();
  EXPECT_EQ(table->get("usb").sets - sets_before, 3);
  EXPECT_TRUE(table->get("usb").muted);
  EXPECT_FALSE(table->get("speakers").muted);
  EXPECT_TRUE(log.has("[output-mute] restore incomplete endpoints=1 error=SetMute failed"));
}

// The open error is in place before the worker starts. The worker logs it and ends without muting
// anything, but requests still count, so callers can pair each request with a release whether or
// not muting works.
TEST(OutputMuteRegistry, AWorkerWithoutItsSessionEndsAndRequestsAreStillCounted) {
  core_test::LogCapture log;
  auto table = std::make_shared<FakeOutputEndpoints>();
  table->set("speakers", {});
  table->set_open_error("CO_E_NOTINITIALIZED");
  OutputMuteRegistry registry(table, kFast);
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(core_test::wait_until([&] { return log.has("[output-mute] COM initialization failed: CO_E_NOTINITIALIZED"); }));
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  EXPECT_EQ(registry.users(), 2u);
  registry.release_output_mute();
  registry.release_output_mute();
  EXPECT_EQ(registry.users(), 0u);
  EXPECT_FALSE(table->get("speakers").muted);
}

// The program's end, with a request that a stuck capture thread will never give back: what was
// muted is unmuted at once, and nothing is muted after it.
TEST(OutputMuteRegistry, ShuttingDownRestoresWhateverRequestsAreOutstandingAndRefusesNewOnes) {
  core_test::LogCapture log;
  auto table = std::make_shared<FakeOutputEndpoints>();
  table->set("speakers", {});
  table->set("user-muted", FakeEndpoint{.muted = true});
  OutputMuteRegistry registry(table, kFast);
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(core_test::wait_until([&] { return table->get("speakers").muted; }));
  // Two requests are still open, yet this one call brings the count to 0, and the restore is done
  // when it returns.
  registry.shut_down();
  EXPECT_FALSE(table->get("speakers").muted);
  EXPECT_TRUE(table->get("user-muted").muted);
  EXPECT_TRUE(log.has("[output-mute] restored"));
  EXPECT_EQ(registry.users(), 0u);

  // The request is not taken: the count stays at 0 and no second session is opened.
  EXPECT_FALSE(registry.spawn_output_mute_worker());
  registry.release_output_mute();  // the stuck capture's late give-back
  EXPECT_EQ(registry.users(), 0u);
  EXPECT_FALSE(table->get("speakers").muted);
  EXPECT_EQ(table->opened(), 1);
}

}  // namespace
}  // namespace velmora::output_mute
