/*
 * Runs external programs and uses them to make the WAV files the audio tests play. The first call
 * of speech_files() makes the whole set through make(), and later calls return the same object. A
 * tool that fails is reported in `missing`, which callers check before they use a path.
 */
#include "speech_files.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include "tests/support/core_test_support.h"

extern char** environ;

namespace velmora::native_audio::test {

// Returns 127 when the program could not be started and 128 when waiting failed or a signal ended
// it, so a caller need only compare with 0. argv must not be empty, as its first entry names the
// program.
int run_command(const std::vector<std::string>& argv, bool quiet) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  // The pointers lead into `copy`, which must stay unchanged until the spawn; the list ends with a
  // null pointer.
  for (auto& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 128;
  return WEXITSTATUS(status);
}

namespace {

SpeechFiles make() {
  SpeechFiles files;
  // Static, so the folder outlives this call and the returned paths stay valid for later tests.
  static core_test::TempDir folder;
  const auto& dir = folder.path();
  files.spoken = dir / "spoken.wav";
  // espeak-ng's sound library starts a PulseAudio client even to write a file; without a runtime
  // folder (CI has none) it makes "pulse-<name>" in TMPDIR and leaves it there. Its own, here.
  const auto runtime = dir / "espeak-runtime";
  std::filesystem::create_directory(runtime);
  // Owner-only access is what the XDG rules demand of a runtime folder.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  if (run_command({"env", "XDG_RUNTIME_DIR=" + runtime.string(), "espeak-ng", "-w", files.spoken.string(),
                   "Seven quick voices write the morning letter."}) != 0) {
    files.missing = "espeak-ng is not installed";
    return files;
  }
  files.stereo_48k_f32 = dir / "stereo48.wav";
  files.mono_48k_f32 = dir / "mono48.wav";
  files.sox_16k_f32 = dir / "sox16.wav";
  files.mono_44k_s16 = dir / "mono44.wav";
  // The order matters: the third command reads the mono 48 kHz file the second one writes. In
  // "remix 0 1" the 0 makes a silent left channel and the 1 puts the phrase on the right.
  const bool made =
      run_command({"sox", files.spoken.string(), "-e", "floating-point", "-b", "32", "-r", "48000",
                   files.stereo_48k_f32.string(), "remix", "0", "1"}) == 0 &&
      run_command({"sox", files.spoken.string(), "-e", "floating-point", "-b", "32", "-r", "48000",
                   files.mono_48k_f32.string()}) == 0 &&
      run_command({"sox", files.mono_48k_f32.string(), "-e", "floating-point", "-b", "32", files.sox_16k_f32.string(),
                   "rate", "-v", "16000"}) == 0 &&
      run_command({"sox", files.spoken.string(), "-e", "signed-integer", "-b", "16", "-r", "44100",
                   files.mono_44k_s16.string()}) == 0;
  if (!made) files.missing = "sox is not installed or failed";
  return files;
}

}  // namespace

const SpeechFiles& speech_files() {
  static const SpeechFiles files = make();
  return files;
}

}  // namespace velmora::native_audio::test
