#pragma once

// A data protection for tests: reversible without a key file, visibly not
// plain text, and told to fail on demand. Values sealed under one key name do
// not open under another, which stands for a lost key or another user's file.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/data_protection.h"

namespace velmora::platform {

class FakeDataProtection final : public DataProtection {
 public:
  explicit FakeDataProtection(std::string key_name = "user") : key_name_(std::move(key_name)) {}

  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view sealed) override;

  void set_key_name(std::string key_name);
  void fail_protect(bool fail) { fail_protect_ = fail; }
  int protect_calls() const { return protect_calls_; }

 private:
  std::mutex mutex_;
  std::string key_name_;
  std::atomic<bool> fail_protect_{false};
  std::atomic<int> protect_calls_{0};
};

}  // namespace velmora::platform
