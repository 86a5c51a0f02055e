/*
 * Checks the microphone probe from single buffers up to the stored result. add_probe_buffer
 * reduces sample buffers to counts and a peak, and the error callback keeps the last stream error
 * in a shared slot. probe_microphone_permission runs a stream on an audio host, listens for a
 * while, and turns what it saw into the outcome that current_permission_state reports. A scripted
 * host takes the place of real devices, and the tests pass in the listening step so that the
 * findings do not hang on timing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/record.h"
#include "tests/support/core_test_support.h"
#include "permissions/permissions.h"
#include "platform/audio_scripted.h"

namespace velmora::permissions {
namespace {

using platform::audio::SampleFormat;
using platform::audio::ScriptStep;

struct Scanned {
  std::uint64_t callbacks = 0;
  std::uint64_t samples = 0;
  float max_peak = 0;
};

// T must be the C++ type that belongs to format, and the length passed is a count of samples, not
// of bytes.
template <class T>
Scanned scan(SampleFormat format, std::vector<T> values) {
  ProbeSignalStats stats;
  EXPECT_TRUE(add_probe_buffer(stats, format, values.data(), values.size()));
  return {stats.callbacks, stats.samples, stats.max_peak};
}

// Signed samples are divided by half their range: -32768 gives 1.0, while 32767 gives 32767/32768,
// just below it. Unsigned ones are first centred on their midpoint, so a U8 of 128 is silence and
// 0 is full scale. Floats are taken as they are, even above 1.
TEST(ProbeDataCallback, CountsBuffersAndSamplesAndKeepsThePeakOnTheFullScale) {
  struct Case {
    const char* name;
    Scanned stats;
    float peak;
    std::uint64_t samples;
  };
  // A NaN counts as a sample but must not reach the peak: 0.25, NaN, -0.5 gives three samples and
  // a peak of 0.5.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Case cases[] = {
      {"zeros", scan<std::int16_t>(SampleFormat::I16, {0, 0, 0}), 0.0f, 3},
      {"I16 most negative", scan<std::int16_t>(SampleFormat::I16, {-32768}), 1.0f, 1},
      {"I16 largest", scan<std::int16_t>(SampleFormat::I16, {32767}), 32767.0f / 32768, 1},
      {"U8 silence", scan<std::uint8_t>(SampleFormat::U8, {128, 128}), 0.0f, 2},
      {"U8 zero", scan<std::uint8_t>(SampleFormat::U8, {0}), 1.0f, 1},
      {"U16 zero", scan<std::uint16_t>(SampleFormat::U16, {0}), 1.0f, 1},
      {"U32 zero", scan<std::uint32_t>(SampleFormat::U32, {0u}), 1.0f, 1},
      {"I8", scan<std::int8_t>(SampleFormat::I8, {-64, 3}), 0.5f, 2},
      {"I32", scan<std::int32_t>(SampleFormat::I32, {INT32_MIN}), 1.0f, 1},
      {"F32 unclamped", scan<float>(SampleFormat::F32, {1.5f, -0.5f}), 1.5f, 2},
      {"F32 with a NaN", scan<float>(SampleFormat::F32, {0.25f, nan, -0.5f}), 0.5f, 3},
      {"F64 narrowed", scan<double>(SampleFormat::F64, {-0.1}), 0.1f, 1},
      {"empty buffer", scan<float>(SampleFormat::F32, {}), 0.0f, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty buffer counts as a callback too, though it adds no samples.
    EXPECT_EQ(c.stats.callbacks, 1u);
    EXPECT_EQ(c.stats.samples, c.samples);
    EXPECT_EQ(c.stats.max_peak, c.peak);
  }
  ProbeSignalStats broken;
  broken.broken = true;
  const float one = 1.0f;
  // With the flag set the call still returns true, but the buffer is not counted.
  EXPECT_TRUE(add_probe_buffer(broken, SampleFormat::F32, &one, 1));
  EXPECT_EQ(broken.callbacks, 0u);
}

TEST(ProbeErrorCallback, LogsEveryErrorAndKeepsTheLast) {
  core_test::LogCapture log;
  // Shared with the callback, so that the error it stores can be read here afterwards.
  auto slot = std::make_shared<ProbeStreamError>();
  auto callback = make_probe_error_callback(slot);
  callback("device unplugged");
  callback("AUDCLNT_E_DEVICE_INVALIDATED");
  EXPECT_TRUE(log.has("[permissions][microphone] Windows probe stream error: device unplugged"));
  EXPECT_TRUE(log.has("[permissions][microphone] Windows probe stream error: AUDCLNT_E_DEVICE_INVALIDATED"));
  EXPECT_EQ(slot->last_error, "AUDCLNT_E_DEVICE_INVALIDATED");
}

// A microphone whose script plays the given steps and, by default, goes on with silence. An empty
// list therefore means a live but silent device, not a dead one. At one channel and 16000 Hz, 160
// frames make packets of 10 ms.
platform::audio::ScriptedDevice probe_mic(std::vector<ScriptStep> steps, bool then_silence = true) {
  platform::audio::ScriptedDevice row;
  row.endpoint_id = "m";
  row.name = "Probe Mic";
  row.config = {1, 16000, SampleFormat::F32};
  row.script.steps = std::move(steps);
  row.script.frames_per_packet = 160;
  row.script.then_silence = then_silence;
  return row;
}

TEST(ProbeMicrophonePermission, RecordsWhatTheStreamShowed) {
  struct Case {
    const char* name;
    std::vector<platform::audio::ScriptedDevice> devices;
    // No value, "auto" and blank text all choose the default device, with or without spaces around
    // them.
    std::optional<std::string> configured;
    std::string state;  // the microphone entry after the probe
    std::string line;   // a log line that must be there
  };
  // This device and the next two fail at successive stages: the format check, building the stream
  // and starting it.
  auto refused = probe_mic({});
  refused.config.format = SampleFormat::I24;
  auto unbuilt = probe_mic({});
  unbuilt.build_error = "E_ACCESSDENIED";
  auto unstarted = probe_mic({});
  unstarted.start_error = "AUDCLNT_E_DEVICE_IN_USE";
  const std::string granted = R"({"kind":"microphone","status":"granted","required":false})";
  const std::string device_error = R"({"kind":"microphone","status":"unavailable","required":false,"issue":"device-error"})";
  // A peak of exactly 0.008 already counts as sound. A stream error outweighs samples heard before
  // it, and a stream that delivers no buffers is a device error, whereas one that delivers only
  // zeros is granted with a no-sound issue.
  const Case cases[] = {
      {"no microphone", {}, std::nullopt,
       R"({"kind":"microphone","status":"unavailable","required":false,"issue":"no-input-device"})",
       "Windows access probe failed: Windows 没有可用的麦克风"},
      {"peak exactly at the threshold", {probe_mic({ScriptStep::samples({0.0, 0.008f, 0.0})})}, "auto", granted,
       "Windows access probe completed device=Probe Mic callbacks="},
      {"digital silence", {probe_mic({})}, "  ",
       R"({"kind":"microphone","status":"granted","required":false,"issue":"no-sound"})",
       "麦克风输入流可用，但没有检测到明显声音（peak=0.00000）。"},
      {"stream error after samples", {probe_mic({ScriptStep::samples({0.5}), ScriptStep::stream_error("unplugged")})},
       " auto ", device_error, "Windows 麦克风输入流不可用：unplugged"},
      {"no buffers", {probe_mic({ScriptStep::stall()})}, std::nullopt, device_error,
       "Windows 麦克风输入流已启动，但没有返回音频数据。"},
      {"refused format", {refused}, std::nullopt, device_error, "Windows 默认麦克风格式暂不支持：I24"},
      {"stream not built", {unbuilt}, std::nullopt, device_error, "创建 Windows 麦克风权限探测流失败：E_ACCESSDENIED"},
      {"stream not started", {unstarted}, std::nullopt, device_error,
       "启动 Windows 麦克风权限探测失败：AUDCLNT_E_DEVICE_IN_USE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    platform::audio::ScriptedAudioHost host;
    host.set_devices(c.devices);
    host.set_default("m");
    PermissionsState permissions;
    // Listens until the stream has played its script and, for a live one, a
    // packet beyond it: the findings are then the script's, however slowly
    // the stream's thread got to run.
    const std::uint64_t steps = c.devices.empty() ? 0 : c.devices.front().script.steps.size();
    // Starts true because listen is not called when the probe fails before a stream runs.
    bool played = true;
    auto listen = [&] {
      played = core_test::wait_until(
          [&] {
            const auto counts = host.counts();
            // A script without steps has nothing to play out, so at least one frame must have
            // arrived; stopping sooner would make the silent device look like one that returns no
            // buffers.
            return counts.steps_played >= steps && (steps > 0 || counts.frames_delivered > 0);
          },
          std::chrono::seconds(30));
    };
    // The call succeeds even when the microphone is unusable; the finding is in the permissions
    // state, not in the return value.
    ASSERT_TRUE(
        probe_microphone_permission(host, permissions, records::PermissionKind::microphone, c.configured, listen)
            .has_value());
    EXPECT_TRUE(played) << "the scripted stream did not play its script";
    EXPECT_EQ(json::to_text(current_permission_state(permissions).microphone), c.state);
    EXPECT_TRUE(log.has(c.line)) << c.line;
    EXPECT_FALSE(log.has("selected microphone is unavailable"));
    // The probe must have closed its stream by the time it returns, on the failure paths too.
    EXPECT_EQ(host.counts().streams_alive, 0);
  }
}

TEST(ProbeMicrophonePermission, AccessibilityNeedsNoProbe) {
  platform::audio::ScriptedAudioHost host;
  PermissionsState permissions;
  // A value other than the initial one, so that a refused call which reset the outcome would be
  // noticed.
  permissions.set(MicrophoneProbeOutcome::no_sound);
  auto probed = probe_microphone_permission(host, permissions, records::PermissionKind::accessibility, std::nullopt);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().message, "当前平台不需要辅助功能权限。");
  EXPECT_EQ(permissions.microphone_probe_outcome.load(), static_cast<std::uint8_t>(MicrophoneProbeOutcome::no_sound));
}

}  // namespace
}  // namespace velmora::permissions
