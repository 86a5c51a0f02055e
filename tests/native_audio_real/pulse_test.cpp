/*
 * Runs the capture and output-mute code against a real PulseAudio server. PULSE_SERVER decides
 * which server clients reach, so the tests settle it first, by making a PulseServer or by setting
 * a bad address, and only then make the PortAudio host or the mute endpoints. The capture tests
 * put that host into environment.host before start(), drive it through the request functions and
 * read the outcome from recorder and log. The mute tests let a registry's worker act and judge it
 * by the sinks' state or the log. Where the server, PortAudio or the speech tools are not
 * available, a test skips instead of failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "control_fixture.h"
#include "platform/audio_portaudio.h"
#include "platform/output_mute_pulse.h"
#include "pulse_server.h"
#include "speech_files.h"
#include "windows_output_mute/output_mute.h"

namespace velmora::native_audio {
namespace {

// Dividing the sum of squares by the rate makes signals of different rates comparable: one second
// at a constant 0.5 gives 0.25 at 16000 Hz and at 22050 Hz alike.
double energy(const std::vector<double>& samples, double rate) {
  double sum = 0;
  for (double x : samples) sum += x * x;
  return sum / rate;
}

class PulseCapture : public test::ControlFixture {};

TEST_F(PulseCapture, PortAudioCapturesANullSinksMonitorInSequenceAndAtItsLevel) {
  const auto& files = test::speech_files();
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  test::PulseServer server;
  if (!server.ok()) GTEST_SKIP() << server.reason();
  auto portaudio = platform::audio::make_portaudio_host();
  if (!portaudio.has_value()) GTEST_SKIP() << "PortAudio did not start: " << portaudio.error().message;
  environment.host = portaudio.value();
  auto& handle = start();
  auto listed = request_list_input_devices(handle);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  auto started = request_start_capture(handle, "pulse", "auto", "recorder", false);
  if (!started.has_value()) GTEST_SKIP() << "no PortAudio input reaches the server: " << started.error().message;
  // run_command waits for paplay to exit, so the sample count taken below starts after the
  // playback.
  ASSERT_EQ(test::run_command({"paplay", "--device=velmora_test", files.spoken.string()}), 0);
  // The monitor's own latency: the capture goes on for 300 ms of audio after
  // the playback ended (counted in frames, which a busy machine only delays).
  const auto captured_samples = [&] {
    std::size_t samples = 0;
    for (const auto& frame : recorder->frames()) samples += frame.samples.size();
    return samples;
  };
  const std::size_t at_end = captured_samples();
  // At 16 samples per millisecond this waits for 300 * 16 = 4800 more samples.
  ASSERT_TRUE(core_test::wait_until([&] { return captured_samples() >= at_end + 300 * 16; }, std::chrono::seconds(30)));
  auto stopped = request_stop_capture(handle, started.value().capture_id);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;

  std::vector<double> captured;
  const auto frames = recorder->frames();
  ASSERT_FALSE(frames.empty());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Sequence numbers start at 1, so a lost, repeated or swapped frame shows up at its index.
    EXPECT_EQ(frames[i].sequence, i + 1);
    for (auto s : frames[i].samples) captured.push_back(s / 32768.0);
  }
  auto spoken = platform::audio::load_wav_script(files.spoken);
  ASSERT_TRUE(spoken.has_value());
  std::vector<double> source;
  for (double v : spoken.value().step.values) source.push_back(v / 32768.0);
  // Total energy is compared, not mean power: the silence recorded around the phrase adds almost
  // nothing to a sum but would pull a mean down. The 3 dB tolerance allows about half to double
  // the energy.
  const double level_db = 10 * std::log10(energy(captured, 16000) / energy(source, spoken.value().config.sample_rate_hz));
  EXPECT_NEAR(level_db, 0.0, 3.0);
}

// A microphone lost during a capture (its PulseAudio source goes away): the
// library ends the stream and a warning says so; the capture stays the
// session's until it is stopped, as ever.
TEST_F(PulseCapture, ASourceRemovedDuringACaptureLogsTheStreamError_AndTheCaptureStillStops) {
  test::PulseServer server;
  if (!server.ok()) GTEST_SKIP() << server.reason();
  ASSERT_TRUE(server.keep_sink_clock_running());
  // Looked up while the sink still exists, because unload-module below is given the index.
  const int source_module = server.null_sink_module("velmora_test");
  ASSERT_GE(source_module, 0);
  auto portaudio = platform::audio::make_portaudio_host();
  if (!portaudio.has_value()) GTEST_SKIP() << "PortAudio did not start: " << portaudio.error().message;
  environment.host = portaudio.value();
  auto& handle = start();
  auto started = request_start_capture(handle, "pulse", "auto", "recorder", false);
  if (!started.has_value()) GTEST_SKIP() << "no PortAudio input reaches the server: " << started.error().message;
  ASSERT_TRUE(recorder->wait_for(2, std::chrono::seconds(30)));
  // Checked before the source goes, so that the error awaited below can only come from its
  // removal.
  EXPECT_FALSE(log.has("[native-audio] input stream error: "));

  // The monitor being captured belongs to the null sink, so unloading the sink's module takes the
  // source away as well.
  ASSERT_EQ(server.pactl({"unload-module", std::to_string(source_module)}), 0);
  EXPECT_TRUE(core_test::wait_until([&] { return log.has("[native-audio] input stream error: Stream is stopped"); },
                                    std::chrono::seconds(30)));
  auto stopped = request_stop_capture(handle, started.value().capture_id);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message;
  // Once: the stop that ends the session is not the device's error.
  EXPECT_EQ(log.count("[native-audio] input stream error: "), 1);
}

// Each sink plays one case: user_muted is muted before the worker starts and must stay so,
// headphones appears while the worker runs and must be muted too, and unplugged_later vanishes
// while muted, so its restore cannot succeed.
TEST(PulseOutputMute, MutesNullSinksThatComeAndGoAndRestoresWhatItMuted) {
  test::PulseServer server;
  if (!server.ok()) GTEST_SKIP() << server.reason();
  core_test::LogCapture log;
  auto endpoints = platform::output_mute::make_pulse_output_endpoints();
  auto session = endpoints->open();
  ASSERT_TRUE(session.has_value()) << session.error().message;
  ASSERT_GE(server.load_null_sink("user_muted"), 0);
  ASSERT_EQ(server.pactl({"set-sink-mute", "user_muted", "1"}), 0);
  const int unplugged = server.load_null_sink("unplugged_later");
  ASSERT_GE(unplugged, 0);
  // A failed read counts as not muted, so the waits below go on until the sink can be read and is
  // muted.
  auto muted = [&](const std::string& sink) {
    auto read = session.value()->read_endpoint_mute(sink);
    return read.has_value() && read.value();
  };

  output_mute::OutputMuteRegistry registry(
      endpoints, {std::chrono::milliseconds(100), std::chrono::milliseconds(50), std::chrono::milliseconds(20), 3, 40});
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  ASSERT_TRUE(core_test::wait_until([&] { return muted("velmora_test") && muted("unplugged_later"); }));
  ASSERT_GE(server.load_null_sink("headphones"), 0);
  ASSERT_TRUE(core_test::wait_until([&] { return muted("headphones"); }));
  ASSERT_EQ(server.pactl({"unload-module", std::to_string(unplugged)}), 0);
  // The reads that follow do not wait, so the restore has to be finished when this call returns.
  registry.release_output_mute();
  EXPECT_FALSE(muted("velmora_test"));
  EXPECT_FALSE(muted("headphones"));
  EXPECT_TRUE(muted("user_muted"));
  // The one endpoint left over is the sink unloaded above.
  EXPECT_TRUE(log.has("[output-mute] restore incomplete endpoints=1 error=")) ;
}

// A machine without a sound server (a bare Xvfb session, a container): the worker says what
// failed in this platform's words and mutes nothing.
TEST(PulseOutputMute, WithoutASoundServerTheWorkerSaysItCouldNotConnect) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/velmora-output-mute-test", 1);
  core_test::LogCapture log;
  output_mute::OutputMuteRegistry registry(
      platform::output_mute::make_pulse_output_endpoints(),
      {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10), 3, 40});
  // Starting the worker succeeds even without a server; the failed connection shows only in the
  // log.
  ASSERT_TRUE(registry.spawn_output_mute_worker());
  // Kept in a variable and checked at the end, so that the release and the unsetenv run even if
  // the line never comes.
  const bool said = core_test::wait_until(
      [&] { return log.has("[output-mute] connecting to the PulseAudio sound server failed: "); });
  registry.release_output_mute();
  ::unsetenv("PULSE_SERVER");
  EXPECT_TRUE(said);
  // COM belongs to Windows, so its wording must not appear here.
  EXPECT_FALSE(log.has("COM initialization"));
}

}  // namespace
}  // namespace velmora::native_audio
