// A finished dictation's recording archived as its record's FLAC audio, on a
// real store with its history database, the stream checked by the flac
// tools apart from our own code.

#include "recordings/history_archive.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "common/base64.h"
#include "history_command_fixture.h"
#include "largest_allocation.h"
#include "recording_files.h"
#include "recordings/flac_codec.h"
#include "recordings/recovery_metadata.h"
#include "recordings/sha256.h"
#include "store/store_accounts.h"
#include "store/store_history.h"
#include "tests/support/temp_dir.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using history_commands_test::HistoryCommandApp;
using recordings_test::uuid;

// The exit code stays -1 when the shell could not be started, so a check for 0 fails in that case
// too.
struct ToolRun {
  int exit_code = -1;
  std::string output;
};
// Runs `command` through the shell and gathers what it prints. The added `2>&1` joins the error
// stream to the output, so a failed expectation can show the tool's own message. In a pipeline it
// applies to the last command only.
ToolRun run(const std::string& command) {
  ToolRun result;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), &::pclose);
  if (!pipe) return result;
  // A line longer than the buffer just arrives in several pieces, which the loop joins again.
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) result.output += buffer.data();
  // The pointer gives up the stream before `pclose`, or its deleter would close the same stream a
  // second time. `pclose` answers a wait status, from which the exit code has to be taken.
  result.exit_code = WEXITSTATUS(::pclose(pipe.release()));
  return result;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A few seconds of speech as 16 kHz mono 16-bit PCM, spoken by espeak-ng and
// resampled by sox, made once for the suite.
const std::string& speech_pcm() {
  // The lambda runs on the first call only. Its temporary folder goes when it returns, while the
  // bytes stay for later callers. A tool that fails is reported in whichever test asked first, and
  // the others then get the same poor recording.
  static const std::string pcm = [] {
    const velmora::testing::TempDir folder("speech");
    const fs::path wav = folder / "speech.wav";
    const fs::path raw = folder / "speech.raw";
    // espeak-ng's sound library starts a PulseAudio client even to write a file; without a
    // runtime folder (CI has none) it makes "pulse-<name>" in TMPDIR and leaves it there.
    const fs::path runtime = folder / "espeak-runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const ToolRun spoken = run("XDG_RUNTIME_DIR='" + runtime.string() + "' espeak-ng -w '" + wav.string() +
                               "' 'the archive keeps every sample of this phrase'");
    const ToolRun resampled = run("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                              raw.string() + "'");
    EXPECT_EQ(spoken.exit_code, 0) << spoken.output;
    EXPECT_EQ(resampled.exit_code, 0) << resampled.output;
    return read_bytes(raw);
  }();
  return pcm;
}

// Each test puts a record and its recovery files in place, calls `finalize`, and then looks at
// three things: the stored record, the files in the account's history folder and the number of
// "history:changed" events.
class HistoryArchive : public ::testing::Test {
 protected:
  void TearDown() override {
    // Registrations are held by store file and utterance id outside this fixture, so they are
    // dropped here. The loop covers ids 1 to 20; a test that uses a higher number needs a wider
    // bound.
    for (int n = 1; n <= 20; ++n) forget_local_recording_registration(store_file(), uuid(n));
  }
  fs::path store_file() { return app.store_file(); }
  std::string audio_key() { return app.audio_key(); }
  fs::path history_folder() { return store_file().parent_path() / "audio" / "history" / audio_key(); }

  // A recording of `pcm` for utterance `n` and a record "h<n>" naming it.
  RecoveryRecordingPaths record_with_recording(int n, const std::string& pcm, bool failed = false) {
    auto paths = recordings_test::write_recovery_recording(store_file(), audio_key(), uuid(n), audio_key());
    recordings_test::write_file(paths.pcm, pcm);
    records::HistoryItem item = HistoryCommandApp::item("h" + std::to_string(n), "2026-01-02T03:04:05Z", "text");
    item.utterance_id = uuid(n);
    if (failed) item.error = "生成失败";
    app.add_item(item);
    return paths;
  }
  // Reads the record from the store again, so a test sees what was saved and not merely what
  // `finalize` answered. It is looked up in the store of the account signed in at that moment.
  std::optional<records::HistoryItem> stored(int n) {
    std::optional<records::HistoryItem> item;
    app.with_store([&](store::LocalStore& local) { item = store::find_history_item(local, "h" + std::to_string(n)).value(); });
    return item;
  }
  // Two levels of answer come back: an error when the archive failed, and an empty optional when
  // there was no matching record to finish, which is not a failure.
  Result<std::optional<records::HistoryItem>> finalize(int n, const ArchiveSeams& seams = {}) {
    return finalize_history_audio(app.core.app, {"h" + std::to_string(n), uuid(n)}, seams);
  }
  // Counts the events since the fixture was made, so a test with several calls sees their sum.
  int changes() { return static_cast<int>(app.payloads("history:changed").size()); }
  // A folder that was never made counts as empty. Temporary files are counted as well, which is
  // how the tests notice one left behind.
  std::size_t files_in(const fs::path& folder) {
    std::error_code ignored;
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()));
  }

  HistoryCommandApp app;
};

TEST_F(HistoryArchive, WritesAFlacThatTheFlacToolsReadBackToTheSamePcm) {
  const std::string& pcm = speech_pcm();
  // 32,000 bytes are one second of sound, or 16,000 samples. The check keeps a nearly empty
  // synthesis from passing, and anything longer fills at least three blocks of 4096 samples.
  ASSERT_GT(pcm.size(), 32'000u);
  const auto paths = record_with_recording(1, pcm);

  auto archived = finalize(1);
  ASSERT_TRUE(archived.has_value()) << archived.error().message;
  ASSERT_TRUE(archived.value().has_value());
  const records::HistoryAudio audio = *archived.value()->audio;
  EXPECT_EQ(audio.format, "flac");
  EXPECT_EQ(audio.pcm_byte_length, pcm.size());
  // One millisecond is 32 bytes: 16,000 samples a second at 2 bytes each make 32,000 bytes a
  // second. The division drops a started millisecond.
  EXPECT_EQ(audio.duration_ms, pcm.size() / 32);
  EXPECT_EQ(archived.value()->duration_ms, audio.duration_ms);
  EXPECT_EQ(audio.pcm_sha256, sha256_hex(pcm));
  EXPECT_TRUE(audio.created_at.ends_with("+00:00")) << audio.created_at;
  EXPECT_FALSE(audio.cleaned);
  EXPECT_EQ(stored(1)->audio, audio);
  // The recording is gone with the record finished; the windows heard of it.
  EXPECT_FALSE(fs::exists(paths.pcm));
  EXPECT_FALSE(fs::exists(paths.metadata));
  EXPECT_EQ(changes(), 1);

  // The stored file name is relative to the history folder and begins with the account key, so the
  // key is not added again here.
  const fs::path flac = store_file().parent_path() / "audio" / "history" / audio.file_name;
  EXPECT_EQ(audio.byte_length, fs::file_size(flac));
  EXPECT_EQ(read_bytes(flac).substr(0, 4), "fLaC");
  EXPECT_TRUE(audio.file_name.starts_with(audio_key() + "/"));
  const ToolRun tested = run("flac -t -s '" + flac.string() + "'");
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const ToolRun info = run("metaflac --show-sample-rate --show-channels --show-bps --show-min-blocksize "
                       "--show-max-blocksize --show-md5sum --show-total-samples '" + flac.string() + "'");
  // FLAC keeps an MD5 of the unencoded samples in its header. Hashing the raw PCM with a separate
  // tool therefore has to give the same 32 digits.
  const fs::path md5_input = flac.string() + ".pcm";
  recordings_test::write_file(md5_input, pcm);
  const ToolRun md5 = run("md5sum '" + md5_input.string() + "' | cut -c1-32");
  // The values stand in the order of the options above. `md5.output` brings its own line end from
  // `cut`, so none is added after it, and the sample count is the byte count halved because a
  // sample has two bytes.
  EXPECT_EQ(info.output, "16000\n1\n16\n4096\n4096\n" + md5.output + std::to_string(pcm.size() / 2) + "\n");
  const fs::path decoded = flac.string() + ".raw";
  // Raw output has no header to name its layout, so byte order and sign are spelled out to match
  // the input.
  const ToolRun raw = run("flac -d -s --force-raw-format --endian=little --sign=signed -o '" + decoded.string() + "' '" +
                      flac.string() + "'");
  EXPECT_EQ(raw.exit_code, 0) << raw.output;
  // Comparing inside `EXPECT_TRUE` means a mismatch prints a plain false and not the whole
  // recording.
  EXPECT_TRUE(read_bytes(decoded) == pcm);
  fs::remove(md5_input);
  fs::remove(decoded);
  // Our own decoder reads it back too, as a WAV of the same samples.
  auto wav = decode_local_recording(read_bytes(flac));
  ASSERT_TRUE(wav.has_value()) << wav.error().message;
  // The WAV header takes the first 44 bytes; the samples follow it.
  EXPECT_TRUE(wav.value().substr(44) == pcm);
}

// The bounds on both sides: 320,000 / 32 gives 10,000 ms, while 319,999 and 31 end in half a
// sample. 30 bytes are 15 whole samples and are taken, although 30 / 32 rounds down to 0 ms.
// 19,200,000 bytes are exactly 600,000 ms, and one sample more is refused.
TEST_F(HistoryArchive, TakesWholeSamplesUpToTenMinutes) {
  struct Case {
    std::uintmax_t size;
    std::optional<std::uint64_t> duration_ms;  // none: refused
  } cases[] = {{320'000, 10'000}, {319'999, std::nullopt}, {31, std::nullopt}, {30, 0},
               {19'200'000, 600'000}, {19'200'002, std::nullopt}};
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto paths = record_with_recording(n, "");
    // Growing the file fills it with zero bytes, so even the ten-minute cases need no buffer of
    // that size in the test.
    fs::resize_file(paths.pcm, c.size);
    auto archived = finalize(n);
    if (c.duration_ms.has_value()) {
      ASSERT_TRUE(archived.has_value()) << archived.error().message;
      EXPECT_EQ(archived.value()->audio->duration_ms, *c.duration_ms);
      EXPECT_EQ(archived.value()->audio->pcm_byte_length, c.size);
    } else {
      EXPECT_EQ(archived.has_value() ? "(archived)" : archived.error().message, "本地录音文件为空、损坏或超过 10 分钟限制");
      // A refusal is noted on the record, but the recording itself is not deleted.
      EXPECT_TRUE(stored(n)->audio_save_failed);
      EXPECT_TRUE(fs::exists(paths.pcm));
    }
    ++n;
  }
}

// The archive runs on whichever blocking-pool thread is free, and each
// thread's allocator arena keeps the largest buffer it ever held: a
// recording read whole would leave a copy of its size behind on every one.
TEST_F(HistoryArchive, HoldsNoMoreThanAPieceOfTheRecordingAtATime) {
  const auto paths = record_with_recording(1, "");
  fs::resize_file(paths.pcm, 19'200'000);
  std::size_t largest = 0;
  {
    // The watch counts requests to operator new on this thread only, so the bound holds for work
    // done on the calling thread. The figure is taken before the assertions, whose own strings
    // then cannot raise it.
    recordings_test::LargestAllocation watch;
    auto archived = finalize(1);
    largest = watch.bytes();
    ASSERT_TRUE(archived.has_value()) << archived.error().message;
    EXPECT_EQ(archived.value()->audio->duration_ms, 600'000u);
  }
  // The bound is 131,072 bytes against a recording of 19,200,000, so reading it whole, or even a
  // hundredth of it at once, would fail.
  EXPECT_LE(largest, 128u * 1024) << "the archive held " << largest << " bytes at once";
}

// "h1" belongs to utterance 1 and the request names utterance 2. The answer is empty and not an
// error, and neither files nor windows notice the call.
TEST_F(HistoryArchive, ARecordOfAnotherUtteranceIsLeftAlone) {
  const auto paths = record_with_recording(1, std::string(64, 'a'));
  auto archived = finalize_history_audio(app.core.app, {"h1", uuid(2)});
  ASSERT_TRUE(archived.has_value());
  EXPECT_FALSE(archived.value().has_value());
  EXPECT_EQ(files_in(history_folder()), 0u);
  EXPECT_EQ(changes(), 0);
  EXPECT_TRUE(fs::exists(paths.pcm));
}

TEST_F(HistoryArchive, AFailedRecordKeepsItsRecordingUntilItsErrorIsCleared) {
  const auto paths = record_with_recording(1, std::string(64, 'a'), true);
  auto first = finalize(1);
  ASSERT_TRUE(first.has_value() && first.value().has_value());
  EXPECT_TRUE(fs::exists(paths.pcm));

  // Clearing the error by hand stands for a later successful retry. The recording is still on disk
  // at this point, so the second call can finish the record and remove it.
  records::HistoryItem cleared = *stored(1);
  cleared.error.reset();
  app.with_store([&](store::LocalStore& local) { ASSERT_TRUE(store::save_history_item(local, cleared, false).has_value()); });
  auto second = finalize(1);
  ASSERT_TRUE(second.has_value() && second.value().has_value());
  // The second call finds the audio it already has and uses it again: the name is unchanged and
  // the folder holds one file, not two.
  EXPECT_EQ(second.value()->audio->file_name, first.value()->audio->file_name);
  EXPECT_EQ(files_in(history_folder()), 1u);
  EXPECT_FALSE(fs::exists(paths.pcm));

  // With the recording gone into the archive, a further call answers the
  // record as it is and marks nothing.
  auto third = finalize(1);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  ASSERT_TRUE(third.value().has_value());
  EXPECT_EQ(*third.value(), *stored(1));
  EXPECT_FALSE(stored(1)->audio_save_failed);
  EXPECT_EQ(stored(1)->audio, second.value()->audio);
  // Three calls were answered, but only two events were sent in all.
  EXPECT_EQ(changes(), 2);
}

// What a second call does once the recording is gone: the record's audio counts only if it is not
// marked cleaned and its file exists with the stored length. Otherwise the call fails and marks
// the record.
TEST_F(HistoryArchive, ARepeatedFinalizeWithoutItsRecording_KeepsOnlyAudioThatIsThere) {
  struct Case {
    const char* name;
    std::function<void(records::HistoryItem&, const fs::path& flac)> damage;
    bool kept;
  };
  const Case cases[] = {
      {"file present with its length", [](records::HistoryItem&, const fs::path&) {}, true},
      {"file gone", [](records::HistoryItem&, const fs::path& flac) { fs::remove(flac); }, false},
      {"file of another length",
       [](records::HistoryItem&, const fs::path& flac) { recordings_test::write_file(flac, "short"); }, false},
      {"audio cleaned", [](records::HistoryItem& item, const fs::path&) { item.audio->cleaned = true; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto paths = record_with_recording(n, std::string(64, 'a'));
    auto first = finalize(n);
    ASSERT_TRUE(first.has_value() && first.value().has_value());
    // The cases depend on this. With the recording still there, a second call could encode it
    // again and would not have to judge the old audio.
    ASSERT_FALSE(fs::exists(paths.metadata));
    records::HistoryItem changed = *first.value();
    c.damage(changed, store_file().parent_path() / "audio" / "history" / changed.audio->file_name);
    app.with_store([&](store::LocalStore& local) { ASSERT_TRUE(store::save_history_item(local, changed, false).has_value()); });

    auto again = finalize(n);
    EXPECT_EQ(again.has_value(), c.kept) << (again.has_value() ? "(answered)" : again.error().message);
    EXPECT_EQ(stored(n)->audio_save_failed, !c.kept);
    // A failed repeat sets the mark but leaves the audio entry as it was, even where its file is
    // gone.
    EXPECT_EQ(stored(n)->audio, changed.audio);
  }
}

// The counterpart of the test above: the record carries an error, so its recording is still on
// disk, and missing or cleaned audio is encoded again under a new file name.
TEST_F(HistoryArchive, AudioWhoseFileWentOrWasCleanedIsWrittenAnew) {
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned);
    const int n = cleaned ? 2 : 1;
    record_with_recording(n, std::string(64, 'a'), true);
    auto first = finalize(n);
    ASSERT_TRUE(first.has_value() && first.value().has_value());
    records::HistoryItem changed = *first.value();
    if (cleaned) {
      changed.audio->cleaned = true;
      app.with_store([&](store::LocalStore& local) { ASSERT_TRUE(store::save_history_item(local, changed, false).has_value()); });
    } else {
      fs::remove(store_file().parent_path() / "audio" / "history" / changed.audio->file_name);
    }
    auto second = finalize(n);
    ASSERT_TRUE(second.has_value() && second.value().has_value());
    EXPECT_NE(second.value()->audio->file_name, first.value()->audio->file_name);
    EXPECT_FALSE(second.value()->audio->cleaned);
  }
}

TEST_F(HistoryArchive, RefusesAPcmPathThatIsAFolderOrALink) {
  const auto folder = record_with_recording(1, "");
  fs::remove(folder.pcm);
  fs::create_directories(folder.pcm);
  EXPECT_EQ(finalize(1).error().message, "本地录音文件为空、损坏或超过 10 分钟限制");
  const auto linked = record_with_recording(2, "");
  fs::remove(linked.pcm);
  // The link points to 64 bytes that would be a valid recording on their own, so the refusal comes
  // from the link and not from the size.
  recordings_test::write_file(linked.pcm.string() + ".real", std::string(64, 'a'));
  fs::create_symlink(linked.pcm.string() + ".real", linked.pcm);
  EXPECT_EQ(finalize(2).error().message, "本地录音文件为空、损坏或超过 10 分钟限制");
}

TEST_F(HistoryArchive, NoRecordingAtAllMarksTheRecord) {
  records::HistoryItem item = HistoryCommandApp::item("h1", "2026-01-02T03:04:05Z", "text");
  item.utterance_id = uuid(1);
  app.add_item(item);
  EXPECT_EQ(finalize(1).error().message, "本地录音任务不存在");
  EXPECT_TRUE(stored(1)->audio_save_failed);
  EXPECT_EQ(changes(), 1);
}

// The account changes between encoding and saving. Finishing then would put one account's
// recording into another's history, so the call stops with an error and leaves the recording for
// its owner.
TEST_F(HistoryArchive, AnAccountSwitchDuringEncodingLeavesNoFileNoMarkAndNoEvent) {
  const auto paths = record_with_recording(1, std::string(64, 'a'));
  // The folder is noted before the switch, because `history_folder` follows the account that is
  // signed in.
  const std::string guest_folder = history_folder().string();
  ArchiveSeams seams;
  seams.after_encoding = [&] { app.sign_in("u1"); };
  EXPECT_EQ(finalize(1, seams).error().message, "账号已切换，已停止录音归档");
  EXPECT_EQ(files_in(guest_folder), 0u);
  EXPECT_EQ(changes(), 0);
  // Back to the guest account, whose store holds the record to be checked.
  app.sign_out();
  EXPECT_FALSE(stored(1)->audio_save_failed);
  EXPECT_TRUE(fs::exists(paths.pcm));
}

// Unlike an account switch, a record deleted meanwhile is no error: the answer is empty, the
// encoded file is removed, and one event is still sent.
TEST_F(HistoryArchive, ARecordDeletedDuringEncodingLeavesNoFileAndTellsTheWindows) {
  record_with_recording(1, std::string(64, 'a'));
  ArchiveSeams seams;
  seams.after_encoding = [&] {
    app.with_store([](store::LocalStore& local) {
      ASSERT_TRUE(store::delete_history_items(local, std::vector<std::string>{"h1"}).has_value());
    });
  };
  auto archived = finalize(1, seams);
  ASSERT_TRUE(archived.has_value()) << archived.error().message;
  EXPECT_FALSE(archived.value().has_value());
  EXPECT_EQ(files_in(history_folder()), 0u);
  EXPECT_EQ(changes(), 1);
}

// The seam fails the last step, after the encoded data was written under a temporary name. An
// empty folder shows that this file was cleaned up.
TEST_F(HistoryArchive, AFailedRenameLeavesNoTemporaryFileAndMarksTheRecord) {
  record_with_recording(1, std::string(64, 'a'));
  ArchiveSeams seams;
  seams.move = [](const fs::path&, const fs::path&) -> Result<void> {
    return make_error(ErrorCode::io_failed, "No space left on device (os error 28)");
  };
  EXPECT_EQ(finalize(1, seams).error().message, "No space left on device (os error 28)");
  EXPECT_EQ(files_in(history_folder()), 0u);
  EXPECT_TRUE(stored(1)->audio_save_failed);
}

TEST_F(HistoryArchive, TheCommandAnswersTheRecordOrNull) {
  record_with_recording(1, std::string(64, 'a'));
  // The raw strings close around the id, giving `{"input":["h1","<id>"]}`. The command takes its
  // input as such a pair or, as below, as an object with named members.
  auto answered = app.call("finalize_history_audio", R"({"input":["h1",")" + uuid(1) + R"("]})");
  ASSERT_TRUE(answered->ok) << answered->json;
  EXPECT_NE(answered->json.find("\"audio\":{\"fileName\":\"guest/"), std::string::npos) << answered->json;
  auto missing = app.call("finalize_history_audio", R"({"input":{"historyId":"nope","utteranceId":")" + uuid(1) + R"("}})");
  ASSERT_TRUE(missing->ok) << missing->json;
  EXPECT_EQ(missing->json, "null");
}

}  // namespace
}  // namespace velmora::recordings
