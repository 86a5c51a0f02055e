/*
 * Checks how permission findings are reported, shown and acted on. A stored probe outcome becomes
 * the microphone entry of the state, and the settings page is opened through a UriOpener whose
 * answers follow ShellExecute's scale. report_permission_required ends a recording and remembers
 * the dictation in the session fields; sync_permission_state later compares the new state with the
 * last one, emits events and hands the remembered dictation over once its permissions allow.
 * Neighbours supplies the surroundings and logs the calls made to it. The xdg-open tests change
 * PATH for the whole process, so they must restore it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "common/json/record.h"
#include "tests/support/core_test_support.h"
#include "tests/support/staying_xdg_open.h"
#include "permissions/permissions.h"

namespace velmora::permissions {
namespace {

using records::AppPermission;
using records::AssistantMode;
using records::PermissionKind;
using records::PermissionStatus;

// The outcome is kept as a raw byte, so a value outside the known range can occur: 9 reads the
// same as 0, not determined. Accessibility is reported as granted whatever the probe found.
TEST(CurrentPermissionState, MapsTheProbeOutcome) {
  struct Case {
    std::uint8_t outcome;
    std::string microphone;
  };
  const Case cases[] = {
      {0, R"({"kind":"microphone","status":"not-determined","required":false})"},
      {1, R"({"kind":"microphone","status":"granted","required":false})"},
      {2, R"({"kind":"microphone","status":"granted","required":false,"issue":"no-sound"})"},
      {3, R"({"kind":"microphone","status":"unavailable","required":false,"issue":"no-input-device"})"},
      {4, R"({"kind":"microphone","status":"unavailable","required":false,"issue":"device-error"})"},
      {9, R"({"kind":"microphone","status":"not-determined","required":false})"},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(int(c.outcome));
    PermissionsState permissions;
    permissions.microphone_probe_outcome = c.outcome;
    EXPECT_EQ(json::to_text(current_permission_state(permissions)),
              R"({"microphone":)" + c.microphone +
                  R"(,"accessibility":{"kind":"accessibility","status":"granted","required":false}})");
  }
}

// Answers with a chosen value and keeps the URIs it was given. On ShellExecute's scale values
// above 32 mean success, so 33 is the smallest success and 32 the largest failure.
struct RecordingOpener final : platform::UriOpener {
  long answer = 33;
  std::vector<std::string> opened;
  long open(const std::string& uri) override {
    opened.push_back(uri);
    return answer;
  }
};

TEST(OpenPermissionSettings, OpensThePrivacyPageAndMapsTheHandlersAnswer) {
  RecordingOpener opener;
  EXPECT_TRUE(open_microphone_privacy_settings(PermissionKind::microphone, opener).has_value());
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"ms-settings:privacy-microphone"}));
  opener.answer = 32;
  EXPECT_EQ(open_microphone_privacy_settings(PermissionKind::microphone, opener).error().message,
            "无法打开 Windows 麦克风隐私设置（ShellExecuteW=32）。");
  // A negative answer is a failure too, and reaches the message with its sign.
  opener.answer = -5;
  EXPECT_EQ(open_microphone_privacy_settings(PermissionKind::microphone, opener).error().message,
            "无法打开 Windows 麦克风隐私设置（ShellExecuteW=-5）。");
  EXPECT_EQ(open_microphone_privacy_settings(PermissionKind::accessibility, opener).error().message,
            "Windows 不需要辅助功能权限。");
  // Three microphone requests reached the opener; the accessibility request was turned down before
  // it.
  EXPECT_EQ(opener.opened.size(), 3u);
}

// A handler that ends within the settle answers its exit status on
// ShellExecute's scale.
TEST(XdgUriOpener, RunsTheHandlerWithTheUriAsOneArgument_AndAnswersItsExitWithinTheSettle) {
  core_test::TempDir folder;
  const auto record = folder.path() / "argument";
  const auto script = folder.path() / "xdg-open";
  {
    // The script writes its argument count and first argument to a ".part" file and then renames
    // it, so a reader that sees the final name sees the whole content.
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << record.string() << ".part' && mv '" << record.string()
        << ".part' '" << record.string() << "'\nexit 4\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (folder.path().string() + ":" + saved_path).c_str(), 1);
  // Exit status 4 becomes 30. The 20 seconds are only an upper bound, since the script ends at
  // once. The "; touch /tmp/x" tail shows that no shell splits the URI: it must arrive inside the
  // one argument.
  EXPECT_EQ(platform::make_uri_opener(std::chrono::seconds(20))->open("ms-settings:privacy-microphone; touch /tmp/x"), 30);
  ASSERT_TRUE(core_test::wait_until([&] { return std::filesystem::exists(record); }));
  std::ifstream in(record);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "1|ms-settings:privacy-microphone; touch /tmp/x");
  // Only exit status 0 maps above 32 and so counts as success. A status without a mapping of its
  // own, such as 9, gives 2.
  for (const auto& [status, value] : std::vector<std::pair<int, long>>{{0, 33}, {1, 0}, {2, 2}, {3, 31}, {4, 30}, {9, 2}}) {
    EXPECT_EQ(platform::shell_execute_value_of_exit(status), value) << status;
  }
  // No handler to run at all.
  ::setenv("PATH", folder.path().string().c_str(), 1);
  // PATH now names only this folder, so with the script gone no xdg-open can be found, and the
  // opener answers 2 instead of a success.
  std::filesystem::remove(script);
  EXPECT_EQ(platform::make_uri_opener()->open("ms-settings:privacy-microphone"), 2);
  ::setenv("PATH", saved_path.c_str(), 1);
}

// A desktop without a handler service runs the handler from xdg-open itself,
// which then stays until the page is closed: the opener waits for it no
// longer than its settle, and with none answers as soon as it started.
TEST(XdgUriOpener, AnswersAtTheSettleWhileTheHandlerStaysOpen) {
  for (const auto settle : {std::chrono::milliseconds(200), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(settle.count());
    core_test::StayingXdgOpen handler;
    // Runs on its own thread so that an opener which waits for the handler fails the check after
    // five seconds instead of hanging the test here.
    auto answer = std::async(std::launch::async, [settle] {
      return platform::make_uri_opener(settle)->open("ms-settings:privacy-microphone");
    });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    handler.restore_path();
    EXPECT_TRUE(answered) << "the opener waited for the handler to end";
    EXPECT_GT(handler.started(), 0);
    // The handler is ended before get(), which would otherwise block for good if the opener were
    // still waiting for it.
    handler.end();
    // A handler still running at the settle counts as a success, 33.
    EXPECT_EQ(answer.get(), 33);
  }
}

// Dictation control and the windows as the permission commands see them.
struct Neighbours {
  // Guards fields and facts while a session callback works on them.
  std::mutex session_lock;
  PermissionSessionFields fields;
  SessionFacts facts{"notepad.exe", records::RecorderStartSource::hotkey, AssistantMode::translate, true};
  bool auto_paste = true;
  bool show_fails = false;
  // One list for all the ports that log, so that a test can check the order of calls across them.
  std::vector<std::string> calls;
  // Starts handed over by a sync; they are kept here and not run.
  std::vector<PendingPermissionStart> deferred;

  // The ports capture this object by pointer, so it must outlive them. Each call builds a new set
  // over the same fields, which is how one sync finds what an earlier sync or report left behind.
  PermissionNeighbours ports() {
    PermissionNeighbours ports;
    // The lock is held while work runs. It is not recursive, so work must not enter with_session
    // again.
    ports.with_session = [this](const auto& work) {
      std::lock_guard lock(session_lock);
      work(fields, facts);
    };
    ports.clear_active_recording_flag = [this](const std::string& reason) { calls.push_back("clear " + reason); };
    ports.set_recorder_idle = [this] { calls.push_back("idle"); };
    ports.hide_recorder_window = [this]() -> Result<void> {
      calls.push_back("hide recorder");
      return {};
    };
    ports.show_main_window = [this]() -> Result<void> {
      // Logged before the failure is returned, so that a failed attempt shows in the list as well.
      calls.push_back("show main");
      if (show_fails) return make_error(ErrorCode::not_found, "主窗口尚未创建。");
      return {};
    };
    ports.emit_all = [this](const std::string& event, const std::string& payload) {
      calls.push_back(event + " " + payload);
    };
    ports.emit_app_notice_text = [this](const std::string& text) { calls.push_back("notice " + text); };
    ports.run_deferred_start = [this](PendingPermissionStart start) { deferred.push_back(std::move(start)); };
    ports.auto_paste = [this] { return auto_paste; };
    return ports;
  }
};

// Both kinds clear the recording, idle the recorder, hide its window and emit the event, in that
// order. Only the microphone kind also stores a device error, shows the main window and gives a
// notice.
TEST(ReportPermissionRequired, EndsTheRecordingAndRemembersTheDictation) {
  core_test::LogCapture log;
  Neighbours microphone;
  // Failing to show the main window is only logged; the notice must still follow it.
  microphone.show_fails = true;
  PermissionsState permissions;
  report_permission_required(permissions, microphone.ports(), {PermissionKind::microphone, "prompt"});
  EXPECT_EQ(microphone.calls,
            (std::vector<std::string>{"clear permission-Microphone", "idle", "hide recorder",
                                      R"(permissions:required {"kind":"microphone","reason":"prompt"})", "show main",
                                      "notice 麦克风不可用，请检查麦克风连接和系统权限。"}));
  EXPECT_TRUE(log.has("[permissions] failed to show main window for microphone notice: 主窗口尚未创建。"));
  EXPECT_EQ(json::to_text(current_permission_state(permissions).microphone),
            R"({"kind":"microphone","status":"unavailable","required":false,"issue":"device-error"})");
  // The remembered start is built from the session facts: application, start source and mode.
  EXPECT_EQ(microphone.fields.pending_permission_start,
            (PendingPermissionStart{"notepad.exe", records::RecorderStartSource::hotkey, AssistantMode::translate}));

  Neighbours accessibility;
  PermissionsState untouched;
  report_permission_required(untouched, accessibility.ports(), {PermissionKind::accessibility, "x"});
  EXPECT_EQ(accessibility.calls,
            (std::vector<std::string>{"clear permission-Accessibility", "idle", "hide recorder",
                                      R"(permissions:required {"kind":"accessibility","reason":"x"})"}));
  // 0 is the starting value: an accessibility report says nothing about the microphone, so its
  // outcome stays.
  EXPECT_EQ(untouched.microphone_probe_outcome.load(), 0);
  EXPECT_TRUE(accessibility.fields.pending_permission_start.has_value());
}

// Sets no issue, so that two states made here differ in their statuses alone.
records::PermissionState permissions_with(PermissionStatus microphone, PermissionStatus accessibility) {
  return {AppPermission{PermissionKind::microphone, microphone, false, std::nullopt},
          AppPermission{PermissionKind::accessibility, accessibility, false, std::nullopt}};
}

TEST(SyncPermissionState, EmitsChangesAndTheRestartOnlyWhenAccessibilityTurnsGranted) {
  Neighbours neighbours;
  const auto denied = permissions_with(PermissionStatus::granted, PermissionStatus::denied);
  const auto granted = permissions_with(PermissionStatus::granted, PermissionStatus::granted);
  // The first sync has no earlier state to compare with, so it always emits a change. The state
  // passed in is also the return value.
  EXPECT_EQ(sync_permission_state(neighbours.ports(), denied), denied);
  ASSERT_EQ(neighbours.calls.size(), 1u);
  EXPECT_EQ(neighbours.calls[0], "permissions:changed " + json::to_text(denied));
  sync_permission_state(neighbours.ports(), denied);
  EXPECT_EQ(neighbours.calls.size(), 1u);
  // Same statuses as before; the added issue alone makes the state a changed one.
  auto with_issue = denied;
  with_issue.microphone.issue = records::PermissionIssue::no_sound;
  sync_permission_state(neighbours.ports(), with_issue);
  EXPECT_EQ(neighbours.calls.size(), 2u);
  // Accessibility goes from denied to granted, which adds two events, the change and then the
  // restart: from 2 calls to 4.
  sync_permission_state(neighbours.ports(), granted);
  EXPECT_EQ(neighbours.calls.back(), "permissions:restart-required null");
  EXPECT_EQ(neighbours.calls.size(), 4u);
  // Granted from the first report on: no restart.
  Neighbours fresh;
  sync_permission_state(fresh.ports(), granted);
  EXPECT_EQ(fresh.calls, (std::vector<std::string>{"permissions:changed " + json::to_text(granted)}));
}

// A remembered start needs a granted microphone and an idle recorder. It also needs accessibility
// when auto-paste is on, unless the mode is ask. So translate with auto-paste off starts although
// accessibility is undetermined, and with auto-paste on it waits.
TEST(SyncPermissionState, StartsThePendingDictationOnlyWhenItsPermissionsAreGranted) {
  struct Case {
    const char* name;
    AssistantMode mode;
    bool auto_paste;
    bool recorder_idle;
    PermissionStatus microphone;
    PermissionStatus accessibility;
    bool starts;
  };
  using S = PermissionStatus;
  const Case cases[] = {
      {"ask needs only the microphone", AssistantMode::ask, true, true, S::granted, S::denied, true},
      {"dictate with auto-paste needs accessibility", AssistantMode::dictate, true, true, S::granted, S::denied, false},
      {"dictate with auto-paste, both granted", AssistantMode::dictate, true, true, S::granted, S::granted, true},
      {"translate without auto-paste", AssistantMode::translate, false, true, S::granted, S::not_determined, true},
      {"translate with auto-paste", AssistantMode::translate, true, true, S::granted, S::restricted, false},
      {"microphone not granted", AssistantMode::ask, false, true, S::denied, S::granted, false},
      {"microphone unavailable", AssistantMode::dictate, false, true, S::unavailable, S::granted, false},
      {"recorder not idle", AssistantMode::ask, false, false, S::granted, S::granted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Neighbours neighbours;
    neighbours.auto_paste = c.auto_paste;
    neighbours.facts.recorder_idle = c.recorder_idle;
    neighbours.fields.pending_permission_start = PendingPermissionStart{"app", records::RecorderStartSource::other, c.mode};
    sync_permission_state(neighbours.ports(), permissions_with(c.microphone, c.accessibility));
    EXPECT_EQ(neighbours.deferred.size(), c.starts ? 1u : 0u);
    // A start that is handed over leaves the session fields, so a later sync cannot start it
    // twice. One that is held back stays for the next sync.
    EXPECT_EQ(neighbours.fields.pending_permission_start.has_value(), !c.starts);
    if (c.starts) {
      EXPECT_EQ(neighbours.deferred[0].mode, c.mode);
    }
  }
}

TEST(SyncPermissionState, ADictationBegunAfterTheReportDropsThePendingStart) {
  Neighbours neighbours;
  PermissionsState permissions;
  report_permission_required(permissions, neighbours.ports(), {PermissionKind::microphone, "prompt"});
  ASSERT_TRUE(neighbours.fields.pending_permission_start.has_value());
  // The user dictated again meanwhile (the dictation begin drops it).
  drop_pending_permission_start(neighbours.fields);
  // Both permissions are granted, so they would not hold back a start that was still remembered.
  sync_permission_state(neighbours.ports(), permissions_with(PermissionStatus::granted, PermissionStatus::granted));
  EXPECT_TRUE(neighbours.deferred.empty());
}

}  // namespace
}  // namespace velmora::permissions
