/* A stand-in for the Sentry Native SDK's sentry.dll: it exports the functions
 * travik resolves and appends one line per call to the file named by
 * TRAVIK_FAKE_SENTRY_LOG, so a test can read what travik set up, in which
 * order, and whether it closed the SDK before unloading it.
 * TRAVIK_FAKE_SENTRY_INIT_RESULT sets sentry_init's answer (default 0).
 * Built twice: once complete, once without sentry_set_tag. */

#include <windows.h>

#include <stdio.h>
#include <string.h>

static void log_line(const char* text) {
  char path[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("TRAVIK_FAKE_SENTRY_LOG", path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, (DWORD)strlen(text), &written, NULL);
  WriteFile(file, "\n", 1, &written, NULL);
  CloseHandle(file);
}

static void log_text(const char* name, const char* value) {
  char line[2048];
  snprintf(line, sizeof line, "%s %s", name, value ? value : "(null)");
  log_line(line);
}

static void log_wide(const char* name, const wchar_t* value) {
  char utf8[1024] = "(null)";
  if (value) WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, NULL, NULL);
  log_text(name, utf8);
}

static int options_object;

__declspec(dllexport) void* sentry_options_new(void) {
  log_line("sentry_options_new");
  return &options_object;
}

__declspec(dllexport) void sentry_options_set_dsn(void* options, const char* value) {
  (void)options;
  log_text("sentry_options_set_dsn", value);
}

__declspec(dllexport) void sentry_options_set_release(void* options, const char* value) {
  (void)options;
  log_text("sentry_options_set_release", value);
}

__declspec(dllexport) void sentry_options_set_dist(void* options, const char* value) {
  (void)options;
  log_text("sentry_options_set_dist", value);
}

__declspec(dllexport) void sentry_options_set_environment(void* options, const char* value) {
  (void)options;
  log_text("sentry_options_set_environment", value);
}

__declspec(dllexport) void sentry_options_set_handler_pathw(void* options, const wchar_t* value) {
  (void)options;
  log_wide("sentry_options_set_handler_pathw", value);
}

__declspec(dllexport) void sentry_options_set_database_pathw(void* options, const wchar_t* value) {
  (void)options;
  log_wide("sentry_options_set_database_pathw", value);
}

__declspec(dllexport) void sentry_options_set_auto_session_tracking(void* options, int value) {
  char text[16];
  (void)options;
  snprintf(text, sizeof text, "%d", value);
  log_text("sentry_options_set_auto_session_tracking", text);
}

__declspec(dllexport) int sentry_init(void* options) {
  char text[16];
  DWORD length = GetEnvironmentVariableA("TRAVIK_FAKE_SENTRY_INIT_RESULT", text, sizeof text);
  int result = (length > 0 && length < sizeof text) ? atoi(text) : 0;
  (void)options;
  log_line("sentry_init");
  return result;
}

__declspec(dllexport) int sentry_close(void) {
  log_line("sentry_close");
  return 0;
}

#ifndef FAKE_SENTRY_WITHOUT_SET_TAG
__declspec(dllexport) void sentry_set_tag(const char* key, const char* value) {
  char line[512];
  snprintf(line, sizeof line, "sentry_set_tag %s=%s", key ? key : "", value ? value : "");
  log_line(line);
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_ATTACH) log_line("loaded");
  /* reserved is NULL for FreeLibrary, set when the process is ending. */
  if (reason == DLL_PROCESS_DETACH) log_line(reserved == NULL ? "freed" : "process-exit");
  return TRUE;
}
