#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "scripted_devices.h"

namespace velmora::native_audio {
namespace {

using platform::audio::InputBuffer;
using platform::audio::ScriptedAudioHost;
using platform::audio::ScriptStep;
using platform::audio::StreamScript;

// A mono float script that plays `values` as fast as the clock allows, then goes quiet.
StreamScript playing(std::vector<double> values) {
  StreamScript script;
  script.steps = {ScriptStep::samples(std::move(values))};
  script.frames_per_packet = 2;
  script.period = std::chrono::microseconds(1);
  script.then_silence = false;
  return script;
}

// Builds and starts a stream of `device` and answers the first `count` samples it delivered.
std::vector<float> first_samples(platform::audio::Device& device, std::size_t count) {
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
  };
  auto heard = std::make_shared<Heard>();
  const auto config = device.default_input_config();
  EXPECT_TRUE(config.has_value());
  auto stream = device.build_input_stream(
      config.value(),
      [heard](const InputBuffer& buffer) {
        std::lock_guard lock(heard->mutex);
        const auto* values = static_cast<const float*>(buffer.data);
        heard->samples.insert(heard->samples.end(), values, values + buffer.sample_count);
        heard->changed.notify_all();
      },
      [](const std::string&) {}, std::chrono::milliseconds(1000));
  EXPECT_TRUE(stream.has_value());
  if (!stream.has_value()) return {};
  EXPECT_TRUE(stream.value()->start().has_value());
  std::unique_lock lock(heard->mutex);
  heard->changed.wait_for(lock, std::chrono::seconds(5), [&] { return heard->samples.size() >= count; });
  return heard->samples;
}

// A WAV script is shared by every handle rather than copied into each, so a change to the
// table must replace rows, never edit the one a handle or a playing stream still reads.
TEST(ScriptedSource, HandlesKeepTheRowTheyWereMadeFromWhileTheTableChanges) {
  ScriptedAudioHost host;
  auto row = test::mic("a", "Mic A", {1, 48000, platform::audio::SampleFormat::F32});
  row.script = playing({0.1, 0.2, 0.3, 0.4});
  host.set_devices({row});
  auto before = host.device_by_id("a");
  ASSERT_NE(before, nullptr);

  host.set_script("a", playing({-0.5, -0.5}));
  auto after = host.device_by_id("a");
  ASSERT_NE(after, nullptr);
  host.set_devices({});  // the table forgets the row; both handles must still play theirs
  EXPECT_EQ(host.device_by_id("a"), nullptr);

  EXPECT_EQ(first_samples(*before, 4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(first_samples(*after, 2), (std::vector<float>{-0.5f, -0.5f}));
  EXPECT_EQ(before->name(), "Mic A");
  EXPECT_EQ(host.counts().streams_alive, 0);
}

}  // namespace
}  // namespace velmora::native_audio
