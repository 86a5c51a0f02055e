/*
 * Seals a value by reversing its bytes behind a prefix made from the current key name, and opens
 * it by checking that prefix and reversing the rest.
 */
#include "platform/data_protection_fake.h"

#include <algorithm>

namespace velmora::platform {

// Sealed form: "fake[" key name "]" then the plain bytes reversed.
Result<std::string> FakeDataProtection::protect(std::string_view plain) {
  // Counted before the fault check, so refused calls count too.
  ++protect_calls_;
  if (fail_protect_) return make_error(ErrorCode::unavailable, "fake data protection refuses to protect");
  std::lock_guard lock(mutex_);
  std::string sealed = "fake[" + key_name_ + "]";
  sealed.append(plain.rbegin(), plain.rend());
  return sealed;
}

Result<std::string> FakeDataProtection::unprotect(std::string_view sealed) {
  std::lock_guard lock(mutex_);
  const std::string prefix = "fake[" + key_name_ + "]";
  // Under "user", "abc" seals to "fake[user]cba"; after set_key_name("other") that prefix no
  // longer matches.
  if (!sealed.starts_with(prefix)) {
    return make_error(ErrorCode::invalid_argument, "sealed under another key");
  }
  sealed.remove_prefix(prefix.size());
  return std::string(sealed.rbegin(), sealed.rend());
}

void FakeDataProtection::set_key_name(std::string key_name) {
  std::lock_guard lock(mutex_);
  key_name_ = std::move(key_name);
}

}  // namespace velmora::platform
