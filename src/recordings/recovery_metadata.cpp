/*
 * Reads and writes the JSON file that describes a recording, mapping its members through one field
 * table. Loading goes through checks of existence, kind and size before the text is read and
 * parsed, and each stage has its own error. Writing ensures the folder and hands the serialised
 * text to replace_file_whole with a temporary name in that same folder.
 */
#include "recordings/recovery_metadata.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/json/record.h"
#include "recordings/recording_store.h"
#include "store/local_store.h"

namespace velmora::json {

template <>
struct Record<recordings::RecoveryMetadata> {
  using M = recordings::RecoveryMetadata;
  static constexpr std::string_view name = "RecoveryMetadata";
  // Files of older writers end before the checksum and the retry count.
  static constexpr std::size_t min_elements = 15;
  // The first 15 of these 17 fields match min_elements, so the order counts: a field added later
  // belongs at the end.
  static constexpr auto fields = std::make_tuple(
      required("version", &M::version), required("accountKey", &M::account_key),
      required("utteranceId", &M::utterance_id), required("traceId", &M::trace_id),
      required("operation", &M::operation), absent_null("sessionId", &M::session_id),
      absent_null("requestHash", &M::request_hash), required("recoveryIdempotencyKey", &M::recovery_idempotency_key),
      required("capturedPcmBytes", &M::captured_pcm_bytes),
      required("lastAcceptedAudioSequence", &M::last_accepted_audio_sequence), required("endSent", &M::end_sent),
      required("terminalReceived", &M::terminal_received), required("state", &M::state),
      required("createdAt", &M::created_at), required("updatedAt", &M::updated_at),
      absent_null("completePcmSha256", &M::complete_pcm_sha256), defaulted("retryCount", &M::retry_count));
};

}  // namespace velmora::json

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

Error failure(std::string_view message) { return make_error(ErrorCode::invalid_argument, std::string(message)); }

// The unique_ptr closes the stream on every return, and skips fclose when fopen gave null.
Result<std::string> read_whole_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!stream) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, stream.get());
    text.append(buffer, read);
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // 10,000 bytes takes reads of 8,192 and 1,808; one of exactly 8,192 needs a second read that
    // returns 0.
    if (read < sizeof buffer) break;
  }
  if (std::ferror(stream.get())) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
  return text;
}

}  // namespace

VELMORA_JSON_RECORD(RecoveryMetadata)

Result<RecoveryMetadata> parse_recovery_metadata(std::string_view text) {
  return json::from_text<RecoveryMetadata>(text);
}

std::string recovery_metadata_text(const RecoveryMetadata& metadata) { return json::to_text(metadata); }

Result<RecoveryMetadata> load_recovery_metadata(const fs::path& file) {
  std::error_code error;
  // The link itself is examined, so a link to a good file is still refused as not regular. Any
  // error from this call is answered as a missing task.
  const fs::file_status entry = fs::symlink_status(file, error);
  if (error || !fs::exists(entry)) return make_error(ErrorCode::not_found, std::string(recording_task_missing_message));
  // Other kinds than a regular file (a FIFO would block the read for good)
  // count as invalid, like a directory or a link.
  if (!fs::is_regular_file(entry)) return failure(recording_metadata_invalid_message);
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return make_error(ErrorCode::io_failed, store::os_error_text(error.value()));
  // Tested before reading, so an oversized file is not loaded into memory; a file of exactly the
  // limit is accepted.
  if (size > kMaxRecoveryMetadataBytes) return failure(recording_metadata_invalid_message);
  auto text = read_whole_file(file);
  if (!text.has_value()) return text.error();
  // The parser's own message is not passed on: a damaged file is one case.
  auto parsed = parse_recovery_metadata(text.value());
  if (!parsed.has_value()) return failure(recording_metadata_damaged_message);
  return parsed;
}

Result<void> write_recovery_metadata(const fs::path& file, const RecoveryMetadata& metadata,
                                     const MetadataWriteSeams& seams) {
  const fs::path folder = file.parent_path();
  // A bare file name has no parent and is refused before anything is created.
  if (folder.empty()) return failure(invalid_metadata_directory_message);
  if (auto ensured = ensure_recording_directory(folder); !ensured.has_value()) return ensured.error();
  std::string name = file.filename().string();
  // A path ending in a separator has no file name; the fallback keeps the temporary name well
  // formed.
  if (name.empty()) name = "audio";
  // A fresh id per write keeps two writers of one file off the same temporary. For "x.json" the
  // name is ".x.json.<id>.tmp", in the target's folder because a rename works only within one file
  // system.
  const std::string id = seams.new_uuid ? seams.new_uuid() : store::new_uuid_v4();
  return replace_file_whole(file, recovery_metadata_text(metadata), folder / ("." + name + "." + id + ".tmp"),
                            seams.move);
}

}  // namespace velmora::recordings
