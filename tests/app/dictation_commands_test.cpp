// The dictation control rows through the command table: each reaches its
// body with its typed arguments and answers in its own form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "app/dictation_commands.h"
#include "app/native_helper_wiring.h"
#include "app/services.h"
#include "crash_reporting/native_crash.h"
#include "window_lifecycle/window_lifecycle.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"
#include "tests/support/core_test_support.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;

// Sends dictation commands the way a page does: call() goes from a window label through the shell
// to app::invoke_handler, and the body works on the session that control guards. Tests read that
// session through with_session(), because a null answer does not show what a command changed.
class DictationRows : public ::testing::Test {
 protected:
  // The handler looks at core.app at each call, so it can be installed before the state exists.
  // Dictation control is registered last, once the logged-in, verified state is managed.
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    for (const char* label : {"main", "recorder", "settings"}) core.add_window(label);
    auto store = std::make_unique<FakeStore>();
    // Set before the move below: the store then belongs to the managed state, and the fixture
    // keeps no pointer to it.
    store->login_facts.logged_in = true;
    auto& state = core.app.manage(state::new_app_state(std::move(store)));
    state.set_session_status(state::LoginSessionStatus::verified);
    control = &app::register_dictation_control(core.app);
  }

  // A sync call's answer: ok and its JSON text.
  std::pair<bool, std::string> call(const std::string& label, const std::string& command,
                                    const std::string& args = "{}") {
    // Reads the record without the shell's lock, which fits commands that settle inside invoke().
    // One that settles on another thread has to be polled through core.shell.outcome(), as the
    // completion test does.
    auto record = core.shell.invoke(label, command, args);
    EXPECT_TRUE(record->settled) << command;
    return {record->ok, record->json};
  }

  CoreApp core;
  commands::DictationControl* control = nullptr;
};

// One session serves the whole table, so the rows depend on their order. get_recorder_mode first
// answers dictate; after set_active_mode picks translate and toggle_dictation starts, it answers
// translate. A new row has to fit the state left by the rows above it.
TEST_F(DictationRows, AnswerInTheirOwnForms) {
  struct Case {
    const char* label;
    const char* command;
    const char* args;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"main", "get_recorder_mode", "{}", true, "\"dictate\""},
      {"main", "set_active_mode", R"({"mode":"translate"})", true, "null"},
      {"main", "get_ask_result", "{}", true, "null"},
      {"main", "close_ask_result", "{}", false, "\"问答结果窗口尚未创建。\""},
      {"main", "write_clipboard", R"({"text":"行一\n行二"})", true, "true"},
      {"main", "set_onboarding_active", R"({"active":false})", true, "false"},
      {"main", "set_dictation_context", R"({"text":"ctx"})", true, "null"},
      {"main", "update_transcript", R"({"transcript":"partial"})", true, "null"},
      {"settings", "set_hotkey_capture_mode", R"({"active":true})", true, "null"},
      {"main", "set_hotkey_capture_mode", R"({"active":false})", true, "null"},
      {"main", "toggle_dictation", "{}", true, "null"},
      {"main", "get_recorder_mode", "{}", true, "\"translate\""},
      {"main", "notify_input_stopped", R"({"traceId":"recording-other"})", true, "null"},
      {"main", "stop_dictation", "{}", true, "null"},
      {"main", "finish_dictation", R"({"traceId":"  ","preservePasteRecovery":null})", true, "null"},
      {"main", "cancel_dictation", R"({"traceId":null})", true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto [ok, json] = call(c.label, c.command, c.args);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(json, c.json);
  }
  // Both capture calls answered null, so the answers cannot show which took effect. Settings
  // turned capture on, and the main window's later request to turn it off left it on.
  EXPECT_TRUE(control->with_session([](commands::DictationSession& s) { return s.hotkey_capture_active; }))
      << "only the owner window leaves capture mode";
  EXPECT_EQ(control->with_session([](commands::DictationSession& s) { return s.status; }), records::RecorderStatus::idle)
      << "a blank trace finishes the current dictation, then the cancel ends it";
}

// The dictation starts before the recorder page has reported itself, so its events are held. Two
// calls must leave them held: one from the main window, and one from the recorder that carries a
// trace id. The recorder's call with a null trace then releases the status ahead of the start.
TEST_F(DictationRows, RecorderReady_FromTheRecorderOnly_ReleasesItsHeldEvents_AndTheHeldPageLoads) {
  ASSERT_EQ(call("main", "toggle_dictation").first, true);
  EXPECT_TRUE(core.shell.emitted_to("recorder").empty());
  call("main", "recorder_ready");
  call("recorder", "recorder_ready", R"({"traceId":"t-1"})");
  EXPECT_TRUE(core.shell.emitted_to("recorder").empty());
  EXPECT_EQ(core.shell.calls("release_held_page_loads"), 0) << "neither is the recorder page's start";
  call("recorder", "recorder_ready", R"({"traceId":null})");
  std::vector<std::string> names;
  for (const auto& event : core.shell.emitted_to("recorder")) names.push_back(event.event);
  EXPECT_EQ(names, (std::vector<std::string>{"recorder:status", "recorder:start"}));
  EXPECT_EQ(core.shell.calls("release_held_page_loads"), 1);
}

// Capture is taken through the command table and given up through the services' window callback,
// so both routes have to reach the same session.
TEST_F(DictationRows, WindowEventsReleaseTheOwnersCapture) {
  ASSERT_EQ(call("settings", "set_hotkey_capture_mode", R"({"active":true})").first, true);
  auto services = app::default_services(core.app);
  services.windows.release_capture_on_blur("settings", "owner-window-unavailable");
  EXPECT_FALSE(control->with_session([](commands::DictationSession& s) { return s.hotkey_capture_active; }));
}

}  // namespace

namespace {

// The calls share one session and their order matters: a completion that succeeds, the same
// completion again, one in a refused mode, then a failure report.
TEST_F(DictationRows, CompletionAndFailure_ReadTheirInputAndAnswerInTheirForms) {
  // Read under the lock the reply fills it under: a reply settled on another thread may show
  // `settled` before its text.
  const auto settled = [this](const std::string& command, const std::string& args) {
    // Each poll copies the whole record under the lock, and the copy that first shows settled is
    // returned, so ok and json belong together. After ten seconds the expectation fails and the
    // last unsettled copy is returned.
    auto record = core.shell.invoke("main", command, args);
    shell::CallRecord outcome;
    EXPECT_TRUE(core_test::wait_until(
        [&] {
          outcome = core.shell.outcome(*record);
          return outcome.settled;
        },
        std::chrono::seconds(10)))
        << command;
    return std::pair{outcome.ok, outcome.json};
  };
  const std::string completion =
      R"({"mode":"dictate","transcript":"你好","result":"你好。","utteranceId":"u-1","sessionId":"s-1",)"
      R"("generationId":"g-1","billedChars":3,"skipHistory":true})";
  auto [ok, json] = settled("complete_realtime_dictation", R"({"input":)" + completion + "}");
  ASSERT_TRUE(ok) << json;
  const auto response = nlohmann::json::parse(json);
  EXPECT_EQ(response["result"], "你好。");
  EXPECT_EQ(response["item"]["traceId"], "realtime-u-1");
  EXPECT_EQ(response["autoPasteSucceeded"], false);

  std::tie(ok, json) = settled("complete_realtime_dictation", R"({"input":)" + completion + "}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, "\"DUPLICATE_DICTATION_REQUEST\"");
  // The ids differ from the first completion's, so this refusal is not the duplicate one; the mode
  // ask causes it.
  std::tie(ok, json) = settled("complete_realtime_dictation",
                               R"({"input":{"mode":"ask","transcript":"","result":"","utteranceId":"u","sessionId":"s",)"
                               R"("generationId":"g","billedChars":0}})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, "\"实时语音 v1 当前不支持问答模式。\"");

  std::tie(ok, json) = settled("record_realtime_failure",
                               R"({"input":{"mode":"dictate","transcript":"","code":"UTTERANCE_CANCELLED",)"
                               R"("message":" ","retryable":false}})");
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(json, "null") << "nothing worth keeping";
  // Gathers the failure events of the whole test, so the single expected entry also shows that the
  // two refused completions sent none.
  std::vector<std::string> failed;
  for (const auto& event : core.shell.emitted_to("main")) {
    if (event.event == "dictation:failed") failed.push_back(event.payload_json);
  }
  EXPECT_EQ(failed, std::vector<std::string>{"{\"mode\":\"dictate\",\"transcript\":\"\",\"message\":"
                                             "\"实时语音处理失败，请稍后重试。\"}"});
}

}  // namespace

namespace {

// Control and overlay view one session through different types, so a write on either side must
// show on the other. The names differ: cancelled_trace_id is read as feedback_trace_id, and status
// as recorder_status.
TEST_F(DictationRows, TheOverlaySeesTheOneDictationSession) {
  control->with_session([](commands::DictationSession& s) {
    commands::begin_dictation_session(s, "recording-1");
    s.status = records::RecorderStatus::processing;
    s.cancelled_trace_id = "recording-0";
  });
  auto& overlay = windows::recorder_session(core.app);
  const auto seen = overlay.copy();
  EXPECT_EQ(seen.trace_id, "recording-1");
  EXPECT_EQ(seen.recorder_status, records::RecorderStatus::processing);
  EXPECT_EQ(seen.feedback_trace_id, std::optional<std::string>("recording-0"));
  overlay.with([](windows::RecorderSessionFields& fields) {
    fields.recorder_visible = true;
    fields.fresh_frame_presented = true;
  });
  EXPECT_TRUE(control->with_session([](commands::DictationSession& s) {
    return s.recorder_visible && s.fresh_frame_presented;
  })) << "what the overlay writes lands in the session";
}

}  // namespace

namespace {

// The return value tells whether the entry belongs to dictation; what a dictation entry does
// depends on the status it meets.
TEST_F(DictationRows, TheTrayEntries_StartAndStopInTheirModes) {
  const auto status = [this] {
    return control->with_session([](commands::DictationSession& s) { return std::pair{s.status, s.dictation_mode}; });
  };
  EXPECT_FALSE(app::run_tray_dictation_entry(core.app, "quit")) << "not a dictation entry";
  EXPECT_EQ(status().first, records::RecorderStatus::idle);
  struct Step {
    const char* entry;
    records::RecorderStatus status;
    records::AssistantMode mode;
  };
  // toggle-translate starts a recording in translate. toggle-polish meets that recording and stops
  // it, so the status becomes processing and the mode stays translate. toggle-current meets
  // processing, which does not count as recording, and starts anew in dictate.
  const Step steps[] = {
      {"toggle-translate", records::RecorderStatus::recording, records::AssistantMode::translate},
      {"toggle-polish", records::RecorderStatus::processing, records::AssistantMode::translate},
      // Stopped, not active: a toggle starts again, in the active mode.
      {"toggle-current", records::RecorderStatus::recording, records::AssistantMode::dictate},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.entry);
    EXPECT_TRUE(app::run_tray_dictation_entry(core.app, step.entry));
    EXPECT_EQ(status(), std::pair(step.status, step.mode));
  }
  // The last step left a recording running, which a toggle would stop. Cancelling without a trace
  // ends it, so the next entry is a start and takes the newly set mode.
  control->cancel_dictation_session(std::nullopt);
  control->set_active_mode(records::AssistantMode::translate);
  EXPECT_TRUE(app::run_tray_dictation_entry(core.app, "toggle-current"));
  EXPECT_EQ(status(), std::pair(records::RecorderStatus::recording, records::AssistantMode::translate));
}

}  // namespace

namespace {

// The overlay through the program's own wiring: dictation control's window
// work is the windows module's, on two monitors, A (primary) left of B.
class OverlayWiring : public DictationRows {
 protected:
  // The placement registry is one instance for the whole process, so an entry from an earlier test
  // is dropped first. A spans x from 0 to 1920 and B from 1920 to 4480; the cursor at 100,100 lies
  // on A.
  void SetUp() override {
    DictationRows::SetUp();
    windows::forget_overlay_placement(windows::kRecorderLabel);
    core.shell.set_monitors({monitor("A", 0, 1920, 1.0, true), monitor("B", 1920, 2560, 2.0, false)});
    core.shell.set_cursor_position({100, 100});
  }
  void TearDown() override { windows::forget_overlay_placement(windows::kRecorderLabel); }

  static shell::Monitor monitor(const char* name, std::int32_t x, std::int32_t width, double scale, bool primary) {
    shell::Monitor monitor;
    monitor.name = name;
    monitor.position = {x, 0};
    monitor.size = {width, 1440};
    monitor.work_area_position = {x, 0};
    monitor.work_area_size = {width, 1400};
    monitor.scale_factor = scale;
    monitor.primary = primary;
    return monitor;
  }

  std::string trace() {
    return control->with_session([](commands::DictationSession& s) { return s.trace_id; });
  }
  std::vector<std::string> resets() {
    std::vector<std::string> payloads;
    for (const auto& event : core.shell.emitted_to("recorder")) {
      if (event.event == windows::kRecorderResetEvent) payloads.push_back(event.payload_json);
    }
    return payloads;
  }
  // Every follow-cursor task the overlay started has stopped: none asks the
  // main thread for the cursor any more.
  bool following_ended() {
    // Without started > 0 the counts would match at zero, and the check would pass before the
    // first task had begun.
    const int started = log.count("action=follow-cursor-started");
    return started > 0 && log.count("action=follow-cursor-ended") == started;
  }

  core_test::LogCapture log;
};

// Each case starts a dictation, ends it in its own way and expects the same results: one new
// reset, no placement entry, a hidden window and no follow-cursor task still running.
TEST_F(OverlayWiring, EveryHideEndsTheFollowing_ForgetsThePlacement_AndResetsThePage) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"cancel", [this] { call("main", "cancel_dictation", R"({"traceId":null})"); }},
      {"finish", [this] {
         call("main", "finish_dictation", R"({"traceId":")" + trace() + R"(","preservePasteRecovery":false})");
       }},
      // The feedback of a cancel from the helper stays up, then goes.
      {"helper cancel", [this] { control->cancel_dictation_from_helper(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t earlier = resets().size();
    ASSERT_EQ(call("main", "toggle_dictation").first, true);
    core.shell.run_pending();
    // Taken before the end, as the reset is expected to name the dictation that was on screen.
    const std::string started = trace();
    ASSERT_TRUE(windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel).has_value());
    ASSERT_TRUE(core_test::wait_until([&] { return log.has("action=follow-cursor-started"); }));

    c.end();
    // The queue is run on each poll because the follow-cursor task asks the main thread for the
    // cursor, and a helper cancel hides the overlay only after its feedback.
    ASSERT_TRUE(core_test::wait_until([&] {
      core.shell.run_pending();
      return resets().size() > earlier && following_ended();
    })) << "no reset, or a follow-cursor task outlived the overlay";
    const auto now = resets();
    ASSERT_EQ(now.size(), earlier + 1);
    EXPECT_EQ(now.back(), "\"" + started + "\"");
    EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel).has_value());
    EXPECT_FALSE(core.shell.window("recorder")->visible);
  }
}

// The helper's trigger line as the bridge parsed it: the application, the
// target window's handle and its centre.
TEST_F(OverlayWiring, AShortcutsTargetWindowCentre_PlacesTheOverlayWhenTheCursorCannotBeTold) {
  // The centre 3000,700 lies on B, which spans x from 1920 to 4480, while the cursor given in
  // SetUp lies on A. A placement on B therefore comes from the target window.
  native_helper::HotkeyLine trigger;
  trigger.window = 4242;
  trigger.point = shell::ScreenPoint{3000, 700};
  core.shell.fail_next("cursor_position", "no cursor");
  // Lower bound for the trigger time, in milliseconds since the Unix epoch. Were the handle 4242
  // taken as a time, it would mean about four seconds after the epoch and fall far below this.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  control->handle_hotkey_trigger(records::AssistantMode::dictate, app::trigger_details(trigger));
  core.shell.run_pending();
  EXPECT_TRUE(log.has("[window][recorder] monitorSource=focused-window monitor=B"));
  auto placed = windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->placement.work_area.x, 1920);

  call("recorder", "recorder_ready", R"({"traceId":null})");
  std::optional<nlohmann::json> start;
  for (const auto& event : core.shell.emitted_to("recorder")) {
    if (event.event == "recorder:start") start = nlohmann::json::parse(event.payload_json);
  }
  ASSERT_TRUE(start.has_value());
  EXPECT_GE((*start)["triggeredAtUnixMs"].get<std::int64_t>(), before) << "the window handle is no trigger time";
}

// travik reports its crashes only while velmora's own crash reporting runs,
// with the SDK files velmora found.
TEST(HelperCrashReporting, IsSetOnlyWhileVelmorasOwnRuns) {
  // The SDK files exist before both calls, so the two results differ for one reason: whether
  // NativeCrashReporting is managed by the app.
  core_test::CoreApp core;
  const auto sdk = core.app.paths().resource / "sentry-native";
  std::filesystem::create_directories(sdk);
  for (const char* name : {"sentry.dll", "crashpad_handler.exe", "crashpad_wer.dll"}) std::ofstream(sdk / name) << "x";
  const auto library = [](const platform::ChildCommand& command) -> std::optional<std::string> {
    std::optional<std::string> value;
    for (const auto& [name, edit] : command.environment_edits) {
      if (name == "VELMORA_HOTKEY_CRASHPAD_LIBRARY") value = edit;
    }
    return value;
  };
  platform::ChildCommand without;
  ASSERT_TRUE(app::set_helper_crash_environment(core.app, without).has_value());
  EXPECT_EQ(library(without), std::nullopt) << "removed, never inherited";

  core.app.manage(std::make_shared<crash_reporting::NativeCrashReporting>(
      crash_reporting::NativeCrashHandle([] { return 0; }, nullptr)));
  platform::ChildCommand with;
  ASSERT_TRUE(app::set_helper_crash_environment(core.app, with).has_value());
  EXPECT_EQ(library(with), (sdk / "sentry.dll").string());
}

// The window exists here, so the command answers null instead of the refusal in the table test.
// The answer comes before the window is gone: it must leave fullscreen first, and close_state
// holds the pending hide until then.
TEST_F(OverlayWiring, TheAskResultWindow_IsHiddenAsAManagedWindow) {
  auto& close_state = core.app.manage(std::make_shared<window_lifecycle::ManagedWindowCloseState>());
  core.add_window("ask-result", /*fullscreen=*/true);
  ASSERT_TRUE(core.shell.show("ask-result").has_value());
  EXPECT_EQ(call("main", "close_ask_result"), std::pair(true, std::string("null")));
  EXPECT_TRUE(close_state.hide_pending("ask-result")) << "the hide waits for the end of fullscreen";
  EXPECT_TRUE(log.has("[window][close] label=ask-result action=exit-fullscreen-before-hide"));
  EXPECT_TRUE(core.shell.window("ask-result")->visible);
}

}  // namespace
