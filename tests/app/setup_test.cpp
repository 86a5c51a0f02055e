/*
 * Runs the application's setup over default services in which most steps are replaced by
 * recorders, and checks step order, timeline, log lines and window state. A world holds the app,
 * the services, the fake store and one result per replaceable step; a test sets store values or
 * results after prepare and then runs setup. Fatal steps must end setup with their error, while
 * logged ones leave a warning and let it go on. The autostart tests also cover the gate that holds
 * the main window hidden until setup ends.
 */
#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "app/run.h"
#include "app/setup.h"
#include "state/app_state.h"
#include "window_lifecycle/window_lifecycle.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;
using core_test::LogCapture;
using core_test::PhaseRecorder;

// Every failure carries the same code, so the tests tell them apart by message. The Error converts
// to whichever Result type a step returns.
Error failure(const char* text) { return make_error(ErrorCode::io_failed, text); }

// Services that record each step they are asked for, over a fake store; a
// test makes one of them fail.
struct SetupWorld {
  // The arguments become the app's command line; the default is a launch without flags.
  explicit SetupWorld(std::vector<std::string> args = {"velmora"}) : core(std::move(args)) {}

  // Must run before run_setup and before a test changes any service, because it assigns all of
  // services anew. Services not replaced here keep their default behaviour, among them the
  // creation of the auxiliary windows. The lambdas capture this, so a prepared world must stay
  // where it is.
  void prepare() {
    auto owned = std::make_unique<FakeStore>();
    store = owned.get();
    // Held here until open_store hands it over, so a world can open its store only once. The raw
    // pointer above stays valid across the move.
    pending_store = std::move(owned);
    services = app::default_services(core.app);
    // The tracker thread would outlive the world it reads.
    services.start_foreground_target_watcher = [](state::App&) {};
    // So would the account prewarm, which also asks the account service.
    services.prewarm_account_session = [](state::App&) {};
    // Copied by value into each lambda, since this local is gone by the time setup calls them. It
    // appends to steps, the record of call order.
    auto step = [this](const char* name) { steps.push_back(name); };
    services.install_log_facility = [this, step](state::App&) -> Result<void> {
      step("log");
      // Read when the step runs, not when it is installed, so a test may set the result after
      // prepare. The other result members work the same way.
      return log_result;
    };
    services.load_channel_config = [step](state::App&) -> Result<app::ChannelSummary> {
      step("channel");
      return app::ChannelSummary{"vendor-b", "track-u"};
    };
    services.open_store = [this, step](state::App&) -> Result<std::unique_ptr<state::StoreAccess>> {
      step("store");
      // A failure returns before the move, so the store stays with the world and the test can
      // still read it.
      if (!store_result.has_value()) return store_result.error();
      return std::unique_ptr<state::StoreAccess>(std::move(pending_store));
    };
    // Wraps the id visibly instead of hashing it, so a test can see which device id went in:
    // device-1 gives MD5(device-1).
    services.crash_reporting_user_id = [](const std::string& device) { return "MD5(" + device + ")"; };
    services.set_error_reporting_user = [this](const std::string& user) { crash_user = user; };
    services.init_sentry_native = [this, step](state::App&, const std::string&) -> Result<void> {
      step("sentry");
      return sentry_result;
    };
    services.set_log_user_id = [this](const std::optional<std::string>& user) { log_user = user; };
    services.remove_legacy_autostart = [this, step]() -> Result<void> {
      step("legacy");
      return legacy_result;
    };
    services.load_correction_outbox = [this, step](state::App&) -> Result<void> {
      step("outbox");
      return outbox_result;
    };
    services.setup_updater = [this, step](state::App&) -> Result<void> {
      step("updater");
      return updater_result;
    };
    // The wanted state is part of the step name, so the order check also proves which value setup
    // passed.
    services.sync_autostart_registration = [this, step](state::App&, bool on) -> Result<void> {
      step(on ? "autostart-on" : "autostart-off");
      return autostart_result;
    };
    services.apply_theme_preference = [this](state::App&, const std::string& theme) { applied_theme = theme; };
    services.create_tray = [this, step](state::App&) -> Result<void> {
      step("tray");
      return tray_result;
    };
    services.start_native_helper_early = [step](state::App&) { step("helper-start"); };
    services.ensure_native_helper_after_login = [step](state::App&, bool sign_in_test) {
      step(sign_in_test ? "helper-with-test" : "helper");
    };
    services.start_sentry_daily_heartbeat = [step](state::App&) { step("heartbeat"); };
    services.windows.signal_main_window_startup = [this, step](const std::string& signal) -> Result<void> {
      // The temporary string lives until the call ends, and step copies the text into the list.
      step(("signal:" + signal).c_str());
      return signal_result;
    };
    // Only these two windows exist before setup; the auxiliary ones have to come from setup
    // itself.
    core.add_window("main");
    core.add_window("settings");
  }

  // Registers the startup visibility first and then runs setup. A test that needs to act between
  // the two makes both calls itself.
  Result<void> run_setup(bool launched_by_autostart = false) {
    services.register_startup_visibility(core.app, launched_by_autostart);
    return app::setup_app(core.app, services);
  }
  // Matches the whole name: after "autostart-off", asking for "autostart" gives false.
  bool ran(const std::string& step) const { return std::find(steps.begin(), steps.end(), step) != steps.end(); }

  // Members are destroyed in reverse order, so the log and phase captures outlive the app declared
  // after them and still take what it writes while closing.
  LogCapture log;
  PhaseRecorder phases;
  CoreApp core;
  app::Services services;
  FakeStore* store = nullptr;
  std::unique_ptr<FakeStore> pending_store;
  std::vector<std::string> steps;
  std::string crash_user;
  std::optional<std::string> log_user;
  std::string applied_theme;
  // A default Result<void> is a success, so every step passes unless a test assigns a failure.
  Result<void> log_result, store_result, sentry_result, legacy_result, outbox_result, updater_result,
      autostart_result, tray_result, signal_result;
};

// Inheriting the world lets tests use its members directly; each test gets a new one.
class Setup : public ::testing::Test, public SetupWorld {
 protected:
  void SetUp() override { prepare(); }
};

// Compares whole lists, so an extra step or phase fails as surely as one out of order.
TEST_F(Setup, RunsEveryStepInItsOrder_AndRecordsTheTimeline) {
  // With no channel stored, the log line checked below reports installChannel=direct.
  store->channel = std::nullopt;
  store->login_facts.user_id = "u-1";
  store->settings.theme = "dark";
  // Leads to autostart-off in the step list.
  store->settings.launch_at_startup = false;
  ASSERT_TRUE(run_setup().has_value());

  // travik is begun before the tray and the windows, and bound after them.
  EXPECT_EQ(steps, (std::vector<std::string>{"log", "channel", "store", "sentry", "outbox", "updater", "helper-start",
                                             "autostart-off", "tray", "helper", "heartbeat"}));
  EXPECT_EQ(phases.names(), (std::vector<std::string>{"setup-enter", "store-ready", "autostart-registration-ready",
                                                      "tray-ready", "island-notice-ready", "recorder-ready",
                                                      "hot-word-toast-ready", "ask-result-ready",
                                                      "language-picker-ready", "login-shortcuts-ready",
                                                      "setup-complete"}));
  EXPECT_EQ(crash_user, "MD5(device-1)");
  EXPECT_EQ(log_user, "u-1");
  EXPECT_EQ(applied_theme, "dark");
  EXPECT_NE(core.app.try_state<state::AppState>(), nullptr);
  EXPECT_NE(core.app.try_state<window_lifecycle::ManagedWindowCloseState>(), nullptr);
  for (const char* label : {"island-notice", "recorder", "hot-word-toast", "ask-result", "language-picker"}) {
    EXPECT_TRUE(core.shell.has_window(label)) << label;
    EXPECT_FALSE(core.shell.window(label)->visible) << label;
  }
  EXPECT_TRUE(log.has("Sentry Native/Crashpad initialized"));
  // The prefix still says anonymous although the user is u-1, because the replaced set_log_user_id
  // merely records the id.
  EXPECT_TRUE(log.has("[velmora_lib][INFO][userId=anonymous] [channel] buildVendor=vendor-b installChannel=direct updateTrack=track-u"));
  // A normal launch decided at entry: setup signals nothing itself.
  EXPECT_FALSE(ran("signal:settings-ready"));
}

// Each case fails one step and names a later recorded step that must not appear. Tray and
// auxiliary windows share "helper", because creating the windows records no step of its own.
TEST_F(Setup, EndsTheStartWithTheErrorOfAFatalStep_AndRunsNothingAfterIt) {
  struct Case {
    const char* step;
    std::function<void(SetupWorld&)> fail;
    const char* error;
    const char* first_step_not_run;
  };
  // Channel, store and outbox errors get a prefix that says what failed; the others must arrive
  // unchanged. A failing store thus reads "failed to initialize store: bad store".
  const std::vector<Case> cases = {
      {"log facility", [](SetupWorld& s) { s.log_result = failure("cannot create the log directory"); },
       "cannot create the log directory", "channel"},
      {"channel", [](SetupWorld& s) {
         // The channel step has no result member, so the whole function is replaced.
         s.services.load_channel_config = [](state::App&) -> Result<app::ChannelSummary> {
           return failure("vendor.dat is damaged");
         };
       },
       "failed to initialize channel configuration: vendor.dat is damaged", "store"},
      {"store", [](SetupWorld& s) { s.store_result = failure("bad store"); }, "failed to initialize store: bad store",
       "sentry"},
      {"device id", [](SetupWorld& s) { s.store->device_id = failure("保存失败"); }, "保存失败", "sentry"},
      {"outbox", [](SetupWorld& s) { s.outbox_result = failure("no folder"); },
       "failed to initialize personalization correction outbox: no folder", "updater"},
      {"updater", [](SetupWorld& s) { s.updater_result = failure("updater plugin"); }, "updater plugin", "autostart-on"},
      {"tray", [](SetupWorld& s) { s.tray_result = failure("no tray"); }, "no tray", "helper"},
      {"auxiliary windows",
       [](SetupWorld& s) { s.services.create_auxiliary_windows = [](state::App&) -> Result<void> { return failure("window"); }; },
       "window", "helper"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.step);
    // A new world per case keeps steps, phases and log from carrying over. The test's own
    // inherited world is never run, so the checks must go through this one.
    SetupWorld fixture;
    fixture.prepare();
    // After prepare, which would otherwise overwrite a replaced service.
    entry.fail(fixture);
    auto result = fixture.run_setup();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, entry.error);
    EXPECT_FALSE(fixture.ran(entry.first_step_not_run)) << "ran after the failure";
    const auto names = fixture.phases.names();
    // The timeline must not claim completion when setup ended early.
    EXPECT_EQ(std::count(names.begin(), names.end(), "setup-complete"), 0);
  }
}

// Two steps fail in one run, so the first failure must not keep the second from being reached and
// logged.
TEST_F(Setup, LogsTheFailuresOfLoggedSteps_AndGoesOn) {
  sentry_result = failure("sentry.dll is missing");
  autostart_result = failure("启用开机自启动失败：x");
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_EQ(log.count("Sentry Native/Crashpad disabled: "), 1);
  EXPECT_TRUE(log.has("[velmora_lib][WARN][userId=anonymous] Sentry Native/Crashpad disabled: sentry.dll is missing"));
  EXPECT_FALSE(log.has("Sentry Native/Crashpad initialized"));
  EXPECT_TRUE(log.has("[WARN][userId=anonymous] failed to sync autostart preference: 启用开机自启动失败：x"));
  // The heartbeat is the last recorded step of a normal start, so its presence shows that setup
  // got to the end.
  EXPECT_TRUE(ran("heartbeat"));
}

// Covers when the removal is tried and when its completion is saved; in all cases setup itself
// succeeds.
TEST_F(Setup, CleansUpTheLegacyAutostartOnce_AndOnlyRecordsItWhenTheRemovalWorked) {
  struct Case {
    const char* name;
    bool legacy;
    bool complete;
    bool removal_fails;
    bool save_fails;
    bool expect_removal;
    bool expect_complete;
    int expect_saves;
    const char* warning;
  };
  // When the removal fails, nothing is saved and the cleanup stays due. When the save fails, the
  // removal has already run, saves is still 1 because the attempt counts, and the flag in the
  // store stays true.
  const std::vector<Case> cases = {
      {"legacy, not done yet", true, false, false, false, true, true, 1, nullptr},
      {"already done", true, true, false, false, false, true, 0, nullptr},
      {"not a legacy installation", false, false, false, false, false, false, 0, nullptr},
      {"removal fails", true, false, true, false, true, false, 0, "failed to clean up legacy autostart registration: denied"},
      {"save fails", true, false, false, true, true, true, 1, "failed to record legacy autostart cleanup: disk full"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    SetupWorld fixture;
    fixture.prepare();
    fixture.store->legacy = entry.legacy;
    fixture.store->cleanup_complete = entry.complete;
    if (entry.removal_fails) fixture.legacy_result = failure("denied");
    if (entry.save_fails) fixture.store->save_result = failure("disk full");
    // Hides the inherited member of the same name, which belongs to the world that is not run
    // here.
    FakeStore* store = fixture.store;
    ASSERT_TRUE(fixture.run_setup().has_value());
    EXPECT_EQ(fixture.ran("legacy"), entry.expect_removal);
    EXPECT_EQ(store->cleanup_complete, entry.expect_complete);
    EXPECT_EQ(store->saves, entry.expect_saves);
    // A null warning means the log is not checked for that case.
    if (entry.warning != nullptr) EXPECT_TRUE(fixture.log.has(entry.warning));
  }
}

// The same world, with the autostart flag on the command line. The visibility gate does not get it
// from there: each test also passes true when registering.
class AutostartSetup : public ::testing::Test, public SetupWorld {
 protected:
  AutostartSetup() : SetupWorld({"velmora", "--autostart"}) {}
  void SetUp() override { prepare(); }
};

TEST_F(AutostartSetup, KeepsTheMainWindowHidden_WhenTheSettingsSaySo) {
  store->settings.hide_main_window_on_startup = true;
  ASSERT_TRUE(run_setup(/*launched_by_autostart=*/true).has_value());
  EXPECT_FALSE(ran("signal:settings-ready"));
}

// An early signal reaches the real gate, which accepts it but keeps the window hidden. Setup must
// then signal once more at its end, and an error from that signal is logged without failing the
// start.
TEST_F(AutostartSetup, ShowsTheMainWindowAtTheEnd_WhenASignalCameEarlyAndTheSettingsAllowIt) {
  store->settings.hide_main_window_on_startup = false;
  // Keeps the recording version, to be put back before setup runs.
  auto signal = services.windows.signal_main_window_startup;
  services.register_startup_visibility(core.app, true);
  // The first form of the gate, as the page load would call it.
  services.windows.signal_main_window_startup = app::default_services(core.app).windows.signal_main_window_startup;
  ASSERT_TRUE(services.windows.signal_main_window_startup("page-load").has_value());
  EXPECT_FALSE(core.shell.window("main")->visible) << "held until the end of setup";
  // From here the final signal is recorded and returns signal_result instead of showing the
  // window.
  services.windows.signal_main_window_startup = signal;
  signal_result = failure("主窗口尚未创建。");
  // Called directly because run_setup would register the visibility a second time, after the early
  // signal.
  ASSERT_TRUE(app::setup_app(core.app, services).has_value());
  EXPECT_TRUE(ran("signal:settings-ready"));
  EXPECT_TRUE(log.has("failed to show main window after startup settings: 主窗口尚未创建。"));
}

// "Main" and "main2" guard against a comparison that ignores case or matches just the start of the
// label.
TEST(ConfiguredWindows, LoseTheirFrameOnlyWhenLabelledExactlyMainOrSettings) {
  std::vector<shell::WindowDescription> windows(5);
  const std::vector<std::string> labels = {"main", "settings", "Main", "main2", "recorder"};
  for (std::size_t index = 0; index < labels.size(); ++index) windows[index].label = labels[index];
  windows[4].title = "kept";
  // Changes the list in place; the title set above shows that other fields are left alone.
  app::disable_configured_frames(windows);
  EXPECT_FALSE(windows[0].decorations);
  EXPECT_FALSE(windows[1].decorations);
  EXPECT_TRUE(windows[2].decorations);
  EXPECT_TRUE(windows[3].decorations);
  EXPECT_TRUE(windows[4].decorations);
  EXPECT_EQ(windows[4].title, "kept");
}

}  // namespace
