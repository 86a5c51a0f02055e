// The set_settings command through the command table: the stored settings
// come back, reach every window as "settings:changed", and a failed save
// leaves the stored settings as they were.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/core_test_support.h"
#include "app/commands.h"
#include "store/local_store_access.h"
#include "store/store_settings.h"
#include "tests/support/store_test_support.h"

namespace velmora::store {
namespace {

// Runs the command against a LocalStore that saves into a temporary folder, while the neighbouring
// steps are replaced by stubs that succeed or do nothing. The outcome then depends on the store
// and the command, not on shortcuts, autostart or the tray.
class SetSettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.add_window("settings");
    LocalStore store;
    store.path = store_folder_ / "velmora-settings-v2.json";
    store.seams = testing::test_seams();
    auto access = std::make_unique<LocalStoreAccess>(std::move(store), credentials);
    // The pointer must be taken after the store has moved into the access object and before that
    // object moves into the app state. Moving the unique_ptr leaves the object where it is, so the
    // pointer stays valid.
    local = &access->local();
    core.app.manage(state::new_app_state(std::move(access)));
    auto neighbours = std::make_shared<SettingsCommandNeighbours>();
    neighbours->steps.validate_custom_endpoints = [](const records::DictationSettings&) -> Result<void> { return {}; };
    neighbours->steps.register_mode_shortcuts = [](const records::DictationSettings& next, const records::DictationSettings&)
        -> Result<records::DictationSettings> { return next; };
    neighbours->steps.sync_autostart_registration = [](bool) -> Result<void> { return {}; };
    neighbours->steps.apply_theme_preference = [](const std::string&) {};
    neighbours->steps.sync_helper_bindings = []() -> std::optional<Result<void>> { return std::nullopt; };
    neighbours->steps.refresh_tray_status = [] {};
    core.app.manage(std::move(neighbours));
  }

  // Outlives the application, whose store lives in it.
  testing::TempDir store_folder_{"command"};
  std::shared_ptr<testing::Credentials> holder = std::make_shared<testing::Credentials>();
  // Points at the form inside the holder but shares ownership of the whole holder, so the form
  // cannot outlive the object it is part of.
  std::shared_ptr<CredentialForm> credentials{holder, &holder->form};
  core_test::CoreApp core;
  LocalStore* local = nullptr;
};

TEST_F(SetSettingsCommand, StoresRepliesAndTellsEveryWindow) {
  auto record = core.shell.invoke("settings", "set_settings", R"({"settings":{"theme":"dark","uiLanguage":"en"}})");
  ASSERT_TRUE(record->settled);
  ASSERT_TRUE(record->ok) << record->json;
  EXPECT_EQ(nlohmann::json::parse(record->json)["theme"], "dark");
  EXPECT_EQ(local->data.settings.ui_language, "en");
  bool emitted = false;
  // The payload is checked as well as the event name. If the event was emitted more than once, the
  // last one decides.
  for (const auto& event : core.shell.emitted())
    if (event.event == "settings:changed") emitted = nlohmann::json::parse(event.payload_json)["theme"] == "dark";
  EXPECT_TRUE(emitted);
}

TEST_F(SetSettingsCommand, FailedSaveKeepsTheStoredSettings) {
  // Saving needs the folder that holds the settings file, so removing it makes the save fail.
  std::filesystem::remove_all(local->path.parent_path());
  auto record = core.shell.invoke("settings", "set_settings", R"({"settings":{"theme":"dark"}})");
  ASSERT_TRUE(record->settled);
  EXPECT_FALSE(record->ok);
  // "system" is the default theme, so the rejected "dark" must not remain in memory either.
  EXPECT_EQ(local->data.settings.theme, "system");
  for (const auto& event : core.shell.emitted()) EXPECT_NE(event.event, "settings:changed");
}

}  // namespace
}  // namespace velmora::store
