#pragma once

// The user's data protection (DPAPI in the product): bytes sealed so that only
// this user on this machine turns them back. Here: AES-256-GCM under a random
// key kept in a per-user key file (mode 0600) in the XDG config folder,
// created on the first protect. Each sealed value carries its own nonce and
// tag, so tampering, another user's key or a lost key file all make
// unprotect fail; it never yields wrong plain text.
//
// Safe to share between threads.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Sealed bytes (binary); fails when no key can be had.
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // The plain bytes; fails on a lost or foreign key and on damaged bytes.
  virtual Result<std::string> unprotect(std::string_view sealed) = 0;
};

// $XDG_CONFIG_HOME/com.velmora/data-protection.key, with ~/.config when the
// variable is unset or not absolute (the XDG rule). Fails when neither it nor
// HOME is set.
using EnvironmentVariable = std::function<std::optional<std::string>(const char* name)>;
Result<std::filesystem::path> default_data_protection_key_file(const EnvironmentVariable& environment);

// The real backend over the given key file. The file and its folder (0700)
// are created on the first protect; unprotect never creates a key, since a
// new key cannot open what an old one sealed.
std::unique_ptr<DataProtection> make_key_file_data_protection(std::filesystem::path key_file);

// The current user's data protection: here the key file backend over
// default_data_protection_key_file(environment), failing as that does.
Result<std::unique_ptr<DataProtection>> make_user_data_protection(const EnvironmentVariable& environment);

}  // namespace velmora::platform
