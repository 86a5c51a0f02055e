// The update commands as the page calls them, over the program's own setup
// step. This program has a folder of its own: it sets the process's channel
// configuration once, to a stand-in on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/update_commands.h"
#include "channel/channel.h"
#include "tests/support/core_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/updates/minisign_keys.h"
#include "updates/pending_update.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;
using core_test::wait_until;

// One server serves the whole program, since the channel configuration that carries its address is
// set only once. Every test shares its handlers and its request log.
test_support::LocalHttpServer& stand_in() {
  static test_support::LocalHttpServer server;
  return server;
}

// How the stand-in answers an update check: no update (204), a release whose
// installer it then never sends, or not at all. A held request waits until
// its test ends, far past any bound of the program's exit.
struct StandInPlan {
  enum class Check { none, release, held };
  // Atomic because the test thread sets it while server threads read it. The release text and the
  // flag below are guarded by the mutex instead.
  std::atomic<Check> check{Check::none};
  std::string release_json;
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;

  // Returns at once if the release has already happened, since the wait tests the flag first. The
  // 30 seconds bound a handler that nobody lets go.
  void hold() {
    std::unique_lock lock(mutex);
    released_changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
  }
  // The flag is set under the lock, so a handler between testing it and falling asleep cannot miss
  // the notification.
  void release_held() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_changed.notify_all();
  }
};

StandInPlan& plan() {
  static StandInPlan plan;
  return plan;
}

class UpdateCommands : public ::testing::Test {
 protected:
  // Runs once for the suite, because the channel cell is set once per process. The handlers look
  // the plan up on each request, so a test changes the answer through the plan and not by
  // registering a handler again.
  static void SetUpTestSuite() {
    stand_in().get("/app/update", [](const httplib::Request&, httplib::Response& response) {
      switch (plan().check.load()) {
        case StandInPlan::Check::none:
          response.status = 204;
          return;
        case StandInPlan::Check::release: {
          std::lock_guard lock(plan().mutex);
          response.set_content(plan().release_json, "application/json");
          return;
        }
        case StandInPlan::Check::held:
          plan().hold();
          response.status = 204;
          return;
      }
    });
    stand_in().get("/download/setup.exe", [](const httplib::Request&, httplib::Response& response) {
      // The download is held whatever the plan says, and it ends in 404, so no test here receives
      // installer bytes.
      plan().hold();
      response.status = 404;
    });
    channel::ChannelConfig config = channel::default_channel_config();
    config.update_endpoint_url = stand_in().base_url() + "/app/update";
    ASSERT_TRUE(channel::process_channel_cell().set(config).has_value());
  }

  // Each test has its own app and store, but the server and the plan outlive it. The request log,
  // the kind of answer and the released flag, which TearDown leaves true, are therefore reset
  // here.
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.app.manage(state::new_app_state(std::make_unique<FakeStore>()));
    stand_in().clear_requests();
    plan().check = StandInPlan::Check::none;
    std::lock_guard lock(plan().mutex);
    plan().released = false;
  }

  // Lets a held handler finish with its test instead of waiting out its 30 seconds.
  void TearDown() override { plan().release_held(); }

  // Until the stand-in has been sent a request for `path`.
  static bool requested(const std::string& path) {
    return wait_until([&] {
      for (const auto& request : stand_in().requests()) {
        if (request.path == path) return true;
      }
      return false;
    }, std::chrono::seconds(10));
  }

  // The program's exit: the runtime stops within the grace it is given
  // there, with every one of its threads joined, and the call in flight is
  // answered as cancelled.
  void quit_and_expect_cancelled(const std::shared_ptr<shell::CallRecord>& record) {
    // The stop comes first and the reply is collected afterwards: settled_outcome still runs the
    // shell's pending work on this thread once the runtime is down.
    EXPECT_TRUE(core.runtime.stop(std::chrono::seconds(5))) << "a thread was still inside the update request";
    const auto outcome = settled_outcome(record, "the update command");
    ASSERT_TRUE(outcome->settled);
    EXPECT_FALSE(outcome->ok);
    // A failed call's JSON is a plain string. The conversion throws if it is anything else, which
    // fails the test.
    const std::string message = nlohmann::json::parse(outcome->json);
    EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
  }

  Result<void> setup(const std::string& key) {
    return app::setup_updater(core.app, key, [this](state::App&, const std::optional<std::string>& version) {
      std::lock_guard lock(mutex);
      notices.push_back(version);
    });
  }

  // The call's outcome once settled, read under the lock its reply fills it under.
  std::shared_ptr<shell::CallRecord> settled(const std::string& command, const std::string& args) {
    return settled_outcome(core.shell.invoke("main", command, args), command);
  }
  std::shared_ptr<shell::CallRecord> settled_outcome(const std::shared_ptr<shell::CallRecord>& record,
                                                     const std::string& command) {
    // Filled with a copy on each poll, so the caller can read the fields without the shell's lock.
    auto outcome = std::make_shared<shell::CallRecord>();
    EXPECT_TRUE(wait_until([&] {
      // The test has no event loop, so the shell's pending work is run on each poll before the
      // outcome is read.
      core.shell.run_pending();
      *outcome = core.shell.outcome(*record);
      return outcome->settled;
    })) << command << " never settled";
    // Returned even when the call never settled, so callers check ok or settled before relying on
    // the text.
    return outcome;
  }

  CoreApp core;
  std::mutex mutex;
  std::vector<std::optional<std::string>> notices;
};

TEST_F(UpdateCommands, WithoutAPublicKeyTheUpdaterIsOffAndNothingIsRequested) {
  core_test::LogCapture log;
  // A key of blanks alone counts as no key: the setup succeeds, logs one line and leaves the
  // updater off.
  ASSERT_TRUE(setup("  ").has_value());
  EXPECT_EQ(log.count("app updater is disabled because VELMORA_UPDATER_PUBLIC_KEY was not set at build time"), 1);
  auto record = settled("check_for_update", R"({"entry":"setting"})");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(record->json, R"({"configured":false,"available":false,"currentVersion":"1.1.0"})");
  EXPECT_EQ(stand_in().request_count(), 0u);
  auto install = settled("install_update", R"({"offerId":null,"onEvent":{"__velmoraChannel":1}})");
  // With the updater off, an installation reports an expired offer, not a separate error for the
  // missing configuration.
  EXPECT_EQ(nlohmann::json::parse(install->json), "UPDATE_OFFER_EXPIRED");
}

TEST_F(UpdateCommands, AKeyThatIsNoMinisignKeyFailsTheSetupAndRegistersNothing) {
  EXPECT_FALSE(setup("bm90IGEga2V5").has_value());
  // A failed setup leaves no PendingUpdate in the app's state, so no command can find a half-made
  // updater there.
  EXPECT_EQ(core.app.try_state<updates::PendingUpdate>(), nullptr);
}

TEST_F(UpdateCommands, ChecksTheConfiguredEndpointWithTheStoresDeviceAndTellsTheNotice) {
  updates_test::MinisignKeys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(setup(keys.public_key_base64()).has_value());
  auto record = settled("check_for_update", R"({"entry":"startup"})");
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(record->json, R"({"configured":true,"available":false,"currentVersion":"1.1.0"})");
  ASSERT_EQ(stand_in().request_count(), 1u);
  const auto sent = stand_in().requests().front();
  EXPECT_EQ(sent.query.find("id")->second, "device-1");
  EXPECT_EQ(sent.query.find("vmuuid")->second, "device-1");
  EXPECT_EQ(sent.query.count("sign"), 1u);
  // The first entry is the withdrawal at the start of the check and the second its result. With an
  // offer found, the second would hold the version.
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(UpdateCommands, RefusesAnEntryInAnotherLetterCaseBeforeTheBodyRuns) {
  // The updater is off here, yet the wrong entry is still an error, so it is refused while the
  // arguments are read.
  ASSERT_TRUE(setup("").has_value());
  auto record = settled("check_for_update", R"({"entry":"Setting"})");
  EXPECT_FALSE(record->ok);
  const std::string message = nlohmann::json::parse(record->json);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(message.rfind("invalid args `entry` for command `check_for_update`", 0), 0u) << message;
}

TEST_F(UpdateCommands, AQuitEndsACheckTheServiceNeverAnswers) {
  updates_test::MinisignKeys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(setup(keys.public_key_base64()).has_value());
  plan().check = StandInPlan::Check::held;
  auto record = core.shell.invoke("main", "check_for_update", R"({"entry":"setting"})");
  // Waiting for the request to arrive makes sure that the stop meets a check already on the wire
  // and not one still queued.
  ASSERT_TRUE(requested("/app/update"));
  quit_and_expect_cancelled(record);
}

TEST_F(UpdateCommands, AQuitEndsADownloadTheServiceNeverSends) {
  updates_test::MinisignKeys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(setup(keys.public_key_base64()).has_value());
  {
    // The check's handler reads this text under the same lock on a server thread.
    std::lock_guard lock(plan().mutex);
    plan().release_json = R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":")" + stand_in().base_url() +
                          R"(/download/setup.exe","signature":")" + keys.sign("MZ installer") + R"("}}})";
  }
  plan().check = StandInPlan::Check::release;
  // The installation needs the id of an offer that is held, so a full check has to settle first.
  auto offer = settled("check_for_update", R"({"entry":"setting"})");
  ASSERT_TRUE(offer->ok) << offer->json;
  const std::string offer_id = nlohmann::json::parse(offer->json)["offerId"];
  // Invoked without waiting for an outcome: the download is held, so the call settles only once
  // the stop cancels it.
  auto record = core.shell.invoke(
      "main", "install_update", nlohmann::json{{"offerId", offer_id}, {"onEvent", {{"__velmoraChannel", 1}}}}.dump());
  ASSERT_TRUE(requested("/download/setup.exe"));
  quit_and_expect_cancelled(record);
}

}  // namespace
