#pragma once

// A finished dictation's recording becomes its history record's lasting
// audio: the recovery PCM is checked (this account, this utterance, this
// record, whole samples within ten minutes), encoded as FLAC into the
// account's history audio folder unless the record already has an intact
// file of the very same PCM, and described on the record (`audio`, which also
// sets `durationMs` and clears `audioSaveFailed`). The recovery recording
// goes once the record carries no error; a record that still has one keeps
// it for a later recovery or retry. A failed archive marks the record with
// `audioSaveFailed`, and the windows hear "history:changed".
//
// The store lock is taken for the first read, inside the step that stores
// the audio and for the final mark; never while the PCM is read, hashed,
// encoded or written. An account switch meanwhile is seen by the audio
// storage key: the record is then left alone, unmarked, and nothing is sent.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/json/fwd.h"
#include "common/result.h"
#include "records/history_item.h"
#include "state/registry.h"

namespace velmora::recordings {

inline constexpr std::string_view recording_mismatch_message = "录音任务与原记录不匹配";
inline constexpr std::string_view recording_file_refused_message = "本地录音文件为空、损坏或超过 10 分钟限制";
inline constexpr std::string_view recording_incomplete_message = "本地录音文件不完整";
inline constexpr std::string_view archive_account_switched_message = "账号已切换，已停止录音归档";
inline constexpr std::string_view invalid_history_audio_directory_message = "无效的历史录音目录";

struct FinalizeHistoryAudioInput {
  std::string history_id;
  std::string utterance_id;

  friend bool operator==(const FinalizeHistoryAudioInput&, const FinalizeHistoryAudioInput&) = default;
};
VELMORA_JSON_DECLARE(FinalizeHistoryAudioInput)

struct ArchiveSeams {
  std::function<std::string()> new_uuid;                       // file ids and temporary names
  std::function<std::chrono::system_clock::time_point()> now;  // `createdAt`
  std::function<void()> after_encoding;                        // between encoding and storing, for tests
  atomic_file::PendingFile::Move move;                         // the archive's final rename
};

// Writes the file whole through ".<uuid>.tmp" beside it, creating its folder
// (refusing one that is a link).
Result<void> write_history_audio_file(const std::filesystem::path& target, std::string_view bytes,
                                      const ArchiveSeams& seams = {});

// Whether the record's current audio can stay for PCM of `pcm_sha256` and
// `pcm_bytes`: not cleaned, the same PCM, and its file intact under the
// account's folder.
bool reusable_history_audio(const std::optional<records::HistoryAudio>& audio, const std::string& pcm_sha256,
                            std::uint64_t pcm_bytes, const std::filesystem::path& store_file,
                            const std::string& account_key);
// Whether the record holds audio that is not cleaned and whose file is intact
// (its byteLength) under the account's folder.
bool history_audio_present(const std::optional<records::HistoryAudio>& audio, const std::filesystem::path& store_file,
                           const std::string& account_key);

// The updated record; none when the record is missing or names another
// utterance (at the start, or by the time the audio was to be stored).
Result<std::optional<records::HistoryItem>> finalize_history_audio(const state::App& app,
                                                                 const FinalizeHistoryAudioInput& input,
                                                                 const ArchiveSeams& seams = {});

}  // namespace velmora::recordings
