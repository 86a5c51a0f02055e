#pragma once

// The registry stand-in: the current user's keys kept in one JSON file, so
// that what the program writes survives the process, plus faults a test can
// inject. The Run keys exist as on Windows: a key is opened even when the file
// holds no value for it yet. The file is read for every operation and
// replaced whole (temporary file, then rename) on every change.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/registry.h"

namespace velmora::platform {

class FileRegistry final : public Registry {
 public:
  enum class Operation { invalid = 0, open, get, set, remove };

  explicit FileRegistry(std::filesystem::path file);

  Result<std::unique_ptr<RegistryKey>> open_current_user_key(std::string_view path) override;

  // Stand-in controls: write a value of any type, look at one.
  Result<void> put_value(std::string_view key, std::string_view name, const RegistryValue& value);
  std::optional<RegistryValue> peek_value(std::string_view key, std::string_view name);

  // Every `operation` on `key` fails with `message` until clear_faults().
  void inject_fault(Operation operation, std::string_view key, std::string message);
  // A later set_string on `key` stores `stored` instead of the data given, so
  // the value reads back different from what was written.
  void inject_rewrite(std::string_view key, std::string stored);
  void clear_faults();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
