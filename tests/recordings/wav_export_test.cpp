// Saving a record's audio as WAV: the archive checks, the decoded file as
// soxi reads it, the proposed names, the dialog's choices and the guarded
// write with its backup.

#include "recordings/wav_export.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>

#include "history_command_fixture.h"
#include "recording_files.h"
#include "realtime/login_session.h"
#include "recordings/flac_codec.h"
#include "recordings/sha256.h"
#include "store/store_history.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using history_commands_test::HistoryCommandApp;
using recordings_test::uuid;

std::string shell_output(const std::string& command) {
  std::string output;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), &::pclose);
  std::array<char, 4096> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) output += buffer.data();
  return output;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string some_pcm(std::size_t bytes) {
  std::string pcm(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<char>((i * 37) & 0xFF);
  return pcm;
}

class WavExport : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(downloads); }

  fs::path store_file() { return app.store_file(); }
  fs::path archive_path(int n) { return store_file().parent_path() / "audio" / "history" / "guest" / (uuid(n) + ".flac"); }

  // Record "h<n>" whose audio is the FLAC `flac`.
  void record_with_archive(int n, const std::string& flac, const std::string& created_at = "2026-01-02T03:04:05+00:00") {
    recordings_test::write_file(archive_path(n), flac);
    records::HistoryItem item = HistoryCommandApp::item("h" + std::to_string(n), created_at, "text");
    item.audio = records::HistoryAudio{"guest/" + uuid(n) + ".flac", "flac", 1, flac.size(), 2, "x", created_at, false};
    app.add_item(item);
  }
  Result<bool> save(int n, const ExportSession& session = unchanging_export_session(), const WavExportSeams& seams = {}) {
    return save_history_audio(app.core.app, "h" + std::to_string(n), session, downloads, seams);
  }
  std::string error_of(const Result<bool>& result) { return result.has_value() ? "(saved)" : result.error().message; }

  HistoryCommandApp app;
  fs::path downloads = app.core.folder.path() / "Downloads";
};

TEST_F(WavExport, WritesA16kMonoWavOfTheArchivedSamples) {
  const std::string pcm = some_pcm(64'000);
  record_with_archive(1, encode_pcm_flac(pcm).value());
  const fs::path target = downloads / "chosen.wav";
  app.core.shell.answer_next_dialog(target.string());

  auto saved = save(1);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(saved.value());
  const std::string wav = read_bytes(target);
  ASSERT_EQ(wav.size(), 44u + pcm.size());
  EXPECT_EQ(wav.substr(0, 44), wav_header(static_cast<std::uint32_t>(pcm.size())));
  EXPECT_TRUE(wav.substr(44) == pcm);
  std::string facts;
  for (const char* fact : {"-r", "-c", "-b", "-s"}) facts += shell_output(std::string("soxi ") + fact + " '" + target.string() + "'");
  EXPECT_EQ(facts, "16000\n1\n16\n32000\n");

  const auto dialogs = app.core.shell.dialog_options();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "保存录音");
  EXPECT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "WAV 音频");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_EQ(dialogs[0].parent_label, "main");
  EXPECT_TRUE(fs::path(dialogs[0].default_path).filename().string().starts_with("Velmora录音-2026-01-0"));
  EXPECT_EQ(fs::path(dialogs[0].default_path).parent_path(), downloads);
}

TEST_F(WavExport, RefusesAnArchiveThatIsNotWhatTheRecordSays) {
  const std::string flac = encode_pcm_flac(some_pcm(640)).value();
  const fs::path folder = app.core.folder.path() / "made";
  fs::create_directories(folder);
  const auto with_sox = [&](const std::string& name, const std::string& options) {
    const fs::path raw = folder / (name + ".raw");
    const fs::path out = folder / (name + ".flac");
    recordings_test::write_file(raw, some_pcm(4000));
    shell_output("sox -t raw -r 16000 -e signed-integer -b 16 -c 1 '" + raw.string() + "' " + options + " '" + out.string() + "'");
    return read_bytes(out);
  };
  struct Case {
    const char* name;
    std::string flac;
    std::string message;
  } cases[] = {
      {"44.1 kHz", with_sox("rate", "-r 44100"), "本地录音格式不受支持"},
      {"stereo", with_sox("stereo", "-c 2"), "本地录音格式不受支持"},
      {"not FLAC", std::string(100, 'x'), "本地录音格式无效"},
      {"cut short", flac.substr(0, flac.size() - 10), "本地录音解码失败"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.flac.empty());
    record_with_archive(n, c.flac);
    EXPECT_EQ(error_of(save(n)), c.message);
    ++n;
  }
  // One byte off the recorded length.
  record_with_archive(n, flac);
  recordings_test::write_file(archive_path(n), flac + "x");
  EXPECT_EQ(error_of(save(n)), "本地录音文件不完整");
  fs::remove(archive_path(n));
  EXPECT_EQ(error_of(save(n)), "本地录音不存在");
  EXPECT_TRUE(app.core.shell.dialog_options().empty());
}

TEST_F(WavExport, TakesTenMinutesOfSamplesAndNotOneMore) {
  const fs::path folder = app.core.folder.path() / "made";
  fs::create_directories(folder);
  for (const std::uintmax_t samples : {9'600'000u, 9'600'001u}) {
    SCOPED_TRACE(samples);
    const fs::path raw = folder / "long.raw";
    const fs::path flac = folder / "long.flac";
    recordings_test::write_file(raw, "");
    fs::resize_file(raw, samples * 2);
    shell_output("flac -s -f --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 --sample-rate=16000 -o '" +
                 flac.string() + "' '" + raw.string() + "'");
    auto wav = decode_local_recording(read_bytes(flac));
    if (samples == 9'600'000u) {
      ASSERT_TRUE(wav.has_value()) << wav.error().message;
      EXPECT_EQ(wav.value().size(), 44u + 19'200'000u);
    } else {
      EXPECT_EQ(wav.has_value() ? "(decoded)" : wav.error().message, "本地录音超过 10 分钟限制");
    }
  }
  EXPECT_EQ(decode_local_recording(encode_pcm_flac(std::string(2, '\0')).value()).value().size(), 46u);
}

TEST_F(WavExport, RefusesARecordWithoutAudioOrCleanedByRetention) {
  app.add_item(HistoryCommandApp::item("h1", "2026-01-02T03:04:05Z", "text"));
  EXPECT_EQ(error_of(save(1)), "此记录没有本地录音");
  records::HistoryItem cleaned = HistoryCommandApp::item("h2", "2026-01-02T03:04:05Z", "text");
  cleaned.audio = records::HistoryAudio{"guest/" + uuid(2) + ".flac", "flac", 1, 1, 2, "x", "t", true};
  app.add_item(cleaned);
  EXPECT_EQ(error_of(save(2)), "本地录音已按保留策略清理");
}

TEST_F(WavExport, ProposesTheFirstFreeName) {
  auto first = unique_wav_export_path("2026-01-02T03:04:05+00:00", downloads);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first.value().starts_with("Velmora录音-"));
  recordings_test::write_file(downloads / first.value(), "");
  const std::string stem = first.value().substr(0, first.value().size() - 4);
  EXPECT_EQ(unique_wav_export_path("2026-01-02T03:04:05+00:00", downloads).value(), stem + " (1).wav");
  fs::create_directories(downloads / (stem + " (1).wav"));
  EXPECT_EQ(unique_wav_export_path("2026-01-02T03:04:05+00:00", downloads).value(), stem + " (2).wav");
  EXPECT_EQ(unique_wav_export_path("2026-01-02t03:04:05Z", std::nullopt).value(), first.value());
  EXPECT_EQ(unique_wav_export_path("2026-01-02 03:04:05.5+00:00", std::nullopt).value(), first.value());
  recordings_test::write_file(downloads / "file", "");
  EXPECT_EQ(unique_wav_export_path("x", downloads / "file").error().message, "无效的保存位置");
}

TEST_F(WavExport, TheChosenNameEndsInWav) {
  recordings_test::write_file(downloads / "song.mp3", "");
  EXPECT_EQ(resolve_wav_export_target(downloads / "song.mp3").value(), downloads / "song.wav");
  EXPECT_EQ(resolve_wav_export_target(downloads / "LOUD.WAV").value(), downloads / "LOUD.WAV");
  fs::create_directories(downloads / "folder.wav");
  EXPECT_EQ(resolve_wav_export_target(downloads / "folder").error().message, "无效的保存位置");
  fs::create_directories(downloads / "plain");
  EXPECT_EQ(resolve_wav_export_target(downloads / "plain").value(), downloads / "plain.wav");
  EXPECT_EQ(resolve_wav_export_target(downloads / "missing" / "a.wav").error().message, "无效的保存位置");
}

TEST_F(WavExport, ReplacesAFileOnlyOnceTheNewOneIsCompleteAndLeavesNothingBeside) {
  const fs::path target = downloads / "a.wav";
  recordings_test::write_file(target, "old");
  ASSERT_TRUE(write_wav_export_file(target, "new").has_value());
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);

  // The final rename fails: the old file comes back from its backup.
  WavExportSeams seams;
  seams.rename = [](const fs::path& from, const fs::path& to) -> Result<void> {
    if (from.extension() == ".tmp") return make_error(ErrorCode::io_failed, "Read-only file system (os error 30)");
    fs::rename(from, to);
    return {};
  };
  EXPECT_EQ(write_wav_export_file(target, "newer", seams).error().message, "Read-only file system (os error 30)");
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

TEST_F(WavExport, ACancelledDialogOrAChangedSessionWritesNothing) {
  record_with_archive(1, encode_pcm_flac(some_pcm(640)).value());
  app.core.shell.answer_next_dialog(std::nullopt);
  auto cancelled = save(1);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled.value());

  std::uint64_t generation = 1;
  ExportSession session{[&] { return generation; },
                        [&](std::uint64_t captured) -> std::optional<std::string> {
                          if (captured == generation) return std::nullopt;
                          return std::string(session_changed_message);
                        },
                        [&](std::uint64_t captured, const std::function<Result<void>()>& write) -> Result<void> {
                          if (captured != generation) return make_error(ErrorCode::unavailable, std::string(session_changed_message));
                          return write();
                        }};
  // The account switches while the dialog is open.
  app.core.shell.answer_next_dialog((downloads / "x.wav").string());
  WavExportSeams seams;
  auto in_dialog = session;
  in_dialog.hold_shared = [&](std::uint64_t captured, const std::function<Result<void>()>& write) {
    ++generation;
    return session.hold_shared(captured, write);
  };
  EXPECT_EQ(error_of(save(1, in_dialog)), "[session_changed] 登录会话已切换，请重试。");
  EXPECT_FALSE(fs::exists(downloads / "x.wav"));
}

// The account module's session as the row sees it: the write runs inside
// its generation, or not at all once the account switched.
class SwitchingLoginSession final : public realtime::LoginSession {
 public:
  std::atomic<std::uint64_t> generation{7};
  bool switch_before_write = false;
  mutable std::vector<std::uint64_t> held;
  std::uint64_t read_task_scoped_value() const override { return generation.load(); }
  std::optional<std::string> session_changed_error(std::uint64_t captured) const override {
    if (captured == generation.load()) return std::nullopt;
    return std::string(realtime::kSessionChangedText);
  }
  Result<void> run_in_generation(std::uint64_t captured, const std::function<Result<void>()>& work) const override {
    held.push_back(captured);
    if (switch_before_write) return make_error(ErrorCode::unavailable, std::string(realtime::kSessionChangedText));
    return work();
  }
  Result<std::optional<std::string>> read_login_cookies_for_request(std::string_view, std::uint64_t) override {
    return std::optional<std::string>();
  }
  Result<void> write_login_cookies_after_request(std::string_view, const std::vector<state::HttpHeader>&,
                                                 std::uint64_t) override {
    return {};
  }
  realtime::SessionRecoveryOutcome invalidate_session_after_realtime_auth_failure() override { return {}; }
};

TEST_F(WavExport, TheRowWritesInsideTheAccountsGeneration) {
  auto& session = app.core.app.manage<realtime::LoginSession>(std::make_shared<SwitchingLoginSession>());
  auto& login = static_cast<SwitchingLoginSession&>(session);
  record_with_archive(1, encode_pcm_flac(some_pcm(640)).value());

  login.switch_before_write = true;
  app.core.shell.answer_next_dialog((downloads / "switched.wav").string());
  auto switched = app.call("save_history_audio", R"({"historyId":"h1"})");
  EXPECT_FALSE(switched->ok);
  EXPECT_EQ(switched->json, "\"[session_changed] 登录会话已切换，请重试。\"");
  EXPECT_FALSE(fs::exists(downloads / "switched.wav"));

  login.switch_before_write = false;
  app.core.shell.answer_next_dialog((downloads / "kept.wav").string());
  auto kept = app.call("save_history_audio", R"({"historyId":"h1"})");
  ASSERT_TRUE(kept->ok) << kept->json;
  EXPECT_TRUE(fs::exists(downloads / "kept.wav"));
  EXPECT_EQ(login.held, (std::vector<std::uint64_t>{7, 7}));
}

TEST_F(WavExport, TheRowAnswersTrueOrFalse) {
  record_with_archive(1, encode_pcm_flac(some_pcm(640)).value());
  app.core.shell.answer_next_dialog(std::nullopt);
  auto answered = app.call("save_history_audio", R"({"historyId":"h1"})");
  ASSERT_TRUE(answered->ok) << answered->json;
  EXPECT_EQ(answered->json, "false");
  auto missing = app.call("save_history_audio", R"({"historyId":"nope"})");
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->json, "\"此记录没有本地录音\"");
}

}  // namespace
}  // namespace velmora::recordings
