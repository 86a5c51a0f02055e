/*
 * Turns the recovery PCM of one utterance into a FLAC file that its history record refers to.
 * finalize_history_audio copies the record, the store path and the account key out of the store,
 * and archive_local_recording then works from those copies and the files on disk. It checks the
 * metadata, hashes the PCM, and either keeps the record's present file or encodes and writes a new
 * one. apply_archived_audio looks the record up again before storing, because the account or the
 * record may have changed since the first read. The PCM is deleted only after the record has been
 * updated.
 */
#include "recordings/history_archive.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/json/record.h"
#include "recordings/audio_cleanup.h"
#include "recordings/flac_codec.h"
#include "recordings/local_recording.h"
#include "recordings/recording_store.h"
#include "recordings/recovery_metadata.h"
#include "recordings/sha256.h"
#include "startup/startup.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::json {

template <>
struct Record<recordings::FinalizeHistoryAudioInput> {
  using M = recordings::FinalizeHistoryAudioInput;
  static constexpr std::string_view name = "FinalizeHistoryAudioInput";
  static constexpr auto fields =
      std::make_tuple(required("historyId", &M::history_id), required("utteranceId", &M::utterance_id));
};

}  // namespace velmora::json

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using records::HistoryItem;
using Archived = Result<std::optional<HistoryItem>>;

Error failure(std::string_view message) { return make_error(ErrorCode::invalid_argument, std::string(message)); }
Error store_missing() { return make_error(ErrorCode::unavailable, "the local store is not loaded"); }

std::string new_id(const ArchiveSeams& seams) { return seams.new_uuid ? seams.new_uuid() : store::new_uuid_v4(); }

// A record without an utterance id matches no utterance, not even an empty one.
bool names_utterance(const HistoryItem& item, const std::string& utterance_id) {
  return item.utterance_id.has_value() && *item.utterance_id == utterance_id;
}

// Stores `audio` on the record, unless the account changed or the record is
// gone or now names another utterance.
struct ArchiveContext {
  // Borrowed, not owned: the context lives on the stack of finalize_history_audio for one call.
  state::AppState* app_state;
  std::string account_key;
  std::string utterance_id;
  std::string history_id;
};

// Answers an error, none, or the updated record. The caller treats the first two alike as "not
// stored" and removes the file it has just written.
Archived apply_archived_audio(const ArchiveContext& context, const records::HistoryAudio& audio) {
  return context.app_state->with_store([&](state::StoreAccess& access) -> Archived {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return store_missing();
    // The key was captured at the start, so a mismatch ends the step before any record is looked
    // up or changed.
    if (store::audio_storage_key(*local) != context.account_key) return failure(archive_account_switched_message);
    auto found = store::find_history_item(*local, context.history_id);
    if (!found.has_value()) return found.error();
    if (!found.value().has_value() || !names_utterance(*found.value(), context.utterance_id)) return std::nullopt;
    return store::update_history_item_audio(*local, context.history_id, audio);
  });
}

// The PCM file's size, when it holds whole samples of at most ten minutes.
Result<std::uint64_t> recording_size(const fs::path& pcm) {
  std::error_code error;
  // symlink_status does not follow links, so a link at the PCM path is not taken for a regular
  // file.
  const fs::file_status entry = fs::symlink_status(pcm, error);
  if (error || !fs::exists(entry)) return failure(recording_file_missing_message);
  // Anything but a regular file gets size 0 here, and the check below then refuses it exactly like
  // an empty recording.
  const std::uintmax_t size = fs::is_regular_file(entry) ? fs::file_size(pcm, error) : 0;
  // The error is tested first because a failed file_size yields no usable number. An odd size,
  // such as 32,001 bytes, ends in half a sample.
  if (error || size == 0 || size > kMaxRecordingPcmBytes || size % 2 != 0) {
    return failure(recording_file_refused_message);
  }
  return static_cast<std::uint64_t>(size);
}

// The recording encoded as it is read, a piece at a time: a file that ends
// before `size` bytes or goes on past them is incomplete.
Result<std::string> encode_recording(const fs::path& pcm, std::uint64_t size) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(pcm.c_str(), "rb"), &std::fclose);
  if (!stream) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
  // fread and fgetc report an I/O error and the end of the file alike; ferror tells the two apart,
  // so a disk error is not reported as an incomplete recording.
  auto read_failure = [&stream]() -> Error {
    if (std::ferror(stream.get())) return make_error(ErrorCode::io_failed, store::os_error_text(errno));
    return failure(recording_incomplete_message);
  };
  // A short read makes the callback fail, and the encoder answers with that same error.
  auto flac = encode_pcm_flac(size, [&](char* buffer, std::size_t bytes) -> Result<void> {
    if (std::fread(buffer, 1, bytes, stream.get()) != bytes) return read_failure();
    return {};
  });
  if (!flac.has_value()) return flac;
  // After exactly `size` bytes the next read must hit the end; a further byte means the file has
  // grown since it was measured. fgetc also returns EOF on an error, hence the ferror check.
  if (std::fgetc(stream.get()) != EOF || std::ferror(stream.get())) return read_failure();
  return flac;
}

// A path that cannot be formed counts as present: the archive reports it.
bool recovery_recording_exists(const fs::path& store_file, const std::string& account_key,
                               const std::string& utterance_id) {
  auto paths = recovery_recording_paths(store_file, account_key, utterance_id);
  if (!paths.has_value()) return true;
  std::error_code ignored;
  // Only a definite "not found" counts as gone. A status that cannot be read counts as present, so
  // the archive runs and reports the problem.
  return fs::symlink_status(paths.value().metadata, ignored).type() != fs::file_type::not_found;
}

// The checks run from cheap to costly: metadata and ids, then the size, then a hash over the whole
// file, and encoding only when the present audio cannot be reused.
Archived archive_local_recording(const fs::path& store_file, const HistoryItem& record, const ArchiveContext& context,
                                 const ArchiveSeams& seams) {
  auto paths = recovery_recording_paths(store_file, context.account_key, context.utterance_id);
  if (!paths.has_value()) return paths.error();
  auto metadata = load_recovery_metadata(paths.value().metadata);
  if (!metadata.has_value()) return metadata.error();
  if (metadata.value().account_key != context.account_key) return failure(recording_of_other_account_message);
  if (metadata.value().utterance_id != context.utterance_id || !names_utterance(record, context.utterance_id)) {
    return failure(recording_mismatch_message);
  }
  auto size = recording_size(paths.value().pcm);
  if (!size.has_value()) return size.error();
  auto digest_read = sha256_hex_of_file(paths.value().pcm);
  if (!digest_read.has_value()) return digest_read.error();
  const std::string& digest = digest_read.value();
  const std::uint64_t pcm_bytes = size.value();

  Archived stored = std::optional<HistoryItem>{};
  // Reuse saves the encoding when an earlier archive stored the audio but the recording stayed.
  // The audio still goes through apply_archived_audio, so the account and utterance checks apply
  // here too.
  if (reusable_history_audio(record.audio, digest, pcm_bytes, store_file, context.account_key)) {
    stored = apply_archived_audio(context, *record.audio);
  } else {
    auto flac = encode_recording(paths.value().pcm, pcm_bytes);
    if (!flac.has_value()) return flac.error();
    // A new id for each archive puts the file beside the one the record may still name, so that
    // one stays untouched if storing fails.
    const std::string file_name = context.account_key + "/" + new_id(seams) + ".flac";
    auto target = history_audio_file_path(store_file, context.account_key, file_name);
    if (!target.has_value()) return target.error();
    if (auto written = write_history_audio_file(target.value(), flac.value(), seams); !written.has_value()) {
      return written.error();
    }
    // The values are positional and must follow the struct's order: the FLAC size comes before the
    // PCM size. The duration is an integer division: at 32 bytes a millisecond (16 samples of 2
    // bytes), 1,000 bytes give 31.
    records::HistoryAudio audio{file_name,
                              "flac",
                              pcm_bytes / kPcmBytesPerMillisecond,
                              flac.value().size(),
                              pcm_bytes,
                              digest,
                              startup::rfc3339_utc(seams.now ? seams.now() : std::chrono::system_clock::now()),
                              false};
    if (seams.after_encoding) seams.after_encoding();
    stored = apply_archived_audio(context, audio);
    // No record refers to the new file unless it was stored, so it is removed after an error and
    // after an empty answer. A failed removal is ignored, which keeps the store's answer as the
    // result.
    if (!stored.has_value() || !stored.value().has_value()) {
      std::error_code ignored;
      fs::remove(target.value(), ignored);
      return stored;
    }
  }
  // The record as just stored decides, not the copy from the start, so an error set on it during
  // the encoding also keeps the recording.
  if (stored.has_value() && stored.value().has_value() && !stored.value()->error.has_value()) {
    delete_local_recording(store_file, context.account_key, {context.utterance_id});
  }
  return stored;
}

}  // namespace

VELMORA_JSON_RECORD(FinalizeHistoryAudioInput)

Result<void> write_history_audio_file(const fs::path& target, std::string_view bytes, const ArchiveSeams& seams) {
  const fs::path folder = target.parent_path();
  // A target that is a bare file name has an empty parent path.
  if (folder.empty()) return failure(invalid_history_audio_directory_message);
  if (auto ensured = ensure_recording_directory(folder); !ensured.has_value()) return ensured.error();
  // The temporary file sits in the target's own folder, so the final rename does not have to cross
  // file systems.
  return replace_file_whole(target, bytes, folder / ("." + new_id(seams) + ".tmp"), seams.move);
}

bool reusable_history_audio(const std::optional<records::HistoryAudio>& audio, const std::string& pcm_sha256,
                            std::uint64_t pcm_bytes, const fs::path& store_file, const std::string& account_key) {
  if (!audio.has_value()) return false;
  // Hash and length are compared first, so the disk is looked at only for audio of the same PCM.
  if (audio->pcm_sha256 != pcm_sha256 || audio->pcm_byte_length != pcm_bytes) return false;
  return history_audio_present(audio, store_file, account_key);
}

bool history_audio_present(const std::optional<records::HistoryAudio>& audio, const fs::path& store_file,
                           const std::string& account_key) {
  if (!audio.has_value() || audio->cleaned) return false;
  // A recorded name from which no path can be formed makes the audio count as absent rather than
  // failing the caller.
  auto path = history_audio_file_path(store_file, account_key, audio->file_name);
  if (!path.has_value()) return false;
  std::error_code error;
  const fs::file_status entry = fs::symlink_status(path.value(), error);
  if (error || !fs::is_regular_file(entry)) return false;
  const std::uintmax_t size = fs::file_size(path.value(), error);
  // Only the length is compared; the content is not read.
  return !error && size == audio->byte_length;
}

Archived finalize_history_audio(const state::App& app, const FinalizeHistoryAudioInput& input,
                                const ArchiveSeams& seams) {
  state::AppState& app_state = state::app_state(app);
  // Holds copies, so nothing points into the store once its lock is released.
  struct Start {
    std::optional<HistoryItem> record;
    fs::path store_file;
    std::string account_key;
  };
  auto started = app_state.with_store([&](state::StoreAccess& access) -> Result<Start> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return store_missing();
    auto found = store::find_history_item(*local, input.history_id);
    if (!found.has_value()) return found.error();
    std::optional<HistoryItem> record = std::move(found).value();
    // A record of another utterance is handled like a missing one: the answer is empty, not an
    // error.
    if (record.has_value() && !names_utterance(*record, input.utterance_id)) record.reset();
    return Start{std::move(record), local->path, store::audio_storage_key(*local)};
  });
  if (!started.has_value()) return started.error();
  Start& start = started.value();
  if (!start.record.has_value()) return std::nullopt;

  // A finalize repeated after the archive has taken the recording away finds
  // no recording; the record's audio is the recording, so nothing failed.
  if (!recovery_recording_exists(start.store_file, start.account_key, input.utterance_id) &&
      history_audio_present(start.record->audio, start.store_file, start.account_key)) {
    return start.record;
  }

  const ArchiveContext context{&app_state, start.account_key, input.utterance_id, input.history_id};
  Archived archived = archive_local_recording(start.store_file, *start.record, context, seams);

  return app_state.with_store([&](state::StoreAccess& access) -> Archived {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr || store::audio_storage_key(*local) != start.account_key) return archived;
    if (!archived.has_value()) {
      // The record is read afresh instead of saving the copy from the start, which would overwrite
      // changes made while the lock was free.
      auto found = store::find_history_item(*local, input.history_id);
      if (!found.has_value()) return found.error();
      if (found.value().has_value()) {
        HistoryItem marked = *found.value();
        marked.audio_save_failed = true;
        // If the mark cannot be saved, this error replaces the archive's own and no event is sent.
        if (auto saved = store::save_history_item(*local, marked, false); !saved.has_value()) return saved.error();
      }
    }
    // Reached after a success, after an empty answer and after a marked failure alike.
    emit_history_changed(app, *local);
    return archived;
  });
}

}  // namespace velmora::recordings
