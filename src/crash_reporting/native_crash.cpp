/*
 * Loads a crash-reporting SDK from disk at run time, starts it through function pointers looked up
 * by name, and returns a handle that closes it and then unloads it. Startup checks files, folders
 * and settings before the library is loaded, so most failures leave nothing to undo. The input
 * helper gets the same files and settings as environment variables instead, but with a crash
 * database folder of its own. The anonymous user id is a digest of the device id, so the id itself
 * is not what gets returned. Failures travel as error results, with no step here ending the
 * program.
 */
#include "crash_reporting/native_crash.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "crash_reporting/reporting_settings.h"
#include "common/text.h"

namespace velmora::crash_reporting {
namespace {

Error native_error(std::string message) { return make_error(ErrorCode::unavailable, std::move(message)); }

// The SDK's C interface as this program calls it. sentry_value_t is a 64-bit
// union, passed in one integer register like this struct. The wide-path
// functions take NUL-terminated UTF-16.
struct SentryValue {
  std::uint64_t bits;
};
using OptionsNew = void* (*)();
using SetText = void (*)(void*, const char*);
using SetWidePath = void (*)(void*, const char16_t*);
using SetFlag = void (*)(void*, int);
using SetTimeout = void (*)(void*, std::uint64_t);
using Init = int (*)(void*);
using NewUser = SentryValue (*)(const char*, const char*, const char*, const char*);
using SetUser = void (*)(SentryValue);
using SetTag = void (*)(const char*, const char*);

// Looked up in this order, all before any is called.
constexpr std::array<const char*, 15> sdk_symbols = {
    "sentry_options_new",
    "sentry_options_set_dsn",
    "sentry_options_set_release",
    "sentry_options_set_dist",
    "sentry_options_set_environment",
    "sentry_options_set_database_pathw",
    "sentry_options_set_handler_pathw",
    "sentry_options_set_auto_session_tracking",
    "sentry_options_set_crashpad_wait_for_upload",
    "sentry_options_set_shutdown_timeout",
    "sentry_init",
    "sentry_value_new_user",
    "sentry_set_user",
    "sentry_set_tag",
    "sentry_close",
};

// The caller must name the pointer type that fits the symbol, since nothing checks the cast
// against the library's real signature.
template <typename Function>
Function as(void* address) {
  return reinterpret_cast<Function>(address);
}

// The resource folder comes before the executable's, so it wins when both hold the SDK. When both
// are the same folder, it is listed once, which also keeps the count in the error message of
// locate_sentry_native right. The list is empty when neither could be resolved.
std::vector<std::filesystem::path> candidate_folders(const SdkLocations& locations) {
  std::vector<std::filesystem::path> candidates;
  for (const auto& dir : {locations.resource_dir, locations.executable_dir}) {
    if (!dir) continue;
    const std::filesystem::path folder = *dir / sdk_folder_name;
    if (candidates.empty() || candidates.back() != folder) candidates.push_back(folder);
  }
  return candidates;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);  // a link counts as what it points to
}

// The SDK reads these texts up to the first NUL, so one inside would silently shorten the setting:
// "ab", NUL, "cd" would arrive as "ab". Such a value is refused, and the label tells which setting
// it was.
Result<std::string> utf8_setting(std::string_view value, std::string_view label) {
  if (value.find('\0') != std::string_view::npos) return native_error(std::string(label) + " contains a NUL byte");
  return std::string(value);
}

Result<std::u16string> utf16_path(const std::filesystem::path& path, std::string_view label) {
  std::u16string wide;
  const std::string utf8 = text::decode_utf8_lossy(path.string());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence, and the mask on the next line keeps its
    // payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. Each following byte adds
    // six bits.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t scalar = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    // Values beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper ten
    // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (scalar >= 0x10000) {
      wide += static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(scalar);
    }
  }
  if (wide.find(u'\0') != std::u16string::npos) return native_error(std::string(label) + " contains a NUL character");
  return wide;
}

}  // namespace

// The DSN is worked out on each call, so an override in the process environment at that moment
// counts; the other three values are fixed in the build.
NativeSettings builtin_native_settings() {
  return NativeSettings{effective_report_dsn(), std::string(report_release), std::string(report_dist),
                        std::string(report_environment)};
}

Result<SdkFiles> locate_sentry_native(const SdkLocations& locations) {
  const auto candidates = candidate_folders(locations);
  for (const std::filesystem::path& folder : candidates) {
    SdkFiles files{folder / sdk_library_name, folder / crashpad_handler_name};
    // All three files must be in the same folder; a set split over two candidates does not count.
    // The third is only checked for, as its path is not part of the result.
    if (is_file(files.library) && is_file(files.handler) && is_file(folder / crashpad_wer_name)) return files;
  }
  return native_error("missing required Sentry Native files (sentry.dll, crashpad_handler.exe, and crashpad_wer.dll) in " +
                      std::to_string(candidates.size()) + " candidate locations");
}

bool sdk_folder_present(const SdkLocations& locations) {
  for (const std::filesystem::path& folder : candidate_folders(locations)) {
    std::error_code ignored;
    if (std::filesystem::is_directory(folder, ignored)) return true;
  }
  return false;
}

NativeCrashHandle::NativeCrashHandle(CloseFunction close, std::unique_ptr<platform::LoadedLibrary> library)
    : close_(close), library_(std::move(library)) {}

NativeCrashHandle::NativeCrashHandle(NativeCrashHandle&& other) noexcept
    : close_(other.close_), library_(std::move(other.library_)) {
  // Leaves the moved-from handle with nothing to close, so the SDK is closed once, by the last
  // owner.
  other.close_ = nullptr;
}

NativeCrashHandle::~NativeCrashHandle() {
  // The close function lives inside the library, so it must run before the library is released.
  if (close_ != nullptr && library_) close_();
  library_.reset();
}

Result<NativeCrashHandle> init_sentry_native(const SdkLocations& locations, std::string_view user_id,
                                             platform::LibraryLoader& loader, const NativeSettings& settings) {
  auto files = locate_sentry_native(locations);
  if (!files.has_value()) return files.error();

  if (!locations.cache_dir.has_value()) {
    return native_error("could not resolve the app cache directory: " + locations.cache_dir.error().message);
  }
  const std::filesystem::path database = locations.cache_dir.value() / crash_database_name;
  std::error_code failure;
  // A folder that already exists is no error, so later starts reuse the same database.
  std::filesystem::create_directories(database, failure);
  if (failure) return native_error("could not create the Crashpad database directory: " + failure.message());

  auto dsn = utf8_setting(settings.dsn, "Sentry DSN");
  if (!dsn.has_value()) return dsn.error();
  auto release = utf8_setting(settings.release, "Sentry release");
  if (!release.has_value()) return release.error();
  auto dist = utf8_setting(settings.dist, "Sentry dist");
  if (!dist.has_value()) return dist.error();
  auto environment = utf8_setting(settings.environment, "Sentry environment");
  if (!environment.has_value()) return environment.error();
  auto user = utf8_setting(user_id, "anonymous Sentry user ID");
  if (!user.has_value()) return user.error();
  auto database_w = utf16_path(database, "Crashpad database path");
  if (!database_w.has_value()) return database_w.error();
  auto handler_w = utf16_path(files.value().handler, "Crashpad handler path");
  if (!handler_w.has_value()) return handler_w.error();
  const std::array<std::pair<std::string, std::string>, 3> tags = {{
      {"runtime", std::string(native_runtime_tag)},
      {"surface", std::string(core_surface_tag)},
      {"capture", "crashpad"},
  }};

  // From here on, an early return destroys this result and with it the loaded library, so no
  // failure path needs its own unloading.
  auto library = loader.load(files.value().library);
  if (!library.has_value()) return native_error("could not load sentry.dll: " + library.error().message);

  // Slot i holds the address of sdk_symbols[i], and the calls below use fixed indexes. Adding or
  // moving a name in that list means renumbering them.
  std::array<void*, sdk_symbols.size()> address{};
  for (std::size_t i = 0; i < sdk_symbols.size(); ++i) {
    auto found = library.value()->symbol(sdk_symbols[i]);
    if (!found.has_value()) {
      return native_error(std::string("missing Sentry Native symbol ") + sdk_symbols[i] + ": " + found.error().message);
    }
    address[i] = found.value();
  }

  void* options = as<OptionsNew>(address[0])();
  if (options == nullptr) return native_error("Sentry Native could not allocate client options");
  as<SetText>(address[1])(options, dsn.value().c_str());
  as<SetText>(address[2])(options, release.value().c_str());
  as<SetText>(address[3])(options, dist.value().c_str());
  as<SetText>(address[4])(options, environment.value().c_str());
  as<SetWidePath>(address[5])(options, database_w.value().c_str());
  as<SetWidePath>(address[6])(options, handler_w.value().c_str());
  // Session tracking is switched on, waiting for an upload is switched off.
  as<SetFlag>(address[7])(options, 1);
  as<SetFlag>(address[8])(options, 0);
  as<SetTimeout>(address[9])(options, 2000);
  // The SDK owns the options from here, whatever it answers.
  const int status = as<Init>(address[10])(options);
  if (status != 0) return native_error("Sentry Native initialization failed with status " + std::to_string(status));

  // Only the id is filled in; the other user fields are passed as null. User and tags are set
  // after initialization has succeeded.
  as<SetUser>(address[12])(as<NewUser>(address[11])(user.value().c_str(), nullptr, nullptr, nullptr));
  for (const auto& [key, value] : tags) as<SetTag>(address[13])(key.c_str(), value.c_str());
  // The library moves into the handle, which must stay alive as long as crashes are to be caught.
  return NativeCrashHandle(as<NativeCrashHandle::CloseFunction>(address[14]), std::move(library.value()));
}

Result<void> hotkey_helper_crash_env(const SdkLocations& locations, const NativeCrashHandle* registered,
                                     CommandEnvironment& command, const NativeSettings& settings) {
  // Never inherited from velmora's own environment.
  command.remove("VELMORA_HOTKEY_CRASHPAD_LIBRARY");
  // Without a running reporter this is a success, and the helper starts with the library variable
  // removed.
  if (registered == nullptr) return {};

  auto files = locate_sentry_native(locations);
  if (!files.has_value()) return files.error();
  if (!locations.cache_dir.has_value()) return native_error(locations.cache_dir.error().message);
  const std::filesystem::path database = locations.cache_dir.value() / helper_crash_database_name;
  std::error_code failure;
  std::filesystem::create_directories(database, failure);
  if (failure) return native_error(failure.message());

  // Variables are set only after every check has passed, so a failure never leaves the command
  // with half a configuration.
  command.set("VELMORA_HOTKEY_CRASHPAD_LIBRARY", files.value().library.string());
  command.set("VELMORA_HOTKEY_CRASHPAD_HANDLER", files.value().handler.string());
  command.set("VELMORA_HOTKEY_CRASHPAD_DATABASE", database.string());
  command.set("VELMORA_HOTKEY_CRASHPAD_DSN", settings.dsn);
  command.set("VELMORA_HOTKEY_CRASHPAD_RELEASE", settings.release);
  command.set("VELMORA_HOTKEY_CRASHPAD_DIST", settings.dist);
  command.set("VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT", settings.environment);
  return {};
}

namespace {

// Each byte gives two digits, high half first: 0x3A becomes "3A" with the upper-case table. The 16
// bytes of an MD5 make 32 digits, and `digits` must hold 16 characters.
std::string md5_hex(std::string_view bytes, const char* digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string md5_hex_upper(std::string_view text) { return md5_hex(text::trim_white_space(text), "0123456789ABCDEF"); }

std::string md5_hex_lower(std::string_view bytes) { return md5_hex(bytes, "0123456789abcdef"); }

// An error from the callback is passed on unchanged. White space around the device id does not
// alter the result, because it is trimmed before hashing.
Result<std::string> get_sentry_user_id(const std::function<Result<std::string>()>& ensure_device_id) {
  auto device_id = ensure_device_id();
  if (!device_id.has_value()) return device_id.error();
  return md5_hex_upper(device_id.value());
}

}  // namespace velmora::crash_reporting
