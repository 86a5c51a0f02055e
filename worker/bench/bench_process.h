/*
 * Starts a program with its standard input and output on two pipes and hands the caller the other
 * ends. spawn fills a Child, read_lines drains its output and stamps the lines with now_ms, and
 * median reduces the samples gathered. The caller closes the handles of a Child; a program that
 * reads its input to the end waits until input is closed.
 */
#pragma once

// What the worker's benchmarks share: a child process with its standard
// streams on pipes, its output read line by line with arrival times, and
// medians.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace worker_bench {

inline double now_ms() {
  using namespace std::chrono;
  return duration_cast<duration<double, std::milli>>(steady_clock::now().time_since_epoch()).count();
}

struct Child {
  HANDLE process = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
};

inline Child spawn(std::wstring command_line) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  CreatePipe(&in_read, &in_write, &inherit, 0);
  CreatePipe(&out_read, &out_write, &inherit, 0);
  // The caller's ends must not be inherited: a child holding the write end of its own input would
  // never see that input end.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  Child child;
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                     &startup, &info)) {
    child.process = info.hProcess;
    CloseHandle(info.hThread);
  }
  // The child has its own copies by now. While the caller still held out_write, ReadFile could
  // never report the end of the output.
  CloseHandle(in_read);
  CloseHandle(out_write);
  child.input = in_write;
  child.output = out_read;
  return child;
}

// Reads lines until the end, calling back with each line and its arrival time.
template <typename OnLine>
inline void read_lines(HANDLE pipe, OnLine on_line) {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    // One time for the whole chunk, so two lines fetched by the same ReadFile share it.
    const double at = now_ms();
    pending.append(buffer, got);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      if (!on_line(pending.substr(0, end), at)) return;
      pending.erase(0, end + 1);
    }
  }
}

inline double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // With 15 samples this is index 7, the middle one; with 4 it is index 2, the upper of the middle
  // pair.
  return values[values.size() / 2];
}

inline std::wstring windows_path(const char* unix_path) {
  std::wstring path = L"Z:";
  for (const char* p = unix_path; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
  return path;
}

}  // namespace worker_bench
