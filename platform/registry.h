#pragma once

// The part of the Windows registry velmora uses: values of keys in the
// current user's hive. On this platform a file-backed stand-in serves it
// (file_registry.h); a Windows backend would call the Reg* functions.
//
// Contract:
// - Keys and value names compare without regard to ASCII case, as in Windows.
// - Errors carry the system's text; opening a key, reading, writing and
//   deleting a value each fail on their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

inline constexpr std::string_view run_key_path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view startup_approved_run_key_path =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

enum class RegistryValueType { invalid = 0, string, expand_string, multi_string, dword, qword, binary };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::invalid;
  std::string text;          // the text types
  std::uint64_t number = 0;  // dword and qword
  std::string bytes;         // binary

  bool is_text() const {
    return type == RegistryValueType::string || type == RegistryValueType::expand_string ||
           type == RegistryValueType::multi_string;
  }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Empty when the key holds no value of that name.
  virtual Result<std::optional<RegistryValue>> get_value(std::string_view name) = 0;
  // Writes a REG_SZ value.
  virtual Result<void> set_string(std::string_view name, std::string_view data) = 0;
  virtual Result<void> delete_value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key of the current user's hive for reading and writing values.
  virtual Result<std::unique_ptr<RegistryKey>> open_current_user_key(std::string_view path) = 0;
};

// The current user's registry. Here that is the stand-in of file_registry.h
// kept in `stand_in_file`, so that what the program writes outlives the
// process as the Windows registry's values do.
std::unique_ptr<Registry> make_user_registry(std::filesystem::path stand_in_file);

}  // namespace velmora::platform
