#pragma once

// The audio control thread on the scripted source, with a recorder of the
// frames each window received and counters of the muting requests.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/core_test_support.h"
#include "native_audio/audio_control.h"
#include "scripted_devices.h"

namespace velmora::native_audio::test {

struct EmittedFrame {
  std::string label;
  std::string capture_id;
  std::uint64_t sequence = 0;
  std::vector<std::int16_t> samples;
};

std::vector<std::int16_t> decode_pcm_base64(const std::string& text);

class FrameRecorder {
 public:
  Result<void> emit(const std::string& label, const std::string& event, const std::string& payload);
  std::vector<EmittedFrame> frames() const;
  std::vector<EmittedFrame> frames_of(const std::string& capture_id) const;
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedFrame> frames_;
};

class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture();
  ~ControlFixture() override;

  // Starts the thread with the host as it is now set up.
  NativeAudioCapture& start();
  // Drops the handle and waits for the thread's last line.
  void shut_down();

  core_test::LogCapture log;
  std::shared_ptr<platform::audio::ScriptedAudioHost> host = std::make_shared<platform::audio::ScriptedAudioHost>();
  std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
  std::shared_ptr<std::atomic<int>> mutes_spawned = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> mutes_released = std::make_shared<std::atomic<int>>(0);
  CaptureSeams environment;
  std::optional<NativeAudioCapture> capture;
};

}  // namespace velmora::native_audio::test
