/*
 * Checks that speech sent through a running capture comes out sample for sample as the conversion
 * code gives it when called directly, and that this conversion keeps the levels of the speech
 * bands. offline() is the common reference: as_floats() turns a WAV file into floats, and the PCM
 * converter makes 16-bit samples of them. The first test plays a file through the fixture's
 * scripted host and compares the pre-roll plus the recorded frames with offline(). The second
 * compares the spectrum of offline() with that of a file resampled by sox, using fft() and
 * band_levels_db(). Both skip when the speech files could not be made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "control_fixture.h"
#include "native_audio/capture_processing.h"
#include "speech_files.h"

namespace velmora::native_audio {
namespace {

using platform::audio::SampleFormat;

// The file's samples as the capture's data callback turns them into floats.
std::vector<float> as_floats(const platform::audio::WavScript& wav) {
  // The values are packed back into raw bytes of the file's format, so that convert_to_float does
  // the scaling here too. Anything but I16 is packed as 4-byte floats.
  std::vector<unsigned char> bytes;
  for (double value : wav.step.values) {
    if (wav.config.format == SampleFormat::I16) {
      const auto sample = static_cast<std::int16_t>(value);
      bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&sample),
                   reinterpret_cast<const unsigned char*>(&sample) + 2);
    } else {
      const auto sample = static_cast<float>(value);
      bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&sample),
                   reinterpret_cast<const unsigned char*>(&sample) + 4);
    }
  }
  std::vector<float> floats;
  // The count is in samples over all channels, not in frames or bytes: 100 stereo frames are 200.
  EXPECT_TRUE(convert_to_float(wav.config.format, bytes.data(), wav.step.values.size(), floats));
  return floats;
}

// The offline pipeline: the speech channel (the right one of a stereo file,
// whose left is silent), the converter, the flush.
std::vector<std::int16_t> offline(const platform::audio::WavScript& wav) {
  const auto floats = as_floats(wav);
  auto converter = make_pcm_converter(wav.config.sample_rate_hz);
  EXPECT_TRUE(converter.has_value());
  std::vector<std::int16_t> pcm;
  const std::size_t channels = wav.config.channels;
  // Samples are interleaved, so the last channel starts at channels - 1: indexes 1, 3, 5 for
  // stereo and 0, 1, 2 for mono.
  for (std::size_t i = channels - 1; i < floats.size(); i += channels) push_capture_sample(converter.value(), floats[i], pcm);
  flush_pcm_converter(converter.value(), pcm);
  return pcm;
}

class SpokenPhrase : public test::ControlFixture {};

TEST_F(SpokenPhrase, CapturedFramesWithThePreRollDecodeToTheOfflinePipelinesOutput) {
  const auto& files = test::speech_files();
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  for (const auto& path : {files.stereo_48k_f32, files.mono_44k_s16}) {
    SCOPED_TRACE(path.filename().string());
    auto wav = platform::audio::load_wav_script(path);
    ASSERT_TRUE(wav.has_value()) << wav.error().message;
    auto row = test::mic("speech", "Speech", wav.value().config);
    row.script.steps = {wav.value().step};
    // With nothing after the phrase the device delivers exactly `total` frames, which the expected
    // log line counts on.
    row.script.then_silence = false;
    // Real time: the 16-packet queue then has 160 ms of slack on a loaded machine.
    host->set_devices({row});
    host->set_default("speech");
    if (!capture) start();
    // Counted in frames, as the host counts them: 96000 stereo values are 48000 frames.
    const std::uint64_t total = wav.value().step.values.size() / wav.value().config.channels;
    const std::string clean_line =
        "processingMode=default inputFrames=" + std::to_string(total) + " seenNonzero=true droppedPackets=0";
    // A capture thread kept off the processor for longer than the queue's slack
    // (as when a whole test run starts at once) drops packets, as it must; the
    // comparison below is only about a capture that kept up, so such a run is
    // taken again, twice at most.
    std::vector<std::int16_t> captured;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // The recorder and the host's counters run on across files and attempts, so each attempt
      // measures from where they stand now.
      const auto before = recorder->frames().size();
      const std::uint64_t delivered_before = host->counts().frames_delivered;
      // Audio taken between prepare and start comes back in start's answer as the pre-roll, and
      // the recorder gets what follows. Joined in that order they make the whole phrase.
      auto prepared = request_prepare_capture(*capture, "speech", "auto");
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      auto started = request_start_capture(*capture, "speech", "auto", "recorder", false);
      ASSERT_TRUE(started.has_value()) << started.error().message;
      // Stopping before the whole file has been delivered would cut off its end and fail the
      // comparison.
      EXPECT_TRUE(core_test::wait_until([&] { return host->counts().frames_delivered - delivered_before >= total; },
                                        std::chrono::seconds(30)))
          << host->counts().frames_delivered << " of " << total << " after " << delivered_before;
      auto stopped = request_stop_capture(*capture, started.value().capture_id);
      ASSERT_TRUE(stopped.has_value());
      captured = test::decode_pcm_base64(started.value().pre_roll_pcm_base64);
      const auto frames = recorder->frames();
      for (std::size_t i = before; i < frames.size(); ++i) {
        // Numbering begins at 1 again for each capture, hence the offset by `before`.
        EXPECT_EQ(frames[i].sequence, i - before + 1);
        captured.insert(captured.end(), frames[i].samples.begin(), frames[i].samples.end());
      }
      // The log keeps the lines of earlier runs, but the frame count tells the files apart: the
      // same phrase has different totals at 48000 and 44100 Hz.
      if (log.has(clean_line)) break;
    }
    EXPECT_TRUE(log.has(clean_line));
    const auto expected = offline(wav.value());
    ASSERT_EQ(captured.size(), expected.size());
    EXPECT_TRUE(captured == expected);
  }
}

// An in-place forward radix-2 transform, without scaling. The size must be a power of two. The
// first loop puts the input into bit-reversed order, which the butterfly passes after it rely on;
// with 8 values it swaps 1 with 4 and 3 with 6.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // Adds one to j with the carry running from the top bit down: for n = 8, j goes 0, 4, 2, 6, 1.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j keeps a pair from being swapped back when the loop reaches its
    // other half.
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 values into one of len.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Expects signals at 16000 Hz. The levels are not scaled by the transform size, so two signals
// compare only when both are padded to the same n; doubling n would raise each level by about 3
// dB.
std::vector<double> band_levels_db(const std::vector<double>& signal, const std::vector<std::pair<double, double>>& bands) {
  std::size_t n = 1;
  while (n < signal.size()) n <<= 1;
  // The values past the signal's end stay zero, which pads it to the size fft() needs.
  std::vector<std::complex<double>> spectrum(n);
  for (std::size_t i = 0; i < signal.size(); ++i) spectrum[i] = signal[i];
  fft(spectrum);
  std::vector<double> levels;
  for (const auto& [low, high] : bands) {
    double power = 0;
    // The upper half of a real signal's spectrum mirrors the lower one and adds nothing new.
    for (std::size_t k = 0; k < n / 2; ++k) {
      // With n = 65536, bin 4096 lies at 1000 Hz.
      const double hz = static_cast<double>(k) * 16000.0 / static_cast<double>(n);
      // The upper edge is left out, so a bin at 250 Hz counts for 250-500 only.
      if (hz >= low && hz < high) power += std::norm(spectrum[k]);
    }
    levels.push_back(10 * std::log10(power));
  }
  return levels;
}

TEST(SpokenPhraseResampled, KeepsItsBandLevelsUpToFourKilohertzWithinHalfADecibelOfSox) {
  const auto& files = test::speech_files();
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  auto input = platform::audio::load_wav_script(files.mono_48k_f32);
  auto reference = platform::audio::load_wav_script(files.sox_16k_f32);
  ASSERT_TRUE(input.has_value() && reference.has_value());
  const auto ours = offline(input.value());
  std::vector<double> ours_scaled(ours.begin(), ours.end());
  std::vector<double> theirs;
  // The sox file holds floats and ours are 16-bit values; without a common scale every band would
  // be off by the same large amount.
  for (double value : reference.value().step.values) theirs.push_back(value * 32767.0);
  const std::vector<std::pair<double, double>> bands = {{100, 250},   {250, 500},   {500, 1000},
                                                        {1000, 2000}, {2000, 3000}, {3000, 4000}};
  const auto our_levels = band_levels_db(ours_scaled, bands);
  const auto their_levels = band_levels_db(theirs, bands);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    SCOPED_TRACE(std::to_string(bands[i].first) + "-" + std::to_string(bands[i].second) + " Hz");
    // Half a decibel is about 12 percent in power.
    EXPECT_NEAR(our_levels[i], their_levels[i], 0.5);
  }
}

}  // namespace
}  // namespace velmora::native_audio
