/*
 * Turns ids and stored audio names into paths beside the store file, creates the recovery folders,
 * replaces files whole and keeps two process-wide tables. A path function first checks the id or
 * name it was given and then joins it to the audio root, so bad input fails before it touches the
 * disk. The registration table and the set of running recoveries are function-local statics,
 * shared by all callers in the process and empty again after a restart. The table is read and
 * changed under its own mutex, with the key worked out before the lock is taken.
 */
#include "recordings/recording_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/json/record.h"
#include "store/local_store.h"

namespace velmora::json {

template <>
struct Record<recordings::LocalRecordingStatus> {
  using M = recordings::LocalRecordingStatus;
  static constexpr std::string_view name = "LocalRecordingStatus";
  static constexpr auto fields =
      std::make_tuple(required("utteranceId", &M::utterance_id), required("capturedPcmBytes", &M::captured_pcm_bytes),
                      required("durationMs", &M::duration_ms), required("state", &M::state));
};

}  // namespace velmora::json

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

// Plain range tests keep this to ASCII, whatever the locale; a byte of a multi-byte character is
// refused.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error os_error(const std::error_code& error) {
  return make_error(ErrorCode::io_failed, store::os_error_text(error.value()));
}

// A bare file name such as "store.json" has an empty parent and is refused; otherwise the audio
// folder would be relative to the working directory.
Result<fs::path> data_directory(const fs::path& store_file) {
  fs::path parent = store_file.parent_path();
  if (parent.empty()) return make_error(ErrorCode::invalid_argument, std::string(invalid_data_directory_message));
  return parent;
}

// The parts of a stored audio name, with "/" and "\" both separating and
// repeated separators counting as one; none for a rooted name.
std::optional<std::vector<std::string_view>> name_components(std::string_view name) {
  // An empty name passes this test and yields an empty list, which is distinct from the nullopt of
  // a rooted name.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // For "a//b" the parts are "a" (0 to 1), an empty stretch at 2 that is skipped, and "b" (3 to
  // 4). With no separator left, end becomes the size and start moves one past it, which ends the
  // loop. The views point into the caller's name and must not outlive it.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct RegistrationTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, LocalRecordingRegistration> entries;
};

// The static is built on first use, and the language makes that step thread-safe; later access to
// the entries needs the mutex.
RegistrationTable& registrations() {
  static RegistrationTable table;
  return table;
}

// The path takes part as its plain text, so register, lookup and forget must be given the same
// spelling of the store path to meet at one entry.
std::optional<std::pair<std::string, std::string>> registration_key(const fs::path& store_file,
                                                                    const std::string& utterance_id) {
  auto canonical = canonical_uuid_id(utterance_id, utterance_id_label);
  if (!canonical.has_value()) return std::nullopt;
  return std::pair{store_file.string(), std::move(canonical).value()};
}

}  // namespace

VELMORA_JSON_RECORD(LocalRecordingStatus)

LocalRecordingStatus recording_status(std::string utterance_id, std::uint64_t pcm_bytes, std::string state) {
  // Whole milliseconds, rounded down: 32,000 bytes give 1,000 ms, 31 bytes give 0, and the
  // 19,200,000-byte limit gives 600,000 ms.
  return {std::move(utterance_id), pcm_bytes, pcm_bytes / kPcmBytesPerMillisecond, std::move(state)};
}

std::string write_local_recording_status_json(const LocalRecordingStatus& status) { return json::to_text(status); }

Result<fs::path> audio_root_directory(const fs::path& store_file) {
  auto data = data_directory(store_file);
  if (!data.has_value()) return data.error();
  return data.value() / "audio";
}

Result<std::string> canonical_uuid_id(std::string_view text, std::string_view label) {
  bool valid = text.size() == 36;
  std::string canonical;
  canonical.reserve(36);
  // Checking and lowering happen in one pass that stops at the first bad character. A wrong length
  // skips the loop altogether, and a partly built copy is dropped with the error below.
  for (std::size_t index = 0; valid && index < text.size(); ++index) {
    const char c = text[index];
    const bool hyphen_place = index == 8 || index == 13 || index == 18 || index == 23;
    valid = hyphen_place ? c == '-' : is_hex_digit(c);
    canonical.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!valid) return make_error(ErrorCode::invalid_argument, std::string(label) + " 无效");
  return canonical;
}

Result<RecoveryRecordingPaths> recovery_recording_paths(const fs::path& store_file, std::string_view account_key,
                                                        std::string_view utterance_id) {
  // The id is checked before the folder is ensured, so a malformed id leaves no new directory
  // behind.
  auto canonical = canonical_uuid_id(utterance_id, utterance_id_label);
  if (!canonical.has_value()) return canonical.error();
  auto root = audio_root_directory(store_file);
  if (!root.has_value()) return root.error();
  const fs::path directory = root.value() / "recovery" / std::string(account_key);
  if (auto ensured = ensure_recording_directory(directory); !ensured.has_value()) return ensured.error();
  return RecoveryRecordingPaths{directory / (canonical.value() + ".pcm.part"),
                                directory / (canonical.value() + ".json")};
}

Result<fs::path> history_audio_file_path(const fs::path& store_file, std::string_view account_key,
                                         std::string_view file_name) {
  const auto parts = name_components(file_name);
  const auto plain = [](std::string_view part) { return part != "." && part != ".."; };
  // The size test must come before the indexing. "key//id.flac" still counts as two parts, while
  // "key/../id.flac" has three and is refused.
  if (!parts.has_value() || parts->size() != 2 || !plain((*parts)[0]) || !plain((*parts)[1]) ||
      (*parts)[0] != account_key) {
    return make_error(ErrorCode::invalid_argument, std::string(invalid_history_audio_name_message));
  }
  const std::string_view file = (*parts)[1];
  constexpr std::string_view extension = ".flac";
  // The match is case-sensitive, so ".FLAC" fails here. A bare ".flac" passes and then fails
  // below, where its empty id is not 36 characters long.
  if (file.size() < extension.size() || !file.ends_with(extension)) {
    return make_error(ErrorCode::invalid_argument, std::string(invalid_history_audio_format_message));
  }
  auto id = canonical_uuid_id(file.substr(0, file.size() - extension.size()), history_audio_id_label);
  if (!id.has_value()) return id.error();
  auto root = audio_root_directory(store_file);
  if (!root.has_value()) return root.error();
  // Built from the two parts rather than the name as given, so that a name
  // written with "\" names the same file here as on Windows.
  return root.value() / "history" / std::string((*parts)[0]) / std::string(file);
}

Result<void> ensure_recording_directory(const fs::path& directory) {
  std::error_code error;
  // symlink_status looks at the entry itself, where status would follow the link and hide it. An
  // error here is not final, since the folder may simply not exist yet; create_directories reports
  // a lasting one and accepts a folder that is already there.
  const fs::file_status entry = fs::symlink_status(directory, error);
  if (!error && fs::is_symlink(entry)) {
    return make_error(ErrorCode::invalid_argument, std::string(linked_recording_directory_message));
  }
  error.clear();
  fs::create_directories(directory, error);
  if (error) return os_error(error);
  return {};
}

// A zero system_error means no system call number is known, so there is nothing to look up and the
// error passes through unchanged.
Error with_os_error_text(const Error& error) {
  return error.system_error == 0 ? error : os_error(std::error_code(error.system_error, std::generic_category()));
}

Result<void> replace_file_whole(const fs::path& target, std::string_view bytes, const fs::path& temporary,
                                const atomic_file::PendingFile::Move& move) {
  const auto os_failure = with_os_error_text;
  auto pending = atomic_file::PendingFile::create(
      target, {atomic_file::Durability::durable, atomic_file::Commit::replace, atomic_file::Access::owner_only},
      temporary);
  if (!pending.has_value()) return os_failure(pending.error());
  auto& file = pending.value();
  Result<void> written = file.write(bytes);
  // Commit runs only after a complete write, so a short file does not replace the target. An empty
  // `move` tests false and selects the default rename.
  if (written.has_value()) written = move ? file.commit(move) : file.commit();
  if (!written.has_value()) {
    file.discard();
    return os_failure(written.error());
  }
  return {};
}

// An id that is no UUID is dropped without an error. Registering the same recording again replaces
// its earlier entry.
void register_local_recording(const fs::path& store_file, const std::string& utterance_id,
                              LocalRecordingRegistration registration) {
  auto key = registration_key(store_file, utterance_id);
  if (!key.has_value()) return;
  auto& table = registrations();
  std::lock_guard lock(table.mutex);
  table.entries.insert_or_assign(std::move(*key), std::move(registration));
}

LocalRecordingRegistration lookup_local_recording_registration(const fs::path& store_file,
                                                               const std::string& utterance_id,
                                                               const std::string& current_account_key) {
  auto key = registration_key(store_file, utterance_id);
  if (key.has_value()) {
    auto& table = registrations();
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(*key);
    // The copy is made before the lock is released, so the caller's result stays valid if another
    // thread erases the entry.
    if (found != table.entries.end()) return found->second;
  }
  return LocalRecordingRegistration{current_account_key, true, false};
}

// Removes the table entry and no files; erasing an absent key does nothing.
void forget_local_recording_registration(const fs::path& store_file, const std::string& utterance_id) {
  auto key = registration_key(store_file, utterance_id);
  if (!key.has_value()) return;
  auto& table = registrations();
  std::lock_guard lock(table.mutex);
  table.entries.erase(*key);
}

// The key is used as given, not canonicalised as registrations are, so callers must spell one
// recording's key the same way each time. On success the guard moves out to the caller, who has to
// keep it for the length of the recovery.
std::variant<InProgressKeys::Guard, HistoryRetryError> acquire_recovery_lock(std::string key) {
  static InProgressKeys recoveries_in_progress;
  auto acquired = recoveries_in_progress.acquire(std::move(key));
  if (auto* guard = std::get_if<InProgressKeys::Guard>(&acquired)) return std::move(*guard);
  if (std::get<InProgressKeys::Refusal>(acquired) == InProgressKeys::Refusal::held) {
    return build_history_retry_error(409, "RECOVERY_IN_PROGRESS", recovery_in_progress_message, true);
  }
  return build_recovery_error(0, std::nullopt, recovery_lock_unusable_message);
}

}  // namespace velmora::recordings
