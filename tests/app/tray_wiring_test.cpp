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
    auto access = store::testing::open_test_store(core.folder.path(), {std::shared_ptr<void>(), &credentials.form});
    if (access) core.app.manage(state::new_app_state(std::move(access)));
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
