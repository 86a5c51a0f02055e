/*
 * Runs a program over three anonymous pipes and collects what it prints. start() quotes the
 * arguments, merges the environment, launches the process and hands each output pipe to its own
 * reader thread. Those threads fill the buffers under mutex_, and the accessors and line waits
 * take the same lock. The line waits poll through pump_for() instead of blocking, because the
 * calling thread must go on dispatching its window messages. wait_exit() joins the readers, so
 * output read after it succeeds is complete.
 */
#include "tests/travik/support/child_process.h"

#include <chrono>
#include <map>

namespace travik::testing {
namespace {

// Quotes one argument so that the usual C runtime parsing gives it back unchanged; an empty one
// becomes a pair of quotes instead of vanishing. Backslashes are counted first because their
// meaning depends on whether a quote follows them.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1: with one in front, three are written and then
    // the quote, which reads back as one backslash and a literal quote.
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; a single one would escape that
  // quote.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

// The current environment with the changes applied, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (equals == std::wstring::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (value.empty()) variables.erase(name);
    else variables[name] = value;
  }
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

// The body runs at least once, so even 0 ms dispatches what is queued. The 1 ms wait keeps the
// loop from spinning and ends early when input arrives.
void pump_for(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  } while (GetTickCount64() < end);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::wstring& program, const ChildOptions& options) {
  // Inheritable, because the child gets its ends by inheritance. The parent's ends are taken out
  // again below: a child holding a copy of in_write would never see its input end after
  // close_input().
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    return nullptr;
  }
  // Our ends stay with us.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command_line = quote_argument(program);
  for (const std::wstring& argument : options.arguments) command_line += L" " + quote_argument(argument);
  std::wstring environment = environment_block(options.environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                                      &startup, &child->process_);
  // The child has its own copies now. While this process kept out_write or err_write open, the
  // readers would never see the end of their pipes.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return nullptr;
  }
  child->input_ = in_write;
  // The threads keep a plain pointer: the object stays at its heap address, and the destructor
  // joins them before the members go.
  ChildProcess* self = child.get();
  child->stdout_reader_ = std::thread([self, out_read] { self->read_output(out_read, true); });
  child->stderr_reader_ = std::thread([self, err_read] { self->read_output(err_read, false); });
  return child;
}

// Closing the input first lets a child that reads to the end leave by itself within 2 seconds;
// otherwise it is terminated. The readers are joined after that, since they run until their pipes
// end.
ChildProcess::~ChildProcess() {
  close_input();
  if (process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, 2000) != WAIT_OBJECT_0) {
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, 2000);
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (process_.hThread != nullptr) CloseHandle(process_.hThread);
  if (process_.hProcess != nullptr) CloseHandle(process_.hProcess);
}

// A chunk may hold several lines or part of one, so the tail waits in pending_: "ab\r\ncd" yields
// "ab", and a later "\n" yields "cd". Text without a final newline stays out of lines_ but is in
// raw_.
void ChildProcess::read_output(HANDLE pipe, bool is_stdout) {
  char buffer[4096];
  DWORD read_bytes = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read_bytes, nullptr) && read_bytes > 0) {
    // Taken before the lock, so waiting for the mutex does not delay the tick; lines completed by
    // one chunk share it.
    LARGE_INTEGER arrived;
    QueryPerformanceCounter(&arrived);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string_view chunk(buffer, read_bytes);
    if (!is_stdout) {
      errors_.append(chunk);
      continue;
    }
    raw_.append(chunk);
    pending_.append(chunk);
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      line_ticks_.push_back(arrived.QuadPart);
      pending_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  CloseHandle(pipe);
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_stdout) stdout_closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::write(std::string_view bytes) {
  if (input_ == nullptr) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void ChildProcess::close_input() {
  if (input_ == nullptr) return;
  CloseHandle(input_);
  input_ = nullptr;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LONGLONG> ChildProcess::line_ticks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_ticks_;
}

std::string ChildProcess::raw_output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

std::string ChildProcess::error_output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// The lines are searched before stdout_closed_ is looked at, under one lock, so a match that
// arrived just before the end is still found.
std::optional<std::size_t> ChildProcess::wait_for_line(std::string_view line, DWORD timeout_ms, std::size_t from) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i] == line) return i;
      }
      if (stdout_closed_) return std::nullopt;
    }
    if (GetTickCount64() >= end) return std::nullopt;
    pump_for(1);
  }
}

bool ChildProcess::wait_for_line_count(std::size_t count, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lines_.size() >= count) return true;
      if (stdout_closed_) return false;
    }
    if (GetTickCount64() >= end) return false;
    pump_for(1);
  }
}

std::optional<DWORD> ChildProcess::wait_exit(DWORD timeout_ms) {
  if (WaitForSingleObject(process_.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.hProcess, &code);
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return code;
}

std::wstring windows_path(std::string_view path) {
  std::wstring out;
  if (!path.empty() && path.front() == '/') out = L"Z:";
  // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}


}  // namespace travik::testing
