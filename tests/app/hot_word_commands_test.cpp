// The hot-word and correction rows through the command table, and the
// outbox's application entry points, over the headless shell.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/personalization_wiring.h"
#include "common/json/record.h"
#include "realtime/signing.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/core_test_support.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;
using core_test::wait_until;

// Drives each command by name and JSON text through the real invoke handler, from a single window
// called main. SetUp registers no login session, so a test sees the state before sign-in support
// exists until it manages a session itself.
class HotWordRows : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.app.manage(state::new_app_state(std::make_unique<FakeStore>()));
    core.add_window("main");
  }

  // Invoking may return before the row has settled, so this polls first. It uses EXPECT because a
  // function that returns a value cannot use ASSERT; after a timeout the caller still gets a copy,
  // with settled false.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args) {
    auto record = core.shell.invoke("main", command, args);
    EXPECT_TRUE(wait_until([&] { return core.shell.outcome(*record).settled; })) << command << " never settled";
    // The rows settle on the runtime's threads: what the test reads is a copy taken under the lock.
    return std::make_shared<shell::CallRecord>(core.shell.outcome(*record));
  }

  // Signed parameters as JSON text. They are already an object, so the tests splice them into the
  // argument strings without quotes.
  std::string params = json::to_text(realtime::sign_with_keys(
      realtime::assemble_signing_context("abc", "1.1.0", "100x100", "direct"), "k", "s", 1));
  CoreApp core;
};

// The order of the blocks matters: argument errors and the unregistered session come first,
// because the session managed halfway through stays for the rest of the test.
TEST_F(HotWordRows, ReadTheirTypedArgumentsAndRejectWithTheErrorObject) {
  // Arguments are read by their records before anything else.
  auto short_payload = call("submit_generation_correction", R"({"signedParams":)" + params + R"(,"payload":["g","POLISH","a","b"]})");
  // Four elements are refused; the call table below sends the same payload with a fifth, the
  // number 1, and gets past the reading of arguments.
  EXPECT_FALSE(short_payload->ok);
  // An argument error is a plain JSON string, not an error object. Comparing rfind(prefix, 0) with
  // 0 tests that the text starts with the prefix.
  EXPECT_EQ(nlohmann::json::parse(short_payload->json).get<std::string>().rfind("invalid args `payload`", 0), 0u) << short_payload->json;
  auto bad_item = call("create_hot_words", R"({"signedParams":)" + params + R"(,"items":[{"word":"w"}]})");
  EXPECT_FALSE(bad_item->ok);
  EXPECT_EQ(nlohmann::json::parse(bad_item->json).get<std::string>().rfind("invalid args `items`", 0), 0u) << bad_item->json;
  // 256 is one above the largest value a byte can hold.
  auto bad_byte = call("import_hot_words", R"({"signedParams":)" + params + R"(,"fileName":"w.txt","bytes":[256]})");
  EXPECT_EQ(nlohmann::json::parse(bad_byte->json).get<std::string>().rfind("invalid args `bytes`", 0), 0u) << bad_byte->json;

  // Until the account module registers its session the commands wait for it.
  auto early = call("list_hot_words", R"({"signedParams":)" + params + R"(,"page":0,"limit":10})");
  EXPECT_NE(early->json.find("is not available in this build"), std::string::npos) << early->json;

  // The conversion to a base pointer decides the type given to manage; a pointer to the scripted
  // class would be another type.
  core.app.manage(std::shared_ptr<realtime::LoginSession>(std::make_shared<realtime::testing::ScriptedLoginSession>()));
  // Compared as whole text below, so member order and spacing count as well as the values.
  const std::string unavailable =
      R"({"status":0,"code":"PERSONALIZATION_ACCOUNT_UNAVAILABLE","message":"当前账号标识不可用，请等待登录状态同步后重试。","retryable":true,"traceId":""})";
  // Each entry holds a command and the arguments that follow signedParams, without braces. The
  // delete_hot_word row becomes {"signedParams":{...},"hotWordId":"h"}. Every row is well formed,
  // so the account is what stops it; that includes an import with no bytes and an id with a slash.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_hot_words", R"("page":0,"limit":10,"keyword":null)"},
      {"create_hot_word", R"("word":"w")"},
      {"update_hot_word", R"("hotWordId":"a/b","word":"w")"},
      {"delete_hot_word", R"("hotWordId":"h")"},
      {"batch_delete_hot_words", R"("hotWordIds":["h"])"},
      {"import_hot_words", R"("fileName":"w.csv","bytes":[])"},
      {"get_account_polish_config", R"("expectedLogin":{"loggedIn":false})"},
      {"submit_suggestion_action", R"("correctionId":"c","action":"REJECTED","words":[])"},
      {"submit_generation_correction", R"("payload":["g","POLISH","a","b",1])"},
  };
  for (const auto& [command, rest] : calls) {
    auto record = call(command, R"({"signedParams":)" + params + "," + rest + "}");
    EXPECT_FALSE(record->ok) << command;
    EXPECT_EQ(record->json, unavailable) << command;
  }
  // Checks that come before the account.
  auto batch = call("create_hot_words", R"({"signedParams":)" + params + R"(,"items":[]})");
  // The same session is still registered, so a 400 here instead of the account error shows that
  // the size of the batch is checked first.
  EXPECT_EQ(batch->json, R"({"status":400,"code":"HOT_WORD_IMPORT_FILE_INVALID","message":"一次请添加 1～100 个词条。","retryable":false,"traceId":""})");
  auto patch = call("update_account_polish_config", R"({"signedParams":)" + params + R"(,"expectedLogin":{"loggedIn":false},"patch":[]})");
  EXPECT_EQ(patch->json, R"({"status":400,"code":"INVALID_REQUEST","message":"润色配置必须包含开关。","retryable":false,"traceId":""})");
}

// Calls the entry points directly, without the command table, and follows the outbox from
// unregistered to loaded, started and stopped.
TEST(CorrectionOutboxEntryPoints, WorkOnTheRegisteredOutboxInTheDataFolder) {
  CoreApp core;
  core.app.manage(state::new_app_state(std::make_unique<FakeStore>()));
  // Before the outbox is registered the entry points refuse.
  EXPECT_FALSE(app::bind_correction_generation(core.app, "g").has_value());
  EXPECT_FALSE(app::enqueue_correction_job(core.app, {"g", "POLISH", "", "", 0}).has_value());

  ASSERT_TRUE(app::load_app_correction_outbox(core.app).has_value());
  // The pointer is borrowed from the app's state and is null when nothing is registered, hence the
  // ASSERT before it is used.
  auto* outbox = core.app.try_state<personalization::CorrectionOutbox>();
  ASSERT_NE(outbox, nullptr);
  ASSERT_TRUE(outbox->file_path.has_value());
  EXPECT_EQ(*outbox->file_path, core.app.paths().app_data / "personalization-correction-outbox.json");
  // Nobody is signed in here: no generation can be bound to an account.
  auto bound = app::bind_correction_generation(core.app, "g");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message, "当前账号不可用，无法开始个性化纠错跟踪。");
  // The bind above failed, so "g" has no account. The job is refused rather than credited to
  // whoever is current.
  EXPECT_EQ(app::enqueue_correction_job(core.app, {"g", "POLISH", "", "", 0}).error().message,
            "纠错 generationId 未绑定账号或绑定已过期，已拒绝使用当前账号兜底。");

  // The worker starts once and the exit request ends it.
  app::start_app_correction_outbox_recovery(core.app);
  EXPECT_TRUE(outbox->worker_running.load());
  app::stop_app_correction_outbox(core.app);
  // Stopping does not promise that the worker has ended on return, so the flag is polled.
  EXPECT_TRUE(wait_until([&] { return !outbox->worker_running.load(); }));
}

}  // namespace
