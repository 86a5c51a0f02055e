#pragma once

// The recovery recording of one utterance while it is dictated, as the page
// drives it: begin (an empty PCM file, its metadata in "RECORDING" and a
// registration), append (Base64 chunks at the end of the PCM file, within ten
// minutes), update (the service session's progress and the state, with the
// audio flushed to disk), discard, and the three questions other parts ask.
//
// Every operation gets its scope (store file path, current account key, the
// keepHistory setting) from a caller that copied it under the store lock and
// released the lock: no file work here runs under it. Failures are one
// message text each, which the commands reject with. The questions never
// fail: any failure answers false or nothing.
//
// A registered recording keeps working in the folder of the account that
// began it, also after the user switched accounts; an unregistered one (begun
// in an earlier run) is looked for in the current account's folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"
#include "recordings/recording_store.h"
#include "recordings/recovery_metadata.h"

namespace velmora::recordings {

inline constexpr std::size_t kMaxChunkBase64Characters = 524'288;
inline constexpr std::size_t kMaxTraceIdCharacters = 128;

inline constexpr std::string_view unsupported_operation_message = "不支持的录音操作类型";
inline constexpr std::string_view recording_exists_message = "本地录音任务已存在";
inline constexpr std::string_view recording_of_other_account_message = "录音不属于当前账号";
inline constexpr std::string_view recording_not_accepting_message = "当前录音任务不接受新的音频";
inline constexpr std::string_view chunk_too_large_message = "本地录音分片过大";
inline constexpr std::string_view chunk_not_base64_message = "录音分片格式无效";
inline constexpr std::string_view chunk_not_pcm_message = "录音分片为空或不是有效 PCM16";
inline constexpr std::string_view recording_file_missing_message = "本地录音文件不存在";
inline constexpr std::string_view recording_size_overflow_message = "录音大小溢出";
inline constexpr std::string_view recording_limit_reached_message = "录音已达到 10 分钟上限";
inline constexpr std::string_view recording_file_damaged_message = "本地录音文件损坏或超过 10 分钟限制";

inline constexpr std::string_view need_user_action_state = "NEED_USER_ACTION";

struct BeginLocalRecordingInput {
  std::string utterance_id;
  std::string trace_id;
  std::string operation;  // "POLISH" or "TRANSLATE"
  bool skip_history = false;

  friend bool operator==(const BeginLocalRecordingInput&, const BeginLocalRecordingInput&) = default;
};
VELMORA_JSON_DECLARE(BeginLocalRecordingInput)

// Members that are missing, null or (for the texts) blank leave the stored
// value as it is.
struct UpdateLocalRecordingInput {
  std::string utterance_id;
  std::optional<std::string> session_id;
  std::optional<std::string> request_hash;
  std::optional<std::uint64_t> last_accepted_audio_sequence;
  std::optional<bool> end_sent;
  std::optional<bool> terminal_received;
  std::optional<std::string> state;

  friend bool operator==(const UpdateLocalRecordingInput&, const UpdateLocalRecordingInput&) = default;
};
VELMORA_JSON_DECLARE(UpdateLocalRecordingInput)

struct RecordingScope {
  std::filesystem::path store_file;
  std::string account_key;   // the current account's audio storage key
  bool keep_history = true;  // the setting, read with the key
};

struct RecordingSeams {
  std::function<std::string()> new_uuid;                          // version 4, lower case
  std::function<std::chrono::system_clock::time_point()> now;     // the metadata's times
  // Writes the whole chunk at the end of the open PCM file; the system's
  // write loop by default. Tests fail it part way.
  std::function<Result<void>(int fd, std::string_view chunk)> append_chunk;
  MetadataWriteSeams metadata;
};

Result<LocalRecordingStatus> create_local_recording_task(const RecordingScope& scope,
                                                         const BeginLocalRecordingInput& input,
                                                         const RecordingSeams& seams = {});

// A write that fails part way is cut back to the size before it, so a
// partial chunk never leaves an odd size or shifts the samples of later ones.
Result<LocalRecordingStatus> append_recording_chunk(const RecordingScope& scope, const std::string& utterance_id,
                                                    std::string_view pcm_base64, const RecordingSeams& seams = {});

Result<LocalRecordingStatus> update_local_recording_state(const RecordingScope& scope,
                                                          const UpdateLocalRecordingInput& input,
                                                          const RecordingSeams& seams = {});

// Nothing to discard is no error; a removal that fails stops the discard
// with the registration kept.
Result<void> discard_local_recording_task(const RecordingScope& scope, const std::string& utterance_id);

// Whether a failed dictation still has a usable recording (whatever its state).
bool has_recoverable_local_recording(const std::filesystem::path& store_file, const std::string& account_key,
                                     const std::string& utterance_id);
// Whether the recording names exactly `session_id` and is in a recovery state.
bool is_recording_recoverable_for_session(const std::filesystem::path& store_file, const std::string& account_key,
                                          const std::string& utterance_id, const std::string& session_id);
// The session id as stored, when it is a hyphenated UUID and the recording can serve it.
std::optional<std::string> recoverable_recording_session_id(const std::filesystem::path& store_file,
                                                            const std::string& account_key,
                                                            const std::string& utterance_id);

}  // namespace velmora::recordings
