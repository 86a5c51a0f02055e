/*
 * Supplies the recording end of the audio control tests. The constructor points the seams in
 * `environment` at shared objects, start() hands these to the control thread, and each frame the
 * thread emits is parsed, decoded and appended under a lock. Tests read the frames back as copies
 * or block until enough have come. Changes to `environment` therefore belong before start().
 */
#include "control_fixture.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace velmora::native_audio::test {

std::vector<std::int16_t> decode_pcm_base64(const std::string& text) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  std::size_t size = decoded < 0 ? 0 : static_cast<std::size_t>(decoded);
  // EVP_DecodeBlock counts three bytes for each four characters, padding included, so each
  // trailing '=' takes one off: "AAA=" gives 3, then 2 bytes, which is one sample.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  std::vector<std::int16_t> samples(size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: the bytes 0x00 0x80 make 0x8000, which is -32768.
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

Result<void> FrameRecorder::emit(const std::string& label, const std::string& event, const std::string& payload) {
  EXPECT_EQ(event, "native-audio:frame");
  const auto json = nlohmann::json::parse(payload);
  EmittedFrame frame{label, json.at("captureId").get<std::string>(), json.at("sequence").get<std::uint64_t>(),
                     decode_pcm_base64(json.at("pcmBase64").get<std::string>())};
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
  return {};
}

std::vector<EmittedFrame> FrameRecorder::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<EmittedFrame> FrameRecorder::frames_of(const std::string& capture_id) const {
  std::vector<EmittedFrame> found;
  // Walks a copy, so the lock is held only while frames() copies.
  for (auto& frame : frames()) {
    if (frame.capture_id == capture_id) found.push_back(frame);
  }
  return found;
}

bool FrameRecorder::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers all frames since the fixture was built, as none are removed. To wait for new
  // ones, add to the number already seen.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

ControlFixture::ControlFixture() {
  environment.host = host;
  // The callback holds its own share of the recorder, so it stays valid however long the callback
  // is kept.
  environment.emit_to = [recorder = recorder](const std::string& label, const std::string& event,
                                              const std::string& payload) { return recorder->emit(label, event, payload); };
  environment.spawn_output_mute = [spawned = mutes_spawned] {
    ++*spawned;
    return true;
  };
  environment.release_output_mute = [released = mutes_released] { ++*released; };
  environment.new_uuid = [counter = std::make_shared<std::atomic<int>>(0)] {
    // The base has twelve digits, so the first id ends in 100000000001 and keeps the shape of a
    // UUID.
    return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++*counter);
  };
}

ControlFixture::~ControlFixture() { shut_down(); }

NativeAudioCapture& ControlFixture::start() {
  auto started = start_audio_control_thread(environment);
  EXPECT_TRUE(started.has_value());
  capture.emplace(std::move(started).value());
  return *capture;
}

void ControlFixture::shut_down() {
  // A test may have released the handle itself, and the destructor calls this again, so an empty
  // handle is a normal case.
  if (!capture) return;
  capture.reset();
  EXPECT_TRUE(core_test::wait_until([this] { return log.has("[native-audio] control thread stopped threadId="); }));
}

}  // namespace velmora::native_audio::test
