#pragma once

// Native crash reporting: the Sentry Native SDK shipped in a folder
// "sentry-native" beside the program, loaded at run time, configured with the
// build's settings; the same files and settings handed to the input helper
// through its environment; and the anonymous crash-reporting user id.
//
// Contract:
// - Every failure is a message text (English); none is fatal. After a failed
//   start no library stays loaded.
// - A NativeCrashHandle lives for the rest of the process; releasing it calls
//   sentry_close and then frees the library.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/dynamic_library.h"

namespace velmora::crash_reporting {

inline constexpr std::string_view sdk_folder_name = "sentry-native";
inline constexpr std::string_view sdk_library_name = "sentry.dll";
inline constexpr std::string_view crashpad_handler_name = "crashpad_handler.exe";
inline constexpr std::string_view crashpad_wer_name = "crashpad_wer.dll";
inline constexpr std::string_view crash_database_name = "sentry-native-crashpad";
inline constexpr std::string_view helper_crash_database_name = "sentry-native-crashpad-hotkey";

// Where the SDK may be and where its databases go. A folder the shell or the
// system could not resolve is left out.
struct SdkLocations {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
  Result<std::filesystem::path> cache_dir = make_error(ErrorCode::not_found, "no cache directory");
};

struct SdkFiles {
  std::filesystem::path library;
  std::filesystem::path handler;
};

// The first candidate folder holding all three files.
Result<SdkFiles> locate_sentry_native(const SdkLocations& locations);

// Whether any candidate place has an SDK folder at all: a build that ships
// none (every build here, unless one is put beside it) is told apart from one
// whose SDK lacks a file, and said so in this platform's words rather than by
// the Windows files it would hold.
bool sdk_folder_present(const SdkLocations& locations);
inline constexpr std::string_view no_sdk_message =
    "this build has no crash-reporting SDK beside it (no \"sentry-native\" folder next to the program); native "
    "crashes are not reported";

struct NativeSettings {
  std::string dsn;
  std::string release;
  std::string dist;
  std::string environment;
};
NativeSettings builtin_native_settings();

class NativeCrashHandle {
 public:
  using CloseFunction = int (*)();
  NativeCrashHandle(CloseFunction close, std::unique_ptr<platform::LoadedLibrary> library);
  NativeCrashHandle(NativeCrashHandle&& other) noexcept;
  NativeCrashHandle& operator=(NativeCrashHandle&&) = delete;
  ~NativeCrashHandle();

 private:
  CloseFunction close_;
  std::unique_ptr<platform::LoadedLibrary> library_;
};

// velmora's own native crash reporting once it has started, registered for
// the rest of the process: the input helper's start hands its settings on
// only while it runs.
class NativeCrashReporting {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::crash_reporting::NativeCrashReporting";
  explicit NativeCrashReporting(NativeCrashHandle handle) : handle_(std::move(handle)) {}
  const NativeCrashHandle& handle() const { return handle_; }

 private:
  NativeCrashHandle handle_;
};

Result<NativeCrashHandle> init_sentry_native(const SdkLocations& locations, std::string_view user_id,
                                             platform::LibraryLoader& loader,
                                             const NativeSettings& settings = builtin_native_settings());

// The environment of the helper's process command, changed in place.
class CommandEnvironment {
 public:
  virtual ~CommandEnvironment() = default;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void remove(const std::string& name) = 0;
};

// `registered` is the handle of velmora's own crash reporting, or none when
// it did not start: then the helper runs without crash reporting.
Result<void> hotkey_helper_crash_env(const SdkLocations& locations, const NativeCrashHandle* registered,
                                     CommandEnvironment& command,
                                     const NativeSettings& settings = builtin_native_settings());

// MD5 of the trimmed text's UTF-8 bytes as 32 upper-case hexadecimal digits.
std::string md5_hex_upper(std::string_view text);
// MD5 of the bytes as they are (nothing trimmed), in lower-case hexadecimal.
std::string md5_hex_lower(std::string_view bytes);

// The command get_sentry_user_id. `ensure_device_id` ensures the device id
// under the store lock and returns it, or the store's message.
Result<std::string> get_sentry_user_id(const std::function<Result<std::string>()>& ensure_device_id);

}  // namespace velmora::crash_reporting
