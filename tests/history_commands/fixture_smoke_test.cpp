// The fixture itself: a loaded store with its history database, a record
// saved for the signed-in account, and a call that waits for its answer.

#include <gtest/gtest.h>

#include "history_command_fixture.h"

namespace velmora::history_commands_test {
namespace {

TEST(HistoryCommandFixture, LoadsAStoreWithItsDatabaseAndAnswersCalls) {
  HistoryCommandApp app;
  app.sign_in("u1");
  app.add_item(HistoryCommandApp::item("h1", "2026-01-02T03:04:05Z", "hello"));
  app.with_store([](store::LocalStore& local) { EXPECT_TRUE(local.has_history_database()); });
  EXPECT_TRUE(std::filesystem::exists(app.app_data() / "velmora-history.sqlite3"));
  auto record = app.call("get_settings");
  ASSERT_TRUE(record->settled);
  EXPECT_TRUE(record->ok) << record->json;
}

}  // namespace
}  // namespace velmora::history_commands_test
