#pragma once

// travik's own crash reporting: the Sentry Native SDK (or any library that
// exports the same functions), loaded from the path velmora gives in
// VELMORA_HOTKEY_CRASHPAD_LIBRARY and set up from the other
// VELMORA_HOTKEY_CRASHPAD_* variables. travik holds no endpoint or key of
// its own. Helper mode only; the worker and self-test roles never set it up.

#include <windows.h>

#include <string>

namespace travik {

struct CrashReportingSession {
  CrashReportingSession() = default;
  CrashReportingSession(const CrashReportingSession&) = delete;
  CrashReportingSession& operator=(const CrashReportingSession&) = delete;
  ~CrashReportingSession();

  // Stays set when loading succeeded but the set-up failed: freed at the end.
  HMODULE library = nullptr;
  // The library's sentry_close; set only once sentry_init succeeded.
  int (*close)() = nullptr;
};

// The variable's value; empty when unset, empty, or changed while read.
std::wstring read_environment_wide(const wchar_t* name);
std::string read_environment_text(const char* name);

// True when the SDK runs. False (the caller reports it) when a setting is
// missing or wrong (the library is then not loaded), the library does not
// load, lacks a function, or refuses to start.
bool init_crash_reporting(CrashReportingSession& session, const std::wstring& library_path);

// sentry_close when it started, then FreeLibrary when it was loaded.
void close_crash_reporting(CrashReportingSession& session);

}  // namespace travik
