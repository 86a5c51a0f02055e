// velmora's Win32 host: the few Windows objects velmora needs in the world
// its helpers live in (under Wine here), answered over standard streams.
// velmora itself is not a Win32 program, so it cannot make the named cancel
// event a clipboard worker opens, nor ask which window is in front.
//
// One command line in, one answer line out, in order:
//   event_create <TAB> name   -> ok | error <TAB> text   (manual reset, not signalled)
//   event_set <TAB> name      -> ok | error <TAB> text
//   event_close <TAB> name    -> ok
//   foreground                -> ok <TAB> hwnd <TAB> pid  (0 0: none)
//   image_path <TAB> pid      -> ok <TAB> path | error <TAB> text
// The host ends at the end of its input; its events close with it.

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) { return "system error " + std::to_string(code); }

// 260 units first, doubled after each failure up to 16,640: seven tries.
std::string image_path(DWORD pid, std::string& error) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    error = error_text(GetLastError());
    return {};
  }
  std::string path;
  DWORD units = 260;
  for (int attempt = 0; attempt < 7; ++attempt, units *= 2) {
    std::vector<wchar_t> buffer(units);
    DWORD size = units;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      path = to_utf8(std::wstring(buffer.data(), size));
      break;
    }
    error = error_text(GetLastError());
  }
  CloseHandle(process);
  return path;
}

}  // namespace

int main() {
  std::map<std::string, HANDLE> events;
  std::string line;
  auto answer = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto tab = line.find('\t');
    const std::string command = line.substr(0, tab);
    const std::string argument = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (command == "event_create") {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, to_wide(argument).c_str());
      if (event == nullptr) {
        answer("error\t" + error_text(GetLastError()));
        continue;
      }
      if (auto old = events.find(argument); old != events.end()) CloseHandle(old->second);
      events[argument] = event;
      answer("ok");
    } else if (command == "event_set") {
      auto found = events.find(argument);
      if (found == events.end()) answer("error\tno such event");
      else if (!SetEvent(found->second)) answer("error\t" + error_text(GetLastError()));
      else answer("ok");
    } else if (command == "event_close") {
      if (auto found = events.find(argument); found != events.end()) {
        CloseHandle(found->second);
        events.erase(found);
      }
      answer("ok");
    } else if (command == "foreground") {
      HWND window = GetForegroundWindow();
      DWORD pid = 0;
      if (window != nullptr) GetWindowThreadProcessId(window, &pid);
      answer("ok\t" + std::to_string(reinterpret_cast<std::uintptr_t>(window)) + "\t" + std::to_string(pid));
    } else if (command == "image_path") {
      std::string error = "invalid process id";
      const DWORD pid = static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10));
      const std::string path = pid == 0 ? std::string() : image_path(pid, error);
      answer(path.empty() ? "error\t" + error : "ok\t" + path);
    } else {
      answer("error\tunknown command");
    }
  }
  for (auto& [name, event] : events) CloseHandle(event);
  return 0;
}
