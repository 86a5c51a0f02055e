// AES-256-GCM under a per-user key file: the stand-in for DPAPI.
//
// Sealed layout: version byte (1) | 12-byte nonce | cipher text | 16-byte tag,
// with a fixed associated text so that bytes sealed for another purpose with
// the same key do not open here.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/atomic_file.h"
#include "platform/data_protection.h"

namespace velmora::platform {

namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
constexpr unsigned char format_version = 1;
constexpr std::string_view associated_text = "com.velmora data protection v1";

using Key = std::array<unsigned char, key_bytes>;

std::string system_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

Error key_error(ErrorCode code, const std::filesystem::path& file, const std::string& what) {
  return make_error(code, "data protection key " + file.string() + ": " + what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The key is made and read under a lock on its folder, exclusive to make
// it, shared to read it. Where the file system has no no-replace rename the
// key is copied into a file created empty, and neither its size nor its
// bytes tell a reader whether the copy is done; the lock does, whatever the
// scheduling. A lock ends with its process, so a crash leaves none behind.
// Where the folder cannot be locked (no lock support on the mount) the work
// goes on unlocked, as it would without the lock.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, int operation)
      : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    while (::flock(fd_.get(), operation) != 0 && errno == EINTR) {
    }
  }

 private:
  FileDescriptor fd_;  // closing it releases the lock
};

Result<Key> read_key_file(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error_number = errno;
    return key_error(error_number == ENOENT ? ErrorCode::not_found : ErrorCode::io_failed, file,
                     system_text(error_number));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return key_error(ErrorCode::io_failed, file, system_text(errno));
  if (!S_ISREG(status.st_mode)) return key_error(ErrorCode::io_failed, file, "not a regular file");
  // Another user's key must not open this user's secrets.
  if (status.st_uid != ::geteuid()) return key_error(ErrorCode::io_failed, file, "belongs to another user");
  if (status.st_size != static_cast<off_t>(key_bytes)) return key_error(ErrorCode::io_failed, file, "damaged");
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return key_error(ErrorCode::io_failed, file, n < 0 ? system_text(errno) : "damaged");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Writes a new key beside the file and moves it into place without ever
// replacing one, so that two processes starting together agree on one. The
// caller holds the folder's lock, exclusive.
Result<Key> create_key_file(const std::filesystem::path& file) {
  // Another instance may have made it while this one waited for the lock.
  Result<Key> existing = read_key_file(file);
  if (existing.has_value() || existing.error().code != ErrorCode::not_found) return existing;
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return key_error(ErrorCode::internal, file, "no random bytes");
  }
  auto pending = atomic_file::PendingFile::create(
      file, {atomic_file::Durability::durable, atomic_file::Commit::create_only, atomic_file::Access::owner_only});
  if (!pending.has_value()) return key_error(ErrorCode::io_failed, file, pending.error().message);
  auto committed = pending.value().write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (committed.has_value()) committed = pending.value().commit();
  OPENSSL_cleanse(key.data(), key.size());
  if (!committed.has_value() && committed.error().system_error != EEXIST) {
    return key_error(ErrorCode::io_failed, file, committed.error().message);
  }
  // Ours, or one a program that does not take the lock put there first.
  return read_key_file(file);
}

Result<Key> make_folder_and_create_key_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path folder = file.parent_path();
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
  }
  if (ec) return key_error(ErrorCode::io_failed, file, ec.message());
  FolderLock exclusive(folder, LOCK_EX);
  return create_key_file(file);
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Result<std::string> seal(const Key& key, std::string_view plain) {
  if (plain.size() > INT_MAX - 64) return make_error(ErrorCode::invalid_argument, "value too large to protect");
  std::string sealed(1 + nonce_bytes + plain.size() + tag_bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  out[0] = format_version;
  unsigned char* nonce = out + 1;
  unsigned char* cipher_text = nonce + nonce_bytes;
  if (RAND_bytes(nonce, static_cast<int>(nonce_bytes)) != 1) return make_error(ErrorCode::internal, "no random bytes");
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associated_text),
                        static_cast<int>(associated_text.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), cipher_text, &length, bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), cipher_text + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes),
                          cipher_text + plain.size()) == 1;
  if (!ok) return make_error(ErrorCode::internal, "AES-256-GCM sealing failed");
  return sealed;
}

Result<std::string> open_sealed(const Key& key, std::string_view sealed) {
  if (sealed.size() < 1 + nonce_bytes + tag_bytes || static_cast<unsigned char>(sealed[0]) != format_version ||
      sealed.size() > INT_MAX) {
    return make_error(ErrorCode::invalid_argument, "not a protected value of this format");
  }
  const unsigned char* nonce = bytes(sealed) + 1;
  const unsigned char* cipher_text = nonce + nonce_bytes;
  const std::size_t cipher_bytes = sealed.size() - 1 - nonce_bytes - tag_bytes;
  std::string plain(cipher_bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(associated_text),
                        static_cast<int>(associated_text.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, cipher_text, static_cast<int>(cipher_bytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes),
                          const_cast<unsigned char*>(cipher_text + cipher_bytes)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return make_error(ErrorCode::invalid_argument,
                      "the protected value does not open with this user's key (another key, or damaged)");
  }
  return plain;
}

class KeyFileDataProtection final : public DataProtection {
 public:
  explicit KeyFileDataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}
  ~KeyFileDataProtection() override {
    if (key_.has_value()) OPENSSL_cleanse(key_->data(), key_->size());
  }

  Result<std::string> protect(std::string_view plain) override {
    Result<Key> key = key_for(/*create=*/true);
    if (!key.has_value()) return std::move(key).error();
    return seal(key.value(), plain);
  }

  Result<std::string> unprotect(std::string_view sealed) override {
    Result<Key> key = key_for(/*create=*/false);
    if (!key.has_value()) return std::move(key).error();
    return open_sealed(key.value(), sealed);
  }

 private:
  Result<Key> key_for(bool create) {
    std::lock_guard lock(mutex_);
    if (key_.has_value()) return *key_;
    Result<Key> key = [&] {
      FolderLock shared(key_file_.parent_path(), LOCK_SH);
      return read_key_file(key_file_);
    }();
    if (!key.has_value() && key.error().code == ErrorCode::not_found && create) {
      key = make_folder_and_create_key_file(key_file_);
    }
    if (key.has_value()) key_ = key.value();
    return key;
  }

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<Key> key_;  // cached after the first successful read
};

}  // namespace

Result<std::filesystem::path> default_data_protection_key_file(const EnvironmentVariable& environment) {
  std::filesystem::path config;
  if (const auto xdg = environment("XDG_CONFIG_HOME"); xdg.has_value() && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (const auto home = environment("HOME"); home.has_value() && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return make_error(ErrorCode::not_found, "neither XDG_CONFIG_HOME nor HOME is set");
  }
  return config / "com.velmora" / "data-protection.key";
}

std::unique_ptr<DataProtection> make_key_file_data_protection(std::filesystem::path key_file) {
  return std::make_unique<KeyFileDataProtection>(std::move(key_file));
}

Result<std::unique_ptr<DataProtection>> make_user_data_protection(const EnvironmentVariable& environment) {
  auto key_file = default_data_protection_key_file(environment);
  if (!key_file.has_value()) return key_file.error();
  return make_key_file_data_protection(std::move(key_file).value());
}

}  // namespace velmora::platform
