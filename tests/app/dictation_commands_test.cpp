// The dictation control rows through the command table: each reaches its
// body with its typed arguments and answers in its own form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dictation_commands.h"
#include "app/services.h"
#include "windows/recorder_overlay.h"
#include "tests/support/core_test_support.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::FakeStore;

class DictationRows : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return lib::invoke_handler(core.app, invocation); });
    for (const char* label : {"main", "recorder", "settings"}) core.add_window(label);
    auto store = std::make_unique<FakeStore>();
    store->login_facts.logged_in = true;
    auto& state = core.app.manage(state::new_app_state(std::move(store)));
    state.set_session_status(state::LoginSessionStatus::verified);
    control = &lib::register_dictation_control(core.app);
  }

  // A sync call's answer: ok and its JSON text.
  std::pair<bool, std::string> call(const std::string& label, const std::string& command,
                                    const std::string& args = "{}") {
    auto record = core.shell.invoke(label, command, args);
    EXPECT_TRUE(record->settled) << command;
    return {record->ok, record->json};
  }

  CoreApp core;
  commands::DictationControl* control = nullptr;
};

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
  EXPECT_TRUE(control->with_session([](commands::DictationSession& s) { return s.hotkey_capture_active; }))
      << "only the owner window leaves capture mode";
  EXPECT_EQ(control->with_session([](commands::DictationSession& s) { return s.status; }), state::RecorderStatus::idle)
      << "a blank trace finishes the current dictation, then the cancel ends it";
}

TEST_F(DictationRows, RecorderReady_FromTheRecorderOnly_ReleasesItsHeldEvents) {
  ASSERT_EQ(call("main", "toggle_dictation").first, true);
  EXPECT_TRUE(core.shell.emitted_to("recorder").empty());
  call("main", "recorder_ready");
  EXPECT_TRUE(core.shell.emitted_to("recorder").empty());
  call("recorder", "recorder_ready", R"({"traceId":null})");
  std::vector<std::string> names;
  for (const auto& event : core.shell.emitted_to("recorder")) names.push_back(event.event);
  EXPECT_EQ(names, (std::vector<std::string>{"recorder:status", "recorder:start"}));
}

TEST_F(DictationRows, WindowEventsReleaseTheOwnersCapture) {
  ASSERT_EQ(call("settings", "set_hotkey_capture_mode", R"({"active":true})").first, true);
  auto services = lib::default_services(core.app);
  services.windows.release_capture_on_blur("settings", "owner-window-unavailable");
  EXPECT_FALSE(control->with_session([](commands::DictationSession& s) { return s.hotkey_capture_active; }));
}

}  // namespace

namespace {

TEST_F(DictationRows, CompletionAndFailure_ReadTheirInputAndAnswerInTheirForms) {
  // Read under the lock the reply fills it under: a reply settled on another thread may show
  // `settled` before its text.
  const auto settled = [this](const std::string& command, const std::string& args) {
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
  std::vector<std::string> failed;
  for (const auto& event : core.shell.emitted_to("main")) {
    if (event.event == "dictation:failed") failed.push_back(event.payload_json);
  }
  EXPECT_EQ(failed, std::vector<std::string>{"{\"mode\":\"dictate\",\"transcript\":\"\",\"message\":"
                                             "\"实时语音处理失败，请稍后重试。\"}"});
}

}  // namespace

namespace {

TEST_F(DictationRows, TheOverlaySeesTheOneDictationSession) {
  control->with_session([](commands::DictationSession& s) {
    commands::begin_dictation_session(s, "recording-1");
    s.status = state::RecorderStatus::processing;
    s.cancelled_trace_id = "recording-0";
  });
  auto& overlay = windows::recorder_session(core.app);
  const auto seen = overlay.copy();
  EXPECT_EQ(seen.trace_id, "recording-1");
  EXPECT_EQ(seen.recorder_status, windows::RecorderStatus::processing);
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

TEST_F(DictationRows, TheTrayEntries_StartAndStopInTheirModes) {
  const auto status = [this] {
    return control->with_session([](commands::DictationSession& s) { return std::pair{s.status, s.dictation_mode}; });
  };
  EXPECT_FALSE(lib::run_tray_dictation_entry(core.app, "quit")) << "not a dictation entry";
  EXPECT_EQ(status().first, state::RecorderStatus::idle);
  struct Step {
    const char* entry;
    state::RecorderStatus status;
    state::AssistantMode mode;
  };
  const Step steps[] = {
      {"toggle-translate", state::RecorderStatus::recording, state::AssistantMode::translate},
      {"toggle-polish", state::RecorderStatus::processing, state::AssistantMode::translate},
      // Stopped, not active: a toggle starts again, in the active mode.
      {"toggle-current", state::RecorderStatus::recording, state::AssistantMode::dictate},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.entry);
    EXPECT_TRUE(lib::run_tray_dictation_entry(core.app, step.entry));
    EXPECT_EQ(status(), std::pair(step.status, step.mode));
  }
  control->cancel_dictation_session(std::nullopt);
  control->set_active_mode(state::AssistantMode::translate);
  EXPECT_TRUE(lib::run_tray_dictation_entry(core.app, "toggle-current"));
  EXPECT_EQ(status(), std::pair(state::RecorderStatus::recording, state::AssistantMode::translate));
}

}  // namespace
