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

#include <atomic>
#include <cstddef>
#include <functional>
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
  platform::DataProtection& protection_;
  WarningLog warning_;
  mutable std::atomic<std::size_t> plain_values_read_{0};
  mutable std::atomic<std::size_t> unreadable_values_{0};
};

}  // namespace velmora::store
