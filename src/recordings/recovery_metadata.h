#pragma once

// The metadata file "<utterance id>.json" beside each recovery recording:
// whose recording it is, which dictation and service session it belongs to,
// how far the live upload got and which recovery state it is in.
//
// The reader checks the file's kind, size and JSON form, nothing of its
// content: callers compare `account_key`, `utterance_id` and `state` with
// what they expect. It is lenient where a writer is strict: the last two
// members may be missing and members of other keys are skipped; a known key
// twice, a wrong type or trailing text make the file damaged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/atomic_file.h"
#include "common/result.h"

namespace velmora::recordings {

inline constexpr std::string_view recording_task_missing_message = "本地录音任务不存在";
inline constexpr std::string_view recording_metadata_invalid_message = "本地录音任务元数据无效";
inline constexpr std::string_view recording_metadata_damaged_message = "本地录音任务元数据损坏";

// Larger files are refused before they are read.
inline constexpr std::uintmax_t kMaxRecoveryMetadataBytes = 65'536;

struct RecoveryMetadata {
  std::uint8_t version = 1;
  std::string account_key;
  std::string utterance_id;
  std::string trace_id;
  std::string operation;  // "POLISH" or "TRANSLATE"
  std::optional<std::string> session_id;
  std::optional<std::string> request_hash;
  std::string recovery_idempotency_key;
  std::uint64_t captured_pcm_bytes = 0;
  std::uint64_t last_accepted_audio_sequence = 0;
  bool end_sent = false;
  bool terminal_received = false;
  std::string state;  // free text; see the recording states
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> complete_pcm_sha256;
  std::uint8_t retry_count = 0;

  friend bool operator==(const RecoveryMetadata&, const RecoveryMetadata&) = default;
};
VELMORA_JSON_DECLARE(RecoveryMetadata)

Result<RecoveryMetadata> parse_recovery_metadata(std::string_view text);
// The 17 members in order, compact, absent texts as null.
std::string recovery_metadata_text(const RecoveryMetadata& metadata);

// Fails with "本地录音任务不存在" when the entry cannot be looked at, "本地录音任务
// 元数据无效" for a directory, a link or a file over 64 KiB, the system's
// error text when reading fails, and "本地录音任务元数据损坏" when the text is
// not a RecoveryMetadata.
Result<RecoveryMetadata> load_recovery_metadata(const std::filesystem::path& file);

inline constexpr std::string_view invalid_metadata_directory_message = "无效的元数据目录";

// What a metadata write may have replaced, for tests that fail a step.
struct MetadataWriteSeams {
  std::function<std::string()> new_uuid;  // names the temporary file; a fresh version-4 UUID by default
  atomic_file::PendingFile::Move move;    // the final rename; a plain replacing rename by default
};

// Replaces the file whole: the text goes to "." + its name + "." + a UUID +
// ".tmp" beside it, reaches the disk and is renamed over the target, so a
// reader sees the old or the new text. On any failure the temporary file is
// removed and the old file stays. Creates the folder when it is missing
// (refusing one that is a link).
Result<void> write_recovery_metadata(const std::filesystem::path& file, const RecoveryMetadata& metadata,
                                     const MetadataWriteSeams& seams = {});

}  // namespace velmora::recordings
