/*
 * Writes the in-memory store document to its file and supplies the default clock, id, wait, rename
 * and log seams. save_store streams the JSON through a buffer into a pending temporary file, then
 * tries the replacing rename up to four times; change_and_save wraps it with a rollback of the
 * data. Temporary names are built and recognised here by one pattern, so the stray-file sweep
 * matches what an interrupted save leaves behind.
 */
#include "store/local_store.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <random>
#include <thread>

#include "common/atomic_file.h"
#include "common/json/writer.h"
#include "core/log.h"

namespace velmora::store {
namespace {

constexpr std::string_view kTarget = "velmora_lib::store";
constexpr std::size_t kWriteBufferBytes = 8192;
// The wait before each attempt: the first runs at once, and a save that keeps failing sleeps 25 +
// 100 + 200 = 325 ms in all before it gives up.
constexpr std::array<int, 4> kReplaceWaitsMs = {0, 25, 100, 200};

// 0600: the file holds the protected credentials and the user's settings.
constexpr atomic_file::Options kStoreFileOptions{atomic_file::Durability::durable, atomic_file::Commit::replace,
                                                 atomic_file::Access::owner_only};

// None means success. A failure carries both the mapped code, which decides on a retry, and the
// text, which becomes the caller's error.
std::optional<ReplaceFailure> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = atomic_file::move_replacing(from, to, kStoreFileOptions.durability);
  if (moved.has_value()) return std::nullopt;
  const int error_number = moved.error().system_error;
  return ReplaceFailure{windows_error_for_errno(error_number), os_error_text(error_number)};
}

bool is_retryable(int windows_error) { return windows_error == 5 || windows_error == 32 || windows_error == 33; }

// A path without a file name, such as one ending in a slash, borrows the previous store name, so
// is_temporary_store_name still recognises the temporary file.
std::string store_name_for_temporary(const std::filesystem::path& store_path) {
  const std::string name = store_path.filename().string();
  return name.empty() ? std::string(previous_store_file_name) : name;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The default of 0 is not retryable, so a full disk (ENOSPC), for instance, ends the save on the
// first attempt.
int windows_error_for_errno(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return 5;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EAGAIN:
      return 33;
    default:
      return 0;
  }
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The kernel's generator is the fallback; an id must never repeat.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the version nibble: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the variant bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are the places new_uuid_v4 puts its dashes: before byte 4 is character 8, and before
    // byte 6 is 12 digits plus one dash, so 13. Version and variant digits are not checked.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

StoreSeams default_store_seams() {
  StoreSeams seams;
  seams.new_uuid = new_uuid_v4;
  seams.now_unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  seams.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  seams.replace_file = rename_durably;
  seams.log_warning = [](std::string_view message) { core::log_warn(kTarget, std::string(message)); };
  seams.log_info = [](std::string_view message) { core::log_info(kTarget, std::string(message)); };
  // Does nothing but is callable, unlike count_visible_characters and history_time_us, which stay
  // empty until the caller fills them.
  seams.set_log_user_id = [](const std::optional<std::string>&) {};
  return seams;
}

// The temporary file sits in the store's own folder so that the rename stays within one file
// system.
std::filesystem::path temporary_store_path(const LocalStore& store) {
  const std::string name = "." + store_name_for_temporary(store.path) + "." + store.seams.new_uuid() + ".tmp";
  return store.path.parent_path() / name;
}

bool is_temporary_store_name(std::string_view file_name) {
  constexpr std::string_view suffix = ".tmp";
  for (std::string_view store_name : {store_file_name, previous_store_file_name}) {
    const std::size_t prefix_size = 1 + store_name.size() + 1;
    // The exact length is checked first, which keeps the indexing below in range. For the
    // 24-character velmora-settings-v2.json the prefix is 26, so a match has 26 + 36 + 4 = 66
    // characters.
    if (file_name.size() != prefix_size + 36 + suffix.size()) continue;
    if (file_name[0] != '.' || file_name.substr(1, store_name.size()) != store_name ||
        file_name[1 + store_name.size()] != '.')
      continue;
    if (file_name.substr(prefix_size + 36) != suffix) continue;
    if (is_uuid_text(file_name.substr(prefix_size, 36))) return true;
  }
  return false;
}

// The order matters: write, flush, finish, and only then rename, so the store file is not replaced
// before the new document is complete. A missing codec is refused before a temporary file is
// created.
Result<void> save_store(LocalStore& store) {
  if (store.secrets == nullptr) return make_error(ErrorCode::internal, "store has no credential codec");
  auto os_failure = [](const Error& error) { return make_error(ErrorCode::io_failed, os_error_text(error.system_error)); };
  // The temporary file goes with `file` on every failure.
  auto file = atomic_file::PendingFile::create(store.path, kStoreFileOptions, temporary_store_path(store));
  if (!file.has_value()) return os_failure(file.error());

  // The writer's output goes to the file in 8 KiB writes.
  json::BufferedByteSink sink(kWriteBufferBytes, [&file, &os_failure](std::string_view bytes) -> Result<void> {
    auto written = file.value().write(bytes);
    if (!written.has_value()) return os_failure(written.error());
    return {};
  });
  if (auto written = write_store_json(store.data, sink, *store.secrets); !written.has_value()) return written;
  // Pushes out the last bytes, which did not fill a whole buffer; without this the file would lose
  // its tail.
  if (auto flushed = sink.flush(); !flushed.has_value()) return flushed;
  if (auto finished = file.value().finish(); !finished.has_value()) return os_failure(finished.error());

  for (std::size_t attempt = 0; attempt < kReplaceWaitsMs.size(); ++attempt) {
    if (kReplaceWaitsMs[attempt] > 0) store.seams.sleep(std::chrono::milliseconds(kReplaceWaitsMs[attempt]));
    // Carries the Windows code out of the commit callback, whose own result holds only an
    // io_failed error with the text.
    std::optional<ReplaceFailure> failure;
    auto replaced = file.value().commit([&](const std::filesystem::path& from, const std::filesystem::path& to) {
      failure = store.seams.replace_file(from, to);
      return failure.has_value() ? Result<void>(make_error(ErrorCode::io_failed, failure->text)) : Result<void>();
    });
    if (replaced.has_value()) {
      // Cleared only after the replace succeeded, so a failed save leaves the state dirty.
      if (store.data.acquisition.has_value()) store.data.acquisition->acquisition_dirty = false;
      return {};
    }
    const bool last = attempt + 1 == kReplaceWaitsMs.size();
    // An empty failure here means commit failed without the rename reporting an error, so there is
    // no code to judge and no retry. The fourth attempt returns its own error.
    if (!failure.has_value() || !is_retryable(failure->windows_error) || last) return replaced;
  }
  // Not reached: the last pass of the loop returns on success and on failure alike.
  return make_error(ErrorCode::internal,
                    "internal error: entered unreachable code: bounded store replacement must return");
}

StoreData snapshot_store(const LocalStore& store) { return store.data; }

// The snapshot is a full copy of the data, taken before the change runs. Only store.data is put
// back, so whatever the change does to other members, such as login_generation, stays.
Result<void> change_and_save(LocalStore& store, const std::function<void(LocalStore&)>& change) {
  StoreData snapshot = snapshot_store(store);
  change(store);
  if (auto saved = save_store(store); !saved.has_value()) {
    store.data = std::move(snapshot);
    return saved;
  }
  return {};
}

std::size_t remove_stray_temporary_files(const std::filesystem::path& folder,
                                         const std::function<void(std::string_view)>& log_warning) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // A folder that cannot be opened, for example one that does not exist yet, counts as having
  // nothing to remove.
  if (error) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_temporary_store_name(name)) continue;
    std::error_code remove_error;
    // A file that vanished in the meantime gives false without an error, so it is neither counted
    // nor reported. One that cannot be removed is logged and the sweep goes on.
    if (std::filesystem::remove(entry.path(), remove_error)) {
      ++removed;
    } else if (remove_error && log_warning) {
      log_warning("[store] stray temporary file could not be removed: file=" + name +
                  " reason=" + remove_error.message());
    }
  }
  return removed;
}

}  // namespace velmora::store
