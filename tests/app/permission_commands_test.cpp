// The permission rows through the command table, over an opener that holds
// on as xdg-open does until the program it starts has taken the address.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/audio_services.h"
#include "app/commands.h"
#include "permissions/permissions.h"
#include "platform/audio_scripted.h"
#include "platform/output_mute_fake.h"
#include "platform/uri_opener.h"
#include "tests/support/core_test_support.h"
#include "tests/support/staying_xdg_open.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

// Answers once the test lets it go (or, so that a caller stuck with it still
// ends, after ten seconds).
class HeldOpener final : public platform::UriOpener {
 public:
  long open(const std::string& uri) override {
    std::unique_lock lock(mutex_);
    opened_.push_back(uri);
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return answer_.has_value(); });
    const long answer = answer_.value_or(0);
    answer_.reset();
    return answer;
  }

  bool wait_opened(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return opened_.size() >= count; });
  }
  void answer(long value) {
    std::lock_guard lock(mutex_);
    answer_ = value;
    changed_.notify_all();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> opened_;
  std::optional<long> answer_;
};

class PermissionRows : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.app.manage(state::new_app_state(std::make_unique<core_test::FakeStore>()));
    core.app.manage(std::make_shared<permissions::PermissionsState>());
    auto services = std::make_shared<permissions::PermissionServices>();
    services->opener = opener;
    core.app.manage(std::move(services));
  }

  std::shared_ptr<HeldOpener> opener = std::make_shared<HeldOpener>();
  core_test::CoreApp core;
};

// A sync row answers on the main thread, which must not wait for the opener's
// child: the answer comes later, and it is still the opener's.
TEST_F(PermissionRows, OpenPermissionSettings_WaitsForTheOpenerOffTheMainThread_AndAnswersWithItsResult) {
  struct Case {
    const char* name;
    long opener_answer;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"opened", 33, true, "null"},
      {"no handler", 31, false, "\"无法打开 Windows 麦克风隐私设置（ShellExecuteW=31）。\""},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = core.shell.invoke("main", "open_permission_settings", R"({"kind":"microphone"})");
    ASSERT_TRUE(opener->wait_opened(++opened));
    EXPECT_FALSE(core.shell.outcome(*record).settled) << "the call waited for the opener on the main thread";
    opener->answer(c.opener_answer);
    ASSERT_TRUE(core_test::wait_until([&] { return core.shell.outcome(*record).settled; }, 10s));
    const auto outcome = core.shell.outcome(*record);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.json, c.json);
    EXPECT_EQ(outcome.settle_count, 1);
  }
  EXPECT_EQ(opener->opened(), (std::vector<std::string>(2, "ms-settings:privacy-microphone")));

  EXPECT_EQ(core.call("main", "open_permission_settings", R"({"kind":"accessibility"})"),
            (std::pair<bool, std::string>{false, "Windows 不需要辅助功能权限。"}));
  EXPECT_EQ(opener->opened().size(), 2u) << "nothing is opened for accessibility";
}

// The program's settle for the settings page's opener.
constexpr std::chrono::milliseconds kSettle{1000};

// The row with the desktop's own opener, as the program runs it: a settings
// page that stays open holds nothing past the settle, and the page hears.
TEST_F(PermissionRows, OpenPermissionSettings_AnswersWhileTheOpenedPageStaysOpen) {
  core_test::StayingXdgOpen handler;
  core.app.try_state<permissions::PermissionServices>()->opener = platform::make_uri_opener(kSettle);
  auto record = core.shell.invoke("main", "open_permission_settings", R"({"kind":"microphone"})");
  const bool settled = core_test::wait_until([&] { return core.shell.outcome(*record).settled; });
  handler.restore_path();
  EXPECT_TRUE(settled) << "the call waited for the opened page to close";
  EXPECT_GT(handler.started(), 0);
  handler.end();
  ASSERT_TRUE(core_test::wait_until([&] { return core.shell.outcome(*record).settled; }, 10s));
  const auto outcome = core.shell.outcome(*record);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, "null");
}

// xdg-open that finds no handler (as for "ms-settings:" on a Linux desktop)
// ends at once with 3: the page hears that the settings could not be opened.
TEST_F(PermissionRows, OpenPermissionSettings_AHandlerThatFindsNoneIsReported) {
  core_test::TempDir folder;
  const auto script = folder.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (folder.path().string() + ":" + saved_path).c_str(), 1);
  core.app.try_state<permissions::PermissionServices>()->opener = platform::make_uri_opener(kSettle);
  auto record = core.shell.invoke("main", "open_permission_settings", R"({"kind":"microphone"})");
  const bool settled = core_test::wait_until([&] { return core.shell.outcome(*record).settled; }, 10s);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(settled);
  const auto outcome = core.shell.outcome(*record);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.json.find("ShellExecuteW=31"), std::string::npos) << outcome.json;
}

// The program's own wiring of the microphone report: a minimised main window is shown, restored
// and focused before the notice is sent to it, as the main window's own show does.
TEST(PermissionReport, MicrophoneReport_BringsAMinimisedMainWindowBackWithTheFocus) {
  core_test::CoreApp core;
  core.shell.on_invoke([&core](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
  core.add_window("main");
  core.add_window("recorder");
  core.app.manage(state::new_app_state(std::make_unique<core_test::FakeStore>()));
  app::start_native_audio(core.app, {std::make_shared<platform::audio::ScriptedAudioHost>(),
                                     std::make_shared<platform::output_mute::FakeOutputEndpoints>(), {}});
  ASSERT_TRUE(core.shell.minimize("main").has_value());

  const auto [ok, reply] =
      core.call("recorder", "report_permission_required", R"({"payload":{"kind":"microphone","reason":"recording"}})");
  EXPECT_TRUE(ok) << reply;
  const auto main = core.shell.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(app::shut_down_native_audio(core.app, std::chrono::steady_clock::now() + 10s));
}

}  // namespace
