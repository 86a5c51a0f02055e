/*
 * Runs the signing-context and signed account commands through the real invoke handler and checks
 * the JSON a page would receive. The fixture puts a fake store into the app state and keeps a
 * pointer to it, so a test can change the device id between calls. Commands are sent from the
 * recorder window, which each test must add before its first call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/core_test_support.h"
#include "app/commands.h"
#include "common/json/record.h"
#include "realtime/signing.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;
using core_test::wait_until;

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    auto owned = std::make_unique<FakeStore>();
    // Taken before ownership moves into the app state; the pointer stays usable as long as core
    // keeps that state.
    store = owned.get();
    // This id comes back as the imei member of the signing context.
    store->device_id = std::optional<std::string>("abc");
    core.app.manage(state::new_app_state(std::move(owned)));
  }

  // The outcome is read under the lock its reply fills it under: a reply settled on another thread
  // may show `settled` before its text.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args = "{}") {
    auto record = core.shell.invoke("recorder", command, args);
    auto outcome = std::make_shared<shell::CallRecord>();
    EXPECT_TRUE(wait_until([&] {
      *outcome = core.shell.outcome(*record);
      return outcome->settled;
    })) << command << " never settled";
    return outcome;
  }

  CoreApp core;
  FakeStore* store = nullptr;
};

// The screen falls back to 100x100 in two cases: without a main window, and with one but no
// monitors.
TEST_F(ServiceCommands, SigningContextCarriesThePrimaryDisplayOfTheMainWindow) {
  core.add_window("recorder");
  auto without_main = call("get_realtime_ticket_signing_context");
  ASSERT_TRUE(without_main->ok) << without_main->json;
  EXPECT_EQ(nlohmann::json::parse(without_main->json)["screen"], "100x100");

  core.add_window("main");
  // The secondary monitor is listed first, so code that took the first entry would report
  // 1280x1024 instead of 2560x1440.
  shell::Monitor side;
  side.position = {-1280, 0};
  side.size = {1280, 1024};
  shell::Monitor primary;
  primary.size = {2560, 1440};
  primary.primary = true;
  core.shell.set_monitors({side, primary});
  auto with_main = call("get_realtime_ticket_signing_context");
  ASSERT_TRUE(with_main->ok) << with_main->json;
  const auto context = nlohmann::json::parse(with_main->json);
  EXPECT_EQ(context["screen"], "2560x1440");
  EXPECT_EQ(context["imei"], "abc");
  EXPECT_EQ(context["abtest"], "4");
  // Pins the number of members, so one added or dropped fails here even if the values above still
  // match.
  EXPECT_EQ(context.size(), 12u);

  core.shell.set_monitors({});
  EXPECT_EQ(nlohmann::json::parse(call("get_realtime_ticket_signing_context")->json)["screen"], "100x100");

  // The store cannot give a device id: the service error object.
  store->device_id = make_error(ErrorCode::io_failed, "disk full");
  auto refused = call("get_realtime_ticket_signing_context");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, R"({"status":0,"code":"REALTIME_CONFIG_INVALID","message":"disk full","retryable":false,"traceId":""})");
}

TEST_F(ServiceCommands, SignedCommandsReadTheirParameters_AndWaitForTheAccountModule) {
  core.add_window("recorder");
  // An object with just product is not a full set of signed parameters, so the call fails while
  // its arguments are read, before any session is needed.
  auto bad = call("get_weekly_usage", R"({"signedParams":{"product":"nimbra"}})");
  EXPECT_FALSE(bad->ok);
  // The conversion to a string throws if the error is an object, so this also checks that argument
  // errors are plain text.
  const std::string message = nlohmann::json::parse(bad->json);
  EXPECT_EQ(message.rfind("invalid args `signedParams` for command `get_weekly_usage`", 0), 0u) << message;

  const std::string params = velmora::json::to_text(realtime::sign_with_keys(
      realtime::assemble_signing_context("abc", "1.1.0", "100x100", "direct"), "k", "s", 1));
  // No login session is registered in this fixture, so complete parameters take each command as
  // far as the account and no further.
  for (const char* command : {"get_realtime_ticket", "get_weekly_usage", "get_speech_statistics", "get_target_languages"}) {
    SCOPED_TRACE(command);
    auto record = call(command, R"({"signedParams":)" + params + "}");
    EXPECT_FALSE(record->ok);
    EXPECT_NE(record->json.find("is not available in this build"), std::string::npos) << record->json;
  }
}

}  // namespace
