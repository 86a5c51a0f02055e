// Figures of the local recordings on a real store in a temporary folder:
//   recordings_append_40ms_us          median of 2,000 appends of 1,280 PCM bytes (metadata read included)
//   recordings_flac_encode_10min_cpu_ms  the encoding alone, in memory, CPU time of the thread
//   recordings_flac_decode_10min_cpu_ms  the decoding alone, likewise
//   (the finalize and the export also give their thread CPU time)
//   recordings_finalize_10min_ms       FLAC archive of 10 minutes of speech (espeak-ng, sox), one core
//   recordings_finalize_rss_growth_mib peak resident growth over that archive
//   recordings_flac_pcm_ratio          FLAC bytes / PCM bytes of that archive
//   recordings_upload_10min_ms         recovery upload of 10 minutes to a local server that hashes and drops it
//   recordings_upload_rss_growth_mib   peak resident growth over the upload
//   recordings_wav_export_10min_ms     WAV export of the 10-minute archive: decode and write

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <time.h>

#include "common/base64.h"
#include "history_command_fixture.h"
#include "realtime/realtime_service.h"
#include "recording_files.h"
#include "recordings/flac_codec.h"
#include "recordings/history_archive.h"
#include "recordings/local_recording.h"
#include "recordings/recovery_metadata.h"
#include "recordings/recovery_upload.h"
#include "recordings/wav_export.h"
#include "store/store_history.h"
#include "tests/realtime/service_stand_in.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts only the calling thread, so neither waiting nor work handed to other threads shows up.
// Only the difference of two calls on the same thread has a meaning. Seconds and nanoseconds are
// joined into milliseconds: 2 s and 500,000,000 ns give 2500.0.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Peak resident size in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long, and std::stol skips the blanks after it and stops at the
    // unit: a line with 51200 kB gives 51200. Without such a line the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// Gives the resident size at this moment, the baseline that is taken from the peak to get the
// growth.
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// Writing 5 makes the kernel set the peak back to the current resident size. Without it the peak
// would still hold the highest point of earlier steps. The temporary stream is closed at the end
// of the statement, so the reset is done when the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Speaks one sentence into a file, repeats its samples as long as a whole copy still fits, and
// fills the rest with zeros up to exactly kMaxRecordingPcmBytes. With a limit of 10 bytes and a
// phrase of 4, that is two copies and two zero bytes.
std::string ten_minutes_of_speech(const fs::path& folder) {
  const fs::path wav = folder / "speech.wav";
  const fs::path raw = folder / "speech.raw";
  // The sentence goes between single quotes in a shell command, so it must not contain a single
  // quote itself.
  const std::string text =
      "the quick brown fox jumps over the lazy dog while the recorder keeps every sample of the dictation";
  // sox turns the spoken file into headerless 16 kHz mono samples of 16 bits, which is 32,000
  // bytes per second. A header would otherwise be repeated as noise with each copy of the phrase.
  std::system(("espeak-ng -w '" + wav.string() + "' '" + text + "' && sox '" + wav.string() +
               "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'")
                  .c_str());
  std::ifstream in(raw, std::ios::binary);
  const std::string phrase{std::istreambuf_iterator<char>(in), {}};
  std::string pcm;
  pcm.reserve(recordings::kMaxRecordingPcmBytes);
  while (pcm.size() + phrase.size() <= recordings::kMaxRecordingPcmBytes) pcm += phrase;
  // Zero samples are silence in signed PCM, so the tail adds length but no sound.
  pcm.resize(recordings::kMaxRecordingPcmBytes, '\0');
  return pcm;
}

}  // namespace

int main() {
  history_commands_test::HistoryCommandApp app;
  fs::path store_file;
  // The path is copied out of the callback because the recording calls below take the store file's
  // path, not the open store.
  app.with_store([&](store::LocalStore& local) { store_file = local.path; });
  const fs::path work = app.core.folder.path() / "bench";
  fs::create_directories(work);

  // Append.
  const recordings::RecordingScope scope{store_file, "guest", true};
  const std::string id = recordings_test::uuid(1);
  (void)recordings::create_local_recording_task(scope, {id, "trace", "POLISH", false});
  // 1,280 bytes are 640 samples of 16 bits, or 40 ms at 16 kHz. The chunk is encoded once before
  // the loop, so base64 encoding is not part of the append figure.
  const std::string chunk = base64::encode(std::string(1280, '\x11'));
  std::vector<double> appends;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    (void)recordings::append_recording_chunk(scope, id, chunk);
    appends.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(appends.begin(), appends.end());
  // Of the 2,000 sorted samples this takes index 1000, the upper of the two middle ones. A few
  // slow writes at the end of the order do not move it.
  std::printf("recordings_append_40ms_us %.1f us\n", appends[appends.size() / 2]);
  (void)recordings::discard_local_recording_task(scope, id);

  // Finalize.
  const std::string pcm = ten_minutes_of_speech(work);
  // On a machine shared with other builds the wall time says little about
  // the work: these two report the thread's CPU time.
  auto cpu_start = cpu_ms();
  // The archive is made here in memory only, to time the codec without any file work, and its
  // bytes are the input of the decode figure.
  const std::string flac = recordings::encode_pcm_flac(pcm).value();
  std::printf("recordings_flac_encode_10min_cpu_ms %.1f ms\n", cpu_ms() - cpu_start);
  cpu_start = cpu_ms();
  (void)recordings::decode_local_recording(flac);
  std::printf("recordings_flac_decode_10min_cpu_ms %.1f ms\n", cpu_ms() - cpu_start);
  auto start = Clock::now();
  const std::string utterance = recordings_test::uuid(2);
  auto paths = recordings_test::write_recovery_recording(store_file, "guest", utterance, "guest");
  // Replaces the samples of the recovery recording just written with the ten minutes of speech, so
  // the finalize and the upload both work on the long recording.
  recordings_test::write_file(paths.pcm, pcm);
  records::HistoryItem item = history_commands_test::HistoryCommandApp::item("h1", "2026-01-02T03:04:05Z", "text");
  // The utterance id ties the history item to the recording on disk; the finalize below is given
  // both ids.
  item.utterance_id = utterance;
  // The upload further down still loads this recording's metadata after the archive is made, so
  // its files have to outlive the finalize.
  item.error = "kept for the upload below";
  app.add_item(item);
  // The peak is reset before the baseline is read. The speech and the FLAC text held by this
  // function are resident already, so they belong to the baseline and not to the growth.
  reset_peak_rss();
  const long rss_before = current_rss_kib();
  start = Clock::now();
  cpu_start = cpu_ms();
  auto archived = recordings::finalize_history_audio(app.core.app, {"h1", utterance});
  const double finalize_ms = ms_since(start);
  const double finalize_cpu_ms = cpu_ms() - cpu_start;
  const long finalize_growth = peak_rss_kib() - rss_before;
  // There are two ways to fail: the outer result holds an error, or it succeeded but holds no
  // record. The error message may only be read in the first case.
  if (!archived.has_value() || !archived.value().has_value()) {
    std::fprintf(stderr, "finalize failed: %s\n", archived.has_value() ? "no record" : archived.error().message.c_str());
    return 1;
  }
  const records::HistoryAudio audio = *archived.value()->audio;
  std::printf("recordings_finalize_10min_ms %.1f ms\n", finalize_ms);
  std::printf("recordings_finalize_10min_cpu_ms %.1f ms\n", finalize_cpu_ms);
  std::printf("recordings_finalize_rss_growth_mib %.1f MiB\n", finalize_growth / 1024.0);
  std::printf("recordings_flac_pcm_ratio %.3f ratio\n", static_cast<double>(audio.byte_length) / pcm.size());

  // Upload to a server that hashes and drops the body.
  httplib::Server server;
  // The server runs in this same process, so its memory counts towards the upload's growth.
  // Reading the body in pieces and hashing each one keeps the ten minutes of audio from being held
  // a second time.
  server.Post("/api/v1/speech-sessions/.*/recover",
              [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
                EVP_MD_CTX* digest = EVP_MD_CTX_new();
                EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
                reader([&](const char* data, size_t length) {
                  EVP_DigestUpdate(digest, data, length);
                  return true;
                });
                EVP_MD_CTX_free(digest);
                response.set_content(
                    R"({"code":0,"data":{"sessionId":"0000000a-0000-4000-8000-00000000005e","rawAsrText":"t","generation":{"generationId":"g","status":"COMPLETED","resultText":"r"}}})",
                    "application/json");
              });
  // The port is bound before the listening thread starts, because the base URL below needs its
  // number.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listening([&] { server.listen_after_bind(); });
  // Puts the recording into the pending state with the same session id that the server's answer
  // carries, and saves it before the upload, which is given only the utterance id.
  recordings::RecoveryMetadata metadata = recordings::load_recovery_metadata(paths.metadata).value();
  metadata.state = "RECOVERY_PENDING";
  metadata.session_id = "0000000a-0000-4000-8000-00000000005e";
  (void)recordings::write_recovery_metadata(paths.metadata, metadata);
  realtime::testing::HostScript script;
  script.variables = {{"NIMBRA_APP_ENV", "test"},
                      {"NIMBRA_SERVER_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
                      {"NIMBRA_SERVER_PROFILE", "local"}};
  realtime::testing::ScriptedLoginSession session;
  const state::HttpClient http = state::HttpClient::create(std::chrono::seconds(180)).value();
  const realtime::ServiceHost host = realtime::testing::make_host(script, http, session);
  const auto params = realtime::sign_with_keys(realtime::assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"),
                                               "kid", "secret", 1'700'000'000'000ULL);
  // A second reset, so that the peak of the finalize is not charged to the upload.
  reset_peak_rss();
  const long upload_before = current_rss_kib();
  start = Clock::now();
  auto uploaded = recordings::upload_recovery_recording(app.core.app, host, params, utterance);
  const double upload_ms = ms_since(start);
  const long upload_growth = peak_rss_kib() - upload_before;
  // Stopping and joining come before the check for failure: returning with the thread still
  // joinable would end the process through std::terminate.
  server.stop();
  listening.join();
  if (!std::holds_alternative<recordings::RecoveryResult>(uploaded)) {
    std::fprintf(stderr, "upload failed: %s\n", std::get<recordings::HistoryRetryError>(uploaded).message.c_str());
    return 1;
  }
  std::printf("recordings_upload_10min_ms %.1f ms\n", upload_ms);
  std::printf("recordings_upload_rss_growth_mib %.1f MiB\n", upload_growth / 1024.0);

  // WAV export.
  const auto export_session = recordings::unchanging_export_session();
  // Both clocks run until after the file is written, so the two export figures cover loading,
  // decoding and writing together.
  start = Clock::now();
  cpu_start = cpu_ms();
  auto loaded = recordings::load_history_audio_for_export(app.core.app, "h1", export_session, 0, std::nullopt);
  if (!loaded.has_value()) {
    std::fprintf(stderr, "export failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  (void)recordings::write_wav_export_file(work / "export.wav", loaded.value().wav);
  std::printf("recordings_wav_export_10min_ms %.1f ms\n", ms_since(start));
  std::printf("recordings_wav_export_10min_cpu_ms %.1f ms\n", cpu_ms() - cpu_start);
  return 0;
}
