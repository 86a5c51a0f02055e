/*
 * Keeps a dictation's recovery recording on disk as a PCM file and a metadata file, from creation
 * to removal. Creating a task makes both files and then registers the recording; appending,
 * updating and discarding look the registration up and use its account key for the paths, which
 * may differ from the key in the scope. Appending grows the PCM and leaves the metadata alone,
 * while an update syncs the PCM to disk and then writes its size and state to the metadata. The
 * recoverability checks go by the files alone, without the registration.
 */
#include "recordings/local_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/base64.h"
#include "common/json/record.h"
#include "common/text.h"
#include "recordings/audio_cleanup.h"
#include "startup/startup.h"
#include "store/local_store.h"

namespace velmora::json {

template <>
struct Record<recordings::BeginLocalRecordingInput> {
  using M = recordings::BeginLocalRecordingInput;
  static constexpr std::string_view name = "BeginLocalRecordingInput";
  // Matches the three required fields; skipHistory has a default and may be left out.
  static constexpr std::size_t min_elements = 3;
  static constexpr auto fields =
      std::make_tuple(required("utteranceId", &M::utterance_id), required("traceId", &M::trace_id),
                      required("operation", &M::operation), defaulted("skipHistory", &M::skip_history));
};

template <>
struct Record<recordings::UpdateLocalRecordingInput> {
  using M = recordings::UpdateLocalRecordingInput;
  static constexpr std::string_view name = "UpdateLocalRecordingInput";
  // Only utteranceId is required. Any other field left out stays unset, and the update then keeps
  // the metadata's value.
  static constexpr std::size_t min_elements = 1;
  static constexpr auto fields = std::make_tuple(
      required("utteranceId", &M::utterance_id), absent_omitted("sessionId", &M::session_id),
      absent_omitted("requestHash", &M::request_hash),
      absent_omitted("lastAcceptedAudioSequence", &M::last_accepted_audio_sequence),
      absent_omitted("endSent", &M::end_sent), absent_omitted("terminalReceived", &M::terminal_received),
      absent_omitted("state", &M::state));
};

}  // namespace velmora::json

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

// append_recording_chunk refuses a chunk in any other state. The comparison is exact, including
// case.
constexpr std::array<std::string_view, 3> kAppendableStates = {"RECORDING", "RECONNECTING", "LOCAL_RECORDING_ONLY"};
// Used only by the check for a given session; has_recoverable_local_recording does not look at the
// state.
constexpr std::array<std::string_view, 5> kRecoverableStates = {"RECOVERY_PENDING", "RECOVERY_UPLOADING",
                                                                "RECOVERY_RETRY_WAIT", "RECOVERY_TEXT_COMPLETED",
                                                                "NEED_USER_ACTION"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& states, std::string_view state) {
  for (std::string_view known : states) {
    if (known == state) return true;
  }
  return false;
}

Error failure(std::string_view message) { return make_error(ErrorCode::invalid_argument, std::string(message)); }
Error system_failure(int error_number) { return make_error(ErrorCode::io_failed, store::os_error_text(error_number)); }

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  // Takes ownership. The negative result of a failed open may be passed in too: it is never
  // closed, and callers test get() afterwards.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The close's own error counts for a file that was written.
  Result<void> close() {
    // The member is cleared before the close, so the destructor does not close the same number
    // again, even if this close fails; by then it could belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return system_failure(errno);
    return {};
  }

 private:
  int fd_;
};

// One write may take only part of the bytes, so the loop goes on with the rest.
Result<void> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return system_failure(errno);
    // Without this case a write that takes nothing would keep the loop running forever.
    if (written == 0) return failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string now_text(const RecordingSeams& seams) {
  return startup::rfc3339_utc(seams.now ? seams.now() : std::chrono::system_clock::now());
}

// The first `limit` code points of valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
    // before a lead byte and splits no character. With limit 2, "aéb" (61 C3 A9 62) counts 61 and
    // C3, skips A9, and is cut at index 3, before 62.
    if ((byte & 0xC0) != 0x80 && count++ == limit) return std::string(text.substr(0, index));
  }
  return std::string(text);
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  // Follows links, so a dangling link counts as missing, as does a path that cannot be looked at.
  return fs::exists(fs::status(path, error));
}

// The size of the file a link leads to; none when it cannot be looked at.
std::optional<std::uintmax_t> followed_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

bool usable_pcm_file(const fs::path& path) {
  std::error_code error;
  // Unlike followed_size, this does not follow links: a link at the PCM path is not usable for
  // recovery.
  const fs::file_status entry = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(entry)) return false;
  const std::uintmax_t size = fs::file_size(path, error);
  // Together the lower bound and the even size make one sample, 2 bytes, the smallest usable file.
  return !error && size >= 1 && size <= kMaxRecordingPcmBytes && size % 2 == 0;
}

// The registered recording's files and its metadata, checked to belong to
// the registration's account.
struct OpenedRecording {
  LocalRecordingRegistration registration;
  RecoveryRecordingPaths paths;
  RecoveryMetadata metadata;
};

Result<OpenedRecording> open_registered_recording(const RecordingScope& scope, const std::string& utterance_id) {
  LocalRecordingRegistration registration =
      lookup_local_recording_registration(scope.store_file, utterance_id, scope.account_key);
  // The path uses the registration's account, not the scope's, so a recording stays reachable in
  // the folder it was begun in.
  auto paths = recovery_recording_paths(scope.store_file, registration.account_key, utterance_id);
  if (!paths.has_value()) return paths.error();
  auto metadata = load_recovery_metadata(paths.value().metadata);
  if (!metadata.has_value()) return metadata.error();
  if (metadata.value().account_key != registration.account_key) return failure(recording_of_other_account_message);
  return OpenedRecording{std::move(registration), std::move(paths).value(), std::move(metadata).value()};
}

Result<std::string> decode_chunk(std::string_view pcm_base64) {
  // Checked on the encoded text, so an oversized chunk is refused before any decoding.
  if (pcm_base64.size() > kMaxChunkBase64Characters) return failure(chunk_too_large_message);
  auto chunk = base64::decode(pcm_base64);
  if (!chunk.has_value()) return failure(chunk_not_base64_message);
  // An odd number of bytes would split a sample and shift every later one by a byte.
  if (chunk->empty() || chunk->size() % 2 != 0) return failure(chunk_not_pcm_message);
  return std::move(*chunk);
}

// Appends the chunk and answers the file's size after it. A failed write is
// cut back, so the file keeps whole samples in order.
Result<std::uint64_t> append_to_pcm(const fs::path& pcm, std::string_view chunk, const RecordingSeams& seams) {
  // Without O_CREAT, a PCM file that has vanished is an error instead of a new file that starts in
  // the middle of the recording.
  FileDescriptor file(::open(pcm.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.get() < 0) return system_failure(errno);
  // The size before the write is the point to which a failed write is cut back.
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return system_failure(errno);
  auto written = seams.append_chunk ? seams.append_chunk(file.get(), chunk) : write_whole(file.get(), chunk);
  if (!written.has_value()) {
    (void)::ftruncate(file.get(), before.st_size);
    return written.error();
  }
  // The answer is the size the system reports after the write, not a sum of the earlier size and
  // the chunk.
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return system_failure(errno);
  if (auto closed = file.close(); !closed.has_value()) return closed.error();
  return static_cast<std::uint64_t>(after.st_size);
}

Result<void> flush_pcm(const fs::path& pcm) {
  FileDescriptor file(::open(pcm.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return system_failure(errno);
  // fsync covers the file's data whichever descriptor wrote it, so this also flushes chunks
  // appended earlier through descriptors now closed.
  if (::fsync(file.get()) != 0) return system_failure(errno);
  return file.close();
}

// Removes one file; a missing one counts as removed.
Result<void> remove_if_present(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (!error || error == std::errc::no_such_file_or_directory) return {};
  return system_failure(error.value());
}

// The metadata of the recording at `utterance_id` in `account_key`'s folder,
// when it names that account and utterance.
std::optional<std::pair<RecoveryRecordingPaths, RecoveryMetadata>> own_recording(const fs::path& store_file,
                                                                                 const std::string& account_key,
                                                                                 const std::string& utterance_id) {
  // Every failure here, be it a bad id, unreadable metadata or a mismatch, becomes none, so the
  // checks built on this simply answer no.
  auto paths = recovery_recording_paths(store_file, account_key, utterance_id);
  if (!paths.has_value()) return std::nullopt;
  auto metadata = load_recovery_metadata(paths.value().metadata);
  if (!metadata.has_value()) return std::nullopt;
  if (metadata.value().account_key != account_key || metadata.value().utterance_id != utterance_id) {
    return std::nullopt;
  }
  return std::pair{std::move(paths).value(), std::move(metadata).value()};
}

}  // namespace

VELMORA_JSON_RECORD(BeginLocalRecordingInput)
VELMORA_JSON_RECORD(UpdateLocalRecordingInput)

Result<LocalRecordingStatus> create_local_recording_task(const RecordingScope& scope,
                                                         const BeginLocalRecordingInput& input,
                                                         const RecordingSeams& seams) {
  if (input.operation != "POLISH" && input.operation != "TRANSLATE") return failure(unsupported_operation_message);
  // Audio is kept only when the history setting is on and this recording did not opt out. The
  // opt-out is also registered on its own, so a later update can work this out again from the
  // current setting.
  const bool keep_audio = scope.keep_history && !input.skip_history;
  auto paths = recovery_recording_paths(scope.store_file, scope.account_key, input.utterance_id);
  if (!paths.has_value()) return paths.error();
  const RecoveryRecordingPaths& files = paths.value();
  // Either file left over is enough to refuse; an existing recording is never overwritten.
  if (entry_exists(files.pcm) || entry_exists(files.metadata)) return failure(recording_exists_message);

  {
    // O_EXCL makes the creation itself fail if a file has appeared since the check above.
    FileDescriptor created(::open(files.pcm.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (created.get() < 0) return system_failure(errno);
    if (::fsync(created.get()) != 0) return system_failure(errno);
    if (auto closed = created.close(); !closed.has_value()) return closed.error();
  }

  auto canonical = canonical_uuid_id(input.utterance_id, utterance_id_label);
  RecoveryMetadata metadata;
  metadata.version = 1;
  metadata.account_key = scope.account_key;
  // The metadata, the registration and the answer carry the canonical form of the id, not the
  // spelling of the input.
  metadata.utterance_id = canonical.value();
  metadata.trace_id = first_code_points(input.trace_id, kMaxTraceIdCharacters);
  metadata.operation = input.operation;
  metadata.recovery_idempotency_key = seams.new_uuid ? seams.new_uuid() : store::new_uuid_v4();
  metadata.state = "RECORDING";
  metadata.created_at = now_text(seams);
  metadata.updated_at = metadata.created_at;
  // If the metadata cannot be written, the empty PCM is removed; left behind, it would make the
  // next begin with this id fail as already existing.
  if (auto written = write_recovery_metadata(files.metadata, metadata, seams.metadata); !written.has_value()) {
    (void)remove_if_present(files.pcm);
    return written.error();
  }
  // Registered last, so a begin that failed leaves no registration behind.
  register_local_recording(scope.store_file, metadata.utterance_id,
                           {scope.account_key, keep_audio, input.skip_history});
  return recording_status(metadata.utterance_id, 0, metadata.state);
}

Result<LocalRecordingStatus> append_recording_chunk(const RecordingScope& scope, const std::string& utterance_id,
                                                    std::string_view pcm_base64, const RecordingSeams& seams) {
  auto opened = open_registered_recording(scope, utterance_id);
  if (!opened.has_value()) return opened.error();
  const OpenedRecording& recording = opened.value();
  // The state is read from the metadata for each chunk, so an update to a state outside the list
  // stops further chunks at once.
  if (!one_of(kAppendableStates, recording.metadata.state)) return failure(recording_not_accepting_message);
  auto chunk = decode_chunk(pcm_base64);
  if (!chunk.has_value()) return chunk.error();

  const auto size = followed_size(recording.paths.pcm);
  if (!size.has_value()) return failure(recording_file_missing_message);
  const std::uint64_t length = chunk.value().size();
  // Written as a subtraction so that the test itself cannot wrap; once it has passed, the sum
  // below cannot wrap either.
  if (*size > std::numeric_limits<std::uint64_t>::max() - length) return failure(recording_size_overflow_message);
  // A chunk that would pass the limit is refused whole, not trimmed: with 10 bytes left, a chunk
  // of 12 leaves the file as it was.
  if (*size + length > kMaxRecordingPcmBytes) return failure(recording_limit_reached_message);

  auto appended = append_to_pcm(recording.paths.pcm, chunk.value(), seams);
  if (!appended.has_value()) return appended.error();
  return recording_status(recording.metadata.utterance_id, appended.value(), recording.metadata.state);
}

Result<LocalRecordingStatus> update_local_recording_state(const RecordingScope& scope,
                                                          const UpdateLocalRecordingInput& input,
                                                          const RecordingSeams& seams) {
  auto opened = open_registered_recording(scope, input.utterance_id);
  if (!opened.has_value()) return opened.error();
  OpenedRecording& recording = opened.value();
  // The setting as it is now counts, unless the recording belongs to an
  // account that is no longer signed in: its choice stays as made at begin.
  if (recording.registration.account_key == scope.account_key) {
    // Changes only this call's copy of the registration, which decides below whether the files
    // stay.
    recording.registration.keep_audio = scope.keep_history && !recording.registration.skip_history;
  }

  const auto size = followed_size(recording.paths.pcm);
  if (!size.has_value()) return failure(recording_file_missing_message);
  // Size 0 is accepted here, unlike in usable_pcm_file, so a recording can be updated before its
  // first chunk arrives.
  if (*size % 2 != 0 || *size > kMaxRecordingPcmBytes) return failure(recording_file_damaged_message);
  // The PCM is synced before the metadata is written, so the recorded size does not cover bytes
  // that are not yet on disk.
  if (auto flushed = flush_pcm(recording.paths.pcm); !flushed.has_value()) return flushed.error();

  RecoveryMetadata& metadata = recording.metadata;
  // Blank text counts as absent, so it cannot erase a stored session id, request hash or state.
  const auto counts = [](const std::optional<std::string>& value) {
    return value.has_value() && !text::is_blank(*value);
  };
  metadata.captured_pcm_bytes = *size;
  if (counts(input.session_id)) metadata.session_id = input.session_id;
  if (counts(input.request_hash)) metadata.request_hash = input.request_hash;
  if (counts(input.state)) metadata.state = *input.state;
  if (input.last_accepted_audio_sequence.has_value()) {
    // The sequence never goes back: with 7 stored, a late 5 leaves 7, while 9 replaces it.
    metadata.last_accepted_audio_sequence =
        std::max(metadata.last_accepted_audio_sequence, *input.last_accepted_audio_sequence);
  }
  // Both flags are taken as given, so unlike the sequence they can also return to false.
  if (input.end_sent.has_value()) metadata.end_sent = *input.end_sent;
  if (input.terminal_received.has_value()) metadata.terminal_received = *input.terminal_received;
  metadata.updated_at = now_text(seams);
  // The new state is on disk before anything is deleted or forgotten; if this write fails, the
  // files and the registration stay.
  if (auto written = write_recovery_metadata(recording.paths.metadata, metadata, seams.metadata);
      !written.has_value()) {
    return written.error();
  }

  if (metadata.state == need_user_action_state) {
    // The page gives the recording up to the user: it stays only where the
    // history keeps audio and there is audio to keep.
    if (*size == 0) recording.registration.keep_audio = false;
    if (!recording.registration.keep_audio) {
      delete_local_recording(scope.store_file, recording.registration.account_key, {metadata.utterance_id});
    }
    // The registration goes in both cases. Files that were kept can still be found by account and
    // utterance through own_recording.
    forget_local_recording_registration(scope.store_file, metadata.utterance_id);
  }
  return recording_status(metadata.utterance_id, metadata.captured_pcm_bytes, metadata.state);
}

Result<void> discard_local_recording_task(const RecordingScope& scope, const std::string& utterance_id) {
  const LocalRecordingRegistration registration =
      lookup_local_recording_registration(scope.store_file, utterance_id, scope.account_key);
  auto paths = recovery_recording_paths(scope.store_file, registration.account_key, utterance_id);
  if (!paths.has_value()) return paths.error();
  // The metadata may be missing, for instance after a discard that stopped half way. The account
  // check is then skipped and whatever is left is removed.
  if (entry_exists(paths.value().metadata)) {
    auto metadata = load_recovery_metadata(paths.value().metadata);
    // Metadata that exists but cannot be loaded stops the discard before any file is touched,
    // since its account cannot be compared.
    if (!metadata.has_value()) return metadata.error();
    if (metadata.value().account_key != registration.account_key) return failure(recording_of_other_account_message);
  }
  // The PCM goes first: if its removal fails, the metadata is still there for the account check of
  // a repeated discard.
  for (const fs::path& file : {paths.value().pcm, paths.value().metadata}) {
    if (auto removed = remove_if_present(file); !removed.has_value()) return removed.error();
  }
  // Forgotten only once both files are gone, so a failed discard can be repeated under the same
  // registration.
  forget_local_recording_registration(scope.store_file, utterance_id);
  return {};
}

bool has_recoverable_local_recording(const fs::path& store_file, const std::string& account_key,
                                     const std::string& utterance_id) {
  const auto recording = own_recording(store_file, account_key, utterance_id);
  return recording.has_value() && usable_pcm_file(recording->first.pcm);
}

bool is_recording_recoverable_for_session(const fs::path& store_file, const std::string& account_key,
                                          const std::string& utterance_id, const std::string& session_id) {
  const auto recording = own_recording(store_file, account_key, utterance_id);
  if (!recording.has_value()) return false;
  const RecoveryMetadata& metadata = recording->second;
  // The PCM file is looked at last, only when session and state already match.
  return metadata.session_id.has_value() && *metadata.session_id == session_id &&
         one_of(kRecoverableStates, metadata.state) && usable_pcm_file(recording->first.pcm);
}

std::optional<std::string> recoverable_recording_session_id(const fs::path& store_file,
                                                            const std::string& account_key,
                                                            const std::string& utterance_id) {
  auto paths = recovery_recording_paths(store_file, account_key, utterance_id);
  if (!paths.has_value()) return std::nullopt;
  auto metadata = load_recovery_metadata(paths.value().metadata);
  if (!metadata.has_value() || !metadata.value().session_id.has_value()) return std::nullopt;
  const std::string session_id = *metadata.value().session_id;
  // A stored session id that is not a valid UUID is answered as none rather than handed to the
  // caller.
  if (!canonical_uuid_id(session_id, session_id_label).has_value()) return std::nullopt;
  // This loads the metadata a second time and compares it with the id just read, so an id that
  // changed in between also gives none.
  if (!is_recording_recoverable_for_session(store_file, account_key, utterance_id, session_id)) return std::nullopt;
  return session_id;
}

}  // namespace velmora::recordings
