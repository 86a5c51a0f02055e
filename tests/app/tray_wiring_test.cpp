// The tray as the program wires it, over a real store.

#include <gtest/gtest.h>

#include <thread>

#include "app/dictation_commands.h"
#include "app/tray_wiring.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_load.h"
#include "tests/support/core_test_support.h"
#include "tests/support/store_test_support.h"

namespace {

using namespace velmora;

class TrayWiring : public ::testing::Test {
 protected:
  TrayWiring() {
    store::LoadStoreOptions options;
    options.app_data = core.folder.path() / "com.velmora";
    options.credentials = &credentials.form;
    options.seams = store::testing::test_seams();
    auto loaded = store::open_store(core.folder.path(), std::move(options));
    EXPECT_TRUE(loaded.has_value());
    auto general = state::HttpClient::create(std::chrono::seconds(5), {});
    auto account = state::HttpClient::create(std::chrono::seconds(5), {});
    std::shared_ptr<store::CredentialForm> form{std::shared_ptr<void>(), &credentials.form};
    core.app.manage(std::make_shared<state::AppState>(
        std::make_unique<store::LocalStoreAccess>(std::move(loaded).value(), form), std::move(general).value(),
        std::move(account).value(), state::LoginSessionStatus::signed_out));
  }

  store::testing::Credentials credentials;
  core_test::CoreApp core;
};

// A dictation's status changes on the threads that carry it (its completion
// on the blocking pool, the helper's reader): the tray follows on the main
// thread, so that none of them waits for it.
TEST_F(TrayWiring, AStatusChangeOnAWorker_RefreshesTheTrayOnTheMainThread) {
  auto& control = app::register_dictation_control(core.app);
  ASSERT_TRUE(app::create_tray(core.app, [](state::App&, bool) -> Result<void> { return {}; }).has_value());
  ASSERT_TRUE(core.shell.tray().has_value());
  EXPECT_EQ(core.shell.tray()->tooltip, "OrvaneVelmora");

  std::thread worker([&] {
    control.with_session([](commands::DictationSession& s) { s.status = records::RecorderStatus::recording; });
    app::refresh_tray_status(core.app);
  });
  worker.join();
  EXPECT_EQ(core.shell.tray()->tooltip, "OrvaneVelmora") << "the worker changed the tray itself";
  core.shell.run_pending();
  EXPECT_EQ(core.shell.tray()->tooltip, "OrvaneVelmora正在聆听");
}

}  // namespace
