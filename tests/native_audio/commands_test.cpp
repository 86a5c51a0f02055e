/*
 * Drives the native audio capture commands through the app's dispatcher, with a scripted audio
 * host in place of real devices. The fixture wires shell, app state and capture control together;
 * call then sends a command from a named window and waits for its answer, while frames come back
 * as events counted per window. The last test leaves the dispatcher and calls the device listing
 * directly, with a fake setting store whose write can be made to fail. Messages and JSON answers
 * are compared exactly in many places, so a change of wording or key order shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/core_test_support.h"
#include "app/commands.h"
#include "native_audio/audio_control.h"
#include "native_audio/capture_commands.h"
#include "scripted_devices.h"

namespace velmora::native_audio {
namespace {

using core_test::wait_until;

// The capture commands through the dispatcher, on the scripted source.
class CaptureCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
    core.add_window("main");
    core.add_window("recorder");
    core.app.manage(state::new_app_state(std::make_unique<core_test::FakeStore>()));
    host->set_devices({test::mic("a", "Mic A")});
    host->set_default("a");
    CaptureSeams environment;
    environment.host = host;
    environment.emit_to = [this](const std::string& label, const std::string& event, const std::string& payload) {
      return core.shell.emit_to(label, event, payload);
    };
    // The counter sits behind a shared pointer, so copies of this function go on counting together
    // and the ids run capture-1, capture-2 and so on without repeats.
    environment.new_uuid = [n = std::make_shared<int>(0)] { return "capture-" + std::to_string(++*n); };
    auto capture = start_audio_control_thread(environment);
    ASSERT_TRUE(capture.has_value());
    core.app.manage(std::make_shared<NativeAudioCapture>(std::move(capture).value()));
  }

  // Cancelling without an id ends whatever capture a test left open, while the fixture that
  // emit_to reaches through this is still whole. With nothing open the command must succeed as
  // well.
  void TearDown() override {
    auto record = call("main", "cancel_native_audio_capture", "{}");
    EXPECT_TRUE(record->ok);
  }

  // A command that never settles fails the expectation but does not end the test: the caller then
  // gets a copy of the unsettled record.
  std::shared_ptr<shell::CallRecord> call(const std::string& label, const std::string& command, const std::string& args) {
    auto record = core.shell.invoke(label, command, args);
    EXPECT_TRUE(wait_until([&] { return core.shell.outcome(*record).settled; }));
    // The capture commands settle on the runtime's threads: what the test reads is a copy.
    return std::make_shared<shell::CallRecord>(core.shell.outcome(*record));
  }
  // Works only for answers that are a JSON string, as the refusals are; get throws on another kind
  // of value.
  static std::string message(const shell::CallRecord& record) { return nlohmann::json::parse(record.json).get<std::string>(); }
  std::size_t frames_to(const std::string& label) {
    std::size_t frames = 0;
    for (const auto& event : core.shell.emitted_to(label)) frames += event.event == "native-audio:frame";
    return frames;
  }

  // Members are destroyed in reverse order, so the log capture declared first outlives the app and
  // the host.
  core_test::LogCapture log;
  core_test::CoreApp core;
  std::shared_ptr<platform::audio::ScriptedAudioHost> host = std::make_shared<platform::audio::ScriptedAudioHost>();
};

// An absent id and a null id both cancel the prepared capture, and no stream may stay alive
// afterwards. Cancelling an unknown id is no error and answers null, whereas stop is refused both
// without an id and with an unknown one.
TEST_F(CaptureCommands, CancelTakesAnIdNullOrNothingAndStopNeedsItsId) {
  for (const char* args : {"{}", R"({"captureId":null})"}) {
    SCOPED_TRACE(args);
    ASSERT_TRUE(call("main", "prepare_native_audio_capture", R"({"traceId":"t"})")->ok);
    auto cancelled = call("main", "cancel_native_audio_capture", args);
    EXPECT_TRUE(cancelled->ok);
    EXPECT_EQ(cancelled->json, "null");
    EXPECT_EQ(host->counts().streams_alive, 0);
  }
  EXPECT_EQ(call("main", "cancel_native_audio_capture", R"({"captureId":"x"})")->json, "null");
  auto refused = call("main", "stop_native_audio_capture", "{}");
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(message(*refused).find("captureId"), std::string::npos);
  EXPECT_EQ(message(*call("main", "stop_native_audio_capture", R"({"captureId":"x"})")), "当前没有原生录音。");
}

TEST_F(CaptureCommands, TheSecondWindowsStartFailsAndFramesKeepGoingToTheFirst) {
  auto prepared = call("recorder", "prepare_native_audio_capture", R"({"traceId":"t"})");
  ASSERT_TRUE(prepared->ok) << prepared->json;
  EXPECT_EQ(prepared->json.find("warmupId"), std::string::npos);
  auto started = call("recorder", "start_native_audio_capture", R"({"traceId":"t"})");
  ASSERT_TRUE(started->ok) << started->json;
  const auto result = nlohmann::json::parse(started->json);
  // The start takes over the stream that the prepare call had already opened, which is why it
  // reports prewarmed.
  EXPECT_TRUE(result["prewarmed"].get<bool>());
  const auto pre_roll = result["preRollPcmBase64"].get<std::string>();
  EXPECT_EQ(pre_roll.size() % 4, 0u);
  // Base64 turns every 3 bytes, or a last part of them, into 4 characters. At most 64,000 bytes of
  // pre-roll therefore give 4 * 21,334 = 85,336 characters.
  EXPECT_LE(pre_roll.size(), 4 * ((64000 + 2) / 3));
  auto second = call("main", "start_native_audio_capture", R"({"traceId":"t"})");
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(message(*second), "已有原生录音正在进行。");
  ASSERT_TRUE(wait_until([&] { return frames_to("recorder") >= 2; }));
  EXPECT_EQ(frames_to("main"), 0u);
  // The stop comes from the other window on purpose: the capture id decides what is stopped, not
  // the window that started it.
  auto stopped = call("main", "stop_native_audio_capture",
                      R"({"captureId":")" + result["captureId"].get<std::string>() + R"("})");
  ASSERT_TRUE(stopped->ok) << stopped->json;
  // The last sequence number equals the number of frames delivered, so numbering starts at 1 and
  // the frames are all out by the time stop has answered.
  EXPECT_EQ(nlohmann::json::parse(stopped->json)["lastSequence"].get<std::size_t>(), frames_to("recorder"));
}

TEST_F(CaptureCommands, TheDeviceListAnswersTheEntriesInOrder) {
  auto listed = call("main", "list_audio_input_devices", "{}");
  ASSERT_TRUE(listed->ok) << listed->json;
  EXPECT_EQ(listed->json,
            R"([{"id":"wasapi:a","name":"Mic A","isDefault":true,"isCommunicationsDefault":false,"isAutoSelected":true}])");
}

// The repair of a stale setting, over a store that can refuse the write.
struct FakeSettingStore {
  explicit FakeSettingStore(std::string initial, bool fail = false) : value(std::move(initial)), fail_write(fail) {}
  std::string value;
  bool fail_write = false;
  int writes = 0;
  std::vector<std::string> emitted;
  // The returned functions point back at this store, so it must outlive them. The attempt is
  // counted before the write can fail, and value changes only after that check, so a refused write
  // leaves the old setting in place.
  MicrophoneSettingStore ports() {
    MicrophoneSettingStore store;
    store.repair = [this](const auto& decide) -> Result<std::optional<std::string>> {
      auto next = decide(value);
      if (!next) return std::optional<std::string>();
      ++writes;
      if (fail_write) return make_error(ErrorCode::io_failed, "设置保存失败");
      value = *next;
      return std::optional<std::string>(R"({"microphoneDeviceId":")" + value + R"("})");
    };
    store.emit_settings_changed = [this](const std::string& settings) -> Result<void> {
      emitted.push_back(settings);
      return {};
    };
    return store;
  }
};

TEST_F(CaptureCommands, TheListRepairsAStaleSettingOnceAndAFailedWriteFailsIt) {
  host->set_devices({test::mic("a", "Mic A"), test::mic("b", "USB Mic"), test::mic("c", "Twin"), test::mic("d", "Twin")});
  auto& capture = core.app.state<NativeAudioCapture>();
  struct Case {
    std::string value;
    std::string stored;
    std::string line;
  };
  // A name is migrated only when exactly one device bears it, in the same letter case: USB Mic
  // becomes wasapi:b. Twin fits two devices and usb mic fits none, so both fall back to auto, as
  // does an id that is no longer present. An empty line marks a setting that needs no repair.
  const Case cases[] = {
      {"auto", "auto", ""},
      {"USB Mic", "wasapi:b", "[native-audio] migrated legacy microphone name to stable device id name=USB Mic id=wasapi:b"},
      {"Twin", "auto", "[native-audio] reset unavailable microphone selection to auto previous=Twin"},
      {"wasapi:gone", "auto", "[native-audio] reset unavailable microphone selection to auto previous=wasapi:gone"},
      {"usb mic", "auto", "previous=usb mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeSettingStore store{c.value};
    auto listed = list_and_reconcile_input_devices(capture, store.ports());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed.value().size(), 4u);
    EXPECT_EQ(store.value, c.stored);
    EXPECT_EQ(store.emitted.size(), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line));
    }
    // A second call changes nothing.
    ASSERT_TRUE(list_and_reconcile_input_devices(capture, store.ports()).has_value());
    EXPECT_EQ(store.emitted.size(), c.line.empty() ? 0u : 1u);
  }
  // When the write is refused, the caller gets the store's error instead of the device list, and
  // no settings change is emitted for a value that was not saved.
  FakeSettingStore failing{"wasapi:gone", true};
  auto refused = list_and_reconcile_input_devices(capture, failing.ports());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "设置保存失败");
  EXPECT_EQ(failing.value, "wasapi:gone");
  EXPECT_TRUE(failing.emitted.empty());
}

}  // namespace
}  // namespace velmora::native_audio
