#pragma once

// Where recordings live and how every name that becomes part of their paths
// is checked. Everything sits in the "audio" folder beside the store file:
//
//   audio/recovery/<account key>/<utterance id>.pcm.part   raw PCM of one utterance
//   audio/recovery/<account key>/<utterance id>.json       its recovery metadata
//   audio/history/<account key>/<file id>.flac             a history record's audio
//
// Paths are built from the store file path each time; nothing is cached.
// Identifiers become file names only in their canonical form (hyphenated,
// lower case), so two spellings of one id never name two files.
//
// The process-wide table of recordings begun in this process is here too:
// it remembers which account (and which history choice) a recording belongs
// to, so that later steps find its files after the user switched accounts.
// The table has its own mutex and is never touched under the store lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/atomic_file.h"
#include "common/json/fwd.h"
#include "common/result.h"
#include "recordings/history_retry_error.h"
#include "recordings/in_progress_keys.h"

namespace velmora::recordings {

inline constexpr std::string_view local_audio_log_target = "velmora_lib::local_audio";

inline constexpr std::string_view invalid_data_directory_message = "无效的本地数据目录";
inline constexpr std::string_view invalid_history_audio_name_message = "无效的历史录音文件名";
inline constexpr std::string_view invalid_history_audio_format_message = "无效的历史录音格式";
inline constexpr std::string_view linked_recording_directory_message = "本地录音目录不可使用符号链接";

inline constexpr std::string_view utterance_id_label = "utteranceId";
inline constexpr std::string_view history_audio_id_label = "历史录音 ID";
inline constexpr std::string_view session_id_label = "sessionId";

// Ten minutes of 16 kHz mono 16-bit PCM; every size check of a recording uses it.
inline constexpr std::uint64_t kMaxRecordingPcmBytes = 19'200'000;
inline constexpr std::uint64_t kPcmBytesPerMillisecond = 32;

// What the recording commands answer.
struct LocalRecordingStatus {
  std::string utterance_id;
  std::uint64_t captured_pcm_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::string state;

  friend bool operator==(const LocalRecordingStatus&, const LocalRecordingStatus&) = default;
};
VELMORA_JSON_DECLARE(LocalRecordingStatus)
LocalRecordingStatus recording_status(std::string utterance_id, std::uint64_t pcm_bytes, std::string state);
std::string write_local_recording_status_json(const LocalRecordingStatus& status);

// The folder beside the store file that holds every recording.
Result<std::filesystem::path> audio_root_directory(const std::filesystem::path& store_file);

// A UUID in its 8-4-4-4-12 hyphenated form, either letter case, answered in
// lower case; any other form (32 digits, braces, URN, surrounding space)
// fails with `label` followed by " 无效".
Result<std::string> canonical_uuid_id(std::string_view text, std::string_view label);

struct RecoveryRecordingPaths {
  std::filesystem::path pcm;       // <id>.pcm.part
  std::filesystem::path metadata;  // <id>.json
};
// Creates the account's recovery folder when it is missing, also for callers
// that only read or delete.
Result<RecoveryRecordingPaths> recovery_recording_paths(const std::filesystem::path& store_file,
                                                        std::string_view account_key, std::string_view utterance_id);

// A record's audio name is "<account key>/<file id>.flac" ("\" also separates).
// Only a name of exactly those two plain parts, whose key part is
// `account_key`, becomes a path, so a stored name can never reach outside
// the account's history folder. Creates nothing.
Result<std::filesystem::path> history_audio_file_path(const std::filesystem::path& store_file,
                                                      std::string_view account_key, std::string_view file_name);

// Creates `directory` with its missing parents, refusing a directory that is
// itself a symbolic link (only the last component is tested).
Result<void> ensure_recording_directory(const std::filesystem::path& directory);

// A failed system call's error in the "<text> (os error N)" form of every
// file error here; an error without a number keeps its own text.
Error with_os_error_text(const Error& error);

// Writes `bytes` to `temporary` (a new file beside `target`), forces it to
// disk and renames it over `target` (through `move` when given), so a reader
// sees the old or the new file whole. On any failure the temporary file is
// removed and the error is the system's "<text> (os error N)".
Result<void> replace_file_whole(const std::filesystem::path& target, std::string_view bytes,
                                const std::filesystem::path& temporary, const atomic_file::PendingFile::Move& move);

struct LocalRecordingRegistration {
  std::string account_key;  // current when the recording began
  bool keep_audio = true;   // history kept and not skipped
  bool skip_history = false;

  friend bool operator==(const LocalRecordingRegistration&, const LocalRecordingRegistration&) = default;
};

// Keyed by the store file path and the canonical utterance id: every
// lookup and removal canonicalises the id first, so a page that sends an id
// in upper case still finds the recording it began. An id that is no UUID
// has no entry.
void register_local_recording(const std::filesystem::path& store_file, const std::string& utterance_id,
                              LocalRecordingRegistration registration);
// A copy of the entry; without one, `current_account_key` with the audio kept.
LocalRecordingRegistration lookup_local_recording_registration(const std::filesystem::path& store_file,
                                                               const std::string& utterance_id,
                                                               const std::string& current_account_key);
void forget_local_recording_registration(const std::filesystem::path& store_file, const std::string& utterance_id);

// One recovery upload per account and utterance in the whole process. The
// key is the account key, ":" and the utterance id. A held key fails at once
// with "RECOVERY_IN_PROGRESS" (409, retryable); an unusable set with
// "本地恢复任务锁不可用".
inline constexpr std::string_view recovery_lock_unusable_message = "本地恢复任务锁不可用";
inline constexpr std::string_view recovery_in_progress_message = "录音恢复正在进行中";
std::variant<InProgressKeys::Guard, HistoryRetryError> acquire_recovery_lock(std::string key);

}  // namespace velmora::recordings
