#pragma once

// Credentials at rest: the store file holds the session token and the
// sign-in values only in the protected form, "vmprot1:" followed by the
// Base64 of what the platform's data protection sealed. A value without that
// mark is an older file's plain text: it is read as it is (and counted, so
// that the store can rewrite the file protected at once).
//
// A protected value that does not open (the key file lost, another user's
// file, damaged text) makes that one credential absent and is logged, the
// value itself never; it never fails the read of the store.
//
// While the data protection cannot seal (a key file of another user, an
// unreadable or damaged one), a value that was read from the file is written
// back exactly as it was read, so that the rest of the store can still be
// saved and no new plain value is ever written; a value that was not read
// fails the write (it is not saved until protection works). That is logged
// once, with the protection's reason, which names the key file.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/secret_codec.h"
#include "platform/data_protection.h"

namespace velmora::store {

inline constexpr std::string_view protected_credential_mark = "vmprot1:";

bool is_protected_credential(std::string_view stored);

class CredentialForm final : public json::SecretCodec {
 public:
  using WarningLog = std::function<void(std::string_view message)>;

  CredentialForm(platform::DataProtection& protection, WarningLog warning);

  Result<std::string> conceal(std::string_view plain) const override;
  std::optional<std::string> reveal(std::string_view stored, std::string_view key) const override;

  // Since construction: values read as plain text, and values dropped.
  std::size_t plain_values_read() const { return plain_values_read_; }
  std::size_t unreadable_values() const { return unreadable_values_; }

 private:
  void remember_as_read(std::string_view plain, std::string_view stored) const;

  platform::DataProtection& protection_;
  WarningLog warning_;
  mutable std::mutex mutex_;
  // Plain value -> its text in the file, for every value read.
  mutable std::map<std::string, std::string, std::less<>> as_read_;
  mutable bool refusal_logged_ = false;
  mutable std::atomic<std::size_t> plain_values_read_{0};
  mutable std::atomic<std::size_t> unreadable_values_{0};
};

}  // namespace velmora::store
