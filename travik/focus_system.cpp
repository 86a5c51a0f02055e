// The focus monitor's and classifier's Win32 side: the window's executable
// name and WinHttpCrackUrl.

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "travik/focus_system.h"
#include "travik/paste_command.h"

namespace travik {
namespace {

std::u16string window_app_name(std::uint64_t window) {
  // Stays 0 when the window no longer exists; OpenProcess then fails and the name comes back
  // empty.
  DWORD process_id = 0;
  GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &process_id);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
  // hence the resize below.
  DWORD length = static_cast<DWORD>(path.size());
  const BOOL queried = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!queried) return {};
  path.resize(length);
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return std::u16string(name.begin(), name.end());
}

}  // namespace

std::optional<CrackedUrl> crack_url_with_winhttp(std::u16string_view url) {
  // Must outlive the copies into cracked: the host and path pointers filled in below point into
  // this string.
  const std::wstring text(url.begin(), url.end());
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Lengths of -1: point into our own text instead of copying.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) return std::nullopt;
  CrackedUrl cracked;
  cracked.http_or_https = parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS;
  // The host is not terminated where it ends inside text, so only its length bounds the copy; a
  // null pointer leaves the field empty.
  if (parts.lpszHostName) cracked.host.assign(parts.lpszHostName, parts.lpszHostName + parts.dwHostNameLength);
  if (parts.lpszUrlPath) cracked.path.assign(parts.lpszUrlPath, parts.lpszUrlPath + parts.dwUrlPathLength);
  return cracked;
}

ClassifierSystem system_classifier() {
  return ClassifierSystem{default_classifier_table(), window_app_name, crack_url_with_winhttp};
}

FocusMonitorSystem system_focus_monitor() {
  FocusMonitorSystem system;
  system.open_automation = open_com_automation;
  system.foreground_window = [] { return reinterpret_cast<std::uint64_t>(GetForegroundWindow()); };
  // Milliseconds since the system started, so a change of the wall clock does not disturb
  // differences between two readings.
  system.now_ms = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  system.classifier = system_classifier();
  return system;
}

}  // namespace travik
