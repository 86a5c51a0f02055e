// The offline pipeline of a WAV file as the capture runs it: its last
// channel (the speech channel of the test files) through the converter and
// the flush. Prints the 16 kHz PCM as Base64, for the end-to-end test to
// compare with the frames velmora sends.

#include <cstdio>

#include "native_audio/capture_processing.h"
#include "native_audio/frame_path.h"
#include "platform/audio_scripted.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: native_audio_offline <file.wav>\n");
    return 2;
  }
  auto wav = platform::audio::load_wav_script(argv[1]);
  if (!wav.has_value()) {
    std::fprintf(stderr, "%s\n", wav.error().message.c_str());
    return 1;
  }
  std::vector<float> floats;
  std::vector<unsigned char> bytes;
  for (double value : wav.value().step.values) {
    const auto sample = static_cast<float>(value);
    const auto* raw = reinterpret_cast<const unsigned char*>(&sample);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  if (wav.value().config.format != platform::audio::SampleFormat::F32 ||
      !native_audio::convert_to_float(wav.value().config.format, bytes.data(), wav.value().step.values.size(), floats)) {
    std::fprintf(stderr, "expected a 32-bit float WAV\n");
    return 1;
  }
  auto converter = native_audio::make_pcm_converter(wav.value().config.sample_rate_hz);
  if (!converter.has_value()) return 1;
  std::vector<std::int16_t> pcm;
  const std::size_t channels = wav.value().config.channels;
  for (std::size_t i = channels - 1; i < floats.size(); i += channels) {
    native_audio::push_capture_sample(converter.value(), floats[i], pcm);
  }
  native_audio::flush_pcm_converter(converter.value(), pcm);
  std::printf("%s\n", native_audio::encode_pcm_base64(pcm).c_str());
  return 0;
}
