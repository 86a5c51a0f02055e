#pragma once

// A spoken phrase made once per test process: espeak-ng speaks it, sox makes
// the forms the tests play. Empty paths (and `missing` says why) when a tool
// is not installed.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::native_audio::test {

struct SpeechFiles {
  std::string missing;
  std::filesystem::path spoken;           // espeak-ng's own output
  std::filesystem::path stereo_48k_f32;   // left channel silent, right the phrase
  std::filesystem::path mono_48k_f32;
  std::filesystem::path sox_16k_f32;      // sox rate of mono_48k_f32
  std::filesystem::path mono_44k_s16;
};

const SpeechFiles& speech_files();

// Runs a command line of ours (fixed programs, our temporary paths); its exit
// status.
int run_command(const std::vector<std::string>& argv, bool quiet = true);

}  // namespace velmora::native_audio::test
