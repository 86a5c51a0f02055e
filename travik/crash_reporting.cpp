#include "travik/crash_reporting.h"

#include <vector>

namespace travik {
namespace {

// The part of the SDK's C API travik relies on.
using OptionsNew = void* (*)();
using SetText = void (*)(void*, const char*);
using SetWideText = void (*)(void*, const wchar_t*);
using SetInt = void (*)(void*, int);
using Init = int (*)(void*);
using Close = int (*)();
using SetTag = void (*)(const char*, const char*);

// The library's own folder and the system folder, nothing on PATH or in the
// working directory, for the library's dependencies.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
static_assert(kLoadFlags == 0x900);

template <typename Function>
bool resolve(HMODULE library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return out != nullptr;
}

}  // namespace

CrashReportingSession::~CrashReportingSession() { close_crash_reporting(*this); }

std::wstring read_environment_wide(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size);
  const DWORD length = GetEnvironmentVariableW(name, buffer.data(), size);
  if (length == 0 || length >= size) return {};  // vanished or grew in between
  return std::wstring(buffer.data(), length);
}

std::string read_environment_text(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::vector<char> buffer(size);
  const DWORD length = GetEnvironmentVariableA(name, buffer.data(), size);
  if (length == 0 || length >= size) return {};
  return std::string(buffer.data(), length);
}

bool init_crash_reporting(CrashReportingSession& session, const std::wstring& library_path) {
  const std::wstring handler = read_environment_wide(L"VELMORA_HOTKEY_CRASHPAD_HANDLER");
  const std::wstring database = read_environment_wide(L"VELMORA_HOTKEY_CRASHPAD_DATABASE");
  const std::string dsn = read_environment_text("VELMORA_HOTKEY_CRASHPAD_DSN");
  const std::string release = read_environment_text("VELMORA_HOTKEY_CRASHPAD_RELEASE");
  const std::string dist = read_environment_text("VELMORA_HOTKEY_CRASHPAD_DIST");
  const std::string environment = read_environment_text("VELMORA_HOTKEY_CRASHPAD_ENVIRONMENT");
  if (handler.empty() || database.empty() || dsn.empty() || release.empty() || dist.empty()) return false;
  if (environment != "test" && environment != "production") return false;

  session.library = LoadLibraryExW(library_path.c_str(), nullptr, kLoadFlags);
  if (session.library == nullptr) return false;

  OptionsNew options_new = nullptr;
  SetText set_dsn = nullptr;
  SetText set_release = nullptr;
  SetText set_dist = nullptr;
  SetText set_environment = nullptr;
  SetWideText set_handler_path = nullptr;
  SetWideText set_database_path = nullptr;
  SetInt set_auto_session_tracking = nullptr;
  Init init = nullptr;
  Close close = nullptr;
  SetTag set_tag = nullptr;
  HMODULE library = session.library;
  const bool resolved = resolve(library, "sentry_options_new", options_new) &&
                        resolve(library, "sentry_options_set_dsn", set_dsn) &&
                        resolve(library, "sentry_options_set_release", set_release) &&
                        resolve(library, "sentry_options_set_dist", set_dist) &&
                        resolve(library, "sentry_options_set_environment", set_environment) &&
                        resolve(library, "sentry_options_set_handler_pathw", set_handler_path) &&
                        resolve(library, "sentry_options_set_database_pathw", set_database_path) &&
                        resolve(library, "sentry_options_set_auto_session_tracking", set_auto_session_tracking) &&
                        resolve(library, "sentry_init", init) && resolve(library, "sentry_close", close) &&
                        resolve(library, "sentry_set_tag", set_tag);
  if (!resolved) return false;

  void* options = options_new();
  if (options == nullptr) return false;
  set_dsn(options, dsn.c_str());
  set_release(options, release.c_str());
  set_dist(options, dist.c_str());
  set_environment(options, environment.c_str());
  set_handler_path(options, handler.c_str());
  set_database_path(options, database.c_str());
  set_auto_session_tracking(options, 0);
  // The options belong to the SDK from here on, whatever it answers.
  if (init(options) != 0) return false;

  session.close = close;
  set_tag("surface", "travik");
  set_tag("capture", "crashpad");
  return true;
}

void close_crash_reporting(CrashReportingSession& session) {
  if (session.close != nullptr) {
    session.close();
    session.close = nullptr;
  }
  if (session.library != nullptr) {
    FreeLibrary(session.library);
    session.library = nullptr;
  }
}

}  // namespace travik
