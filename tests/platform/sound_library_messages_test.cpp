// The sound libraries under PortAudio report through the host's sink, never on
// standard error: ALSA asked for a device it has no definition of, JACK asked
// to reach a server that is not there, and PortAudio's own device scan.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_portaudio.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform::audio {
namespace {

struct Heard {
  std::mutex mutex;
  std::vector<std::string> messages;

  bool any_starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const auto& message : messages) {
      if (message.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST(SoundLibraryMessages, ReachTheSinkAndNotStandardError_WhenDevicesAndServersAreMissing) {
  // A JACK server of this name never runs, so the client's attempt fails wherever the test runs.
  ASSERT_EQ(::setenv("JACK_DEFAULT_SERVER", "velmora-test-no-such-server", 1), 0);
  ASSERT_EQ(::setenv("JACK_NO_START_SERVER", "1", 1), 0);
  // The device scan starts a PulseAudio client, which keeps its files in the runtime folder and
  // the home: without a runtime folder it makes one in TMPDIR ("pulse-..." under the home's
  // link to it) and leaves it there. Both are this test's own.
  const velmora::testing::TempDir own("sound-libraries");
  std::filesystem::create_directory(own.path() / "run");
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", (own.path() / "run").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", own.path().c_str(), 1), 0);
  auto heard = std::make_shared<Heard>();

  ::testing::internal::CaptureStderr();
  auto host = make_portaudio_host([heard](std::string_view message) {
    std::lock_guard lock(heard->mutex);
    heard->messages.emplace_back(message);
  });
  snd_pcm_t* pcm = nullptr;
  const int opened = snd_pcm_open(&pcm, "velmora_test_no_such_pcm", SND_PCM_STREAM_CAPTURE, 0);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("velmora-test", JackNoStartServer, &status);
  if (host.has_value()) (void)host.value()->input_devices();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  if (pcm != nullptr) snd_pcm_close(pcm);
  if (client != nullptr) jack_client_close(client);
  EXPECT_LT(opened, 0);
  EXPECT_EQ(client, nullptr);
  EXPECT_TRUE(heard->any_starting("ALSA lib ")) << "ALSA's error for the unknown device did not reach the sink";
  EXPECT_TRUE(heard->any_starting("JACK: ")) << "JACK's error for the missing server did not reach the sink";
  EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("server"), std::string::npos) << printed;
}

}  // namespace
}  // namespace velmora::platform::audio
