/*
 * Starts a program with its standard streams on three pipes and records what it prints while the
 * test goes on. Reader threads, one per output stream left open, fill lines_ and error_ under
 * lock_ and signal changed_, on which wait_line and wait_exit block. open_streams_ reaches zero
 * when the readers are done, so a waiter knows that nothing more can come. The destructor closes
 * the input first, then sees the process end, then joins the readers.
 */
#include "child_process.h"

#include <chrono>

namespace mirelle::testing {
namespace {

// Children must inherit only their own pipe ends: handles are made
// inheritable just for the CreateProcess call, one child at a time.
std::mutex g_spawn_lock;

// An empty argument must become a pair of quotes, or it would vanish from the command line. Inner
// quotes get a backslash: say "hi" becomes "say \"hi\"".
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  for (wchar_t c : argument) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::wstring windows_path(const std::string& unix_path) {
  std::wstring path = L"Z:";
  for (char c : unix_path) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

ChildProcess::ChildProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           bool output_closed) {
  std::wstring command_line = quoted(program);
  for (const std::wstring& argument : arguments) command_line += L" " + quoted(argument);

  SECURITY_ATTRIBUTES no_inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  CreatePipe(&in_read, &in_write, &no_inherit, 0);
  CreatePipe(&out_read, &out_write, &no_inherit, 0);
  CreatePipe(&err_read, &err_write, &no_inherit, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> guard(g_spawn_lock);
    for (HANDLE h : {in_read, out_write, err_write}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Taken once the lock is held, so waiting for another spawn does not count as the child's run
    // time.
    started_at_ms_ = steady_ms();
    // Detached: the streams are the pipes, and no console host is started
    // (under Wine one would inherit this test's output to ctest and, for a
    // killed child, outlive the test).
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                       &startup, &info)) {
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
      CloseHandle(info.hThread);
    }
    // Closed whether or not the start succeeded: while this process held a write end, ReadFile
    // would never report the end of the stream. Closing under the lock also keeps these
    // inheritable handles from the next child.
    for (HANDLE h : {in_read, out_write, err_write}) CloseHandle(h);
  }
  input_ = in_write;
  // Set before a reader thread exists, so neither this nor the decrement below needs lock_.
  open_streams_ = 2;
  if (output_closed) {
    CloseHandle(out_read);
    --open_streams_;
  } else {
    output_thread_ = std::thread([this, out_read] { read_output(out_read, false); });
  }
  error_thread_ = std::thread([this, err_read] { read_output(err_read, true); });
}

ChildProcess::~ChildProcess() {
  // Every role ends when its input closes; killing a window's process
  // instead leaves Wine's desktop cleaning up after it.
  close_input();
  if (process_) {
    if (WaitForSingleObject(process_, 5000) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
  }
  // The readers use lock_, lines_ and error_, so they must finish before the members are
  // destroyed.
  if (output_thread_.joinable()) output_thread_.join();
  if (error_thread_.joinable()) error_thread_.join();
}

void ChildProcess::read_output(HANDLE pipe, bool is_error) {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> guard(lock_);
    if (is_error) {
      error_.append(buffer, got);
    } else {
      pending.append(buffer, got);
      // One read may hold several lines or part of one: "ab\r\ncd" yields "ab" and leaves "cd"
      // pending for the next read.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back({line, steady_ms()});
        pending.erase(0, end + 1);
      }
    }
    changed_.notify_all();
  }
  CloseHandle(pipe);
  std::lock_guard<std::mutex> guard(lock_);
  // Last output without a newline still counts as a line.
  if (!is_error && !pending.empty()) lines_.push_back({pending, steady_ms()});
  --open_streams_;
  changed_.notify_all();
}

void ChildProcess::write(const std::string& bytes) {
  if (!input_) return;
  DWORD written = 0;
  WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The child sees the end of its input; a second call does nothing, and later writes are ignored.
void ChildProcess::close_input() {
  if (input_) CloseHandle(input_);
  input_ = nullptr;
}

std::optional<OutputLine> ChildProcess::wait_line(const std::function<bool(const std::string&)>& matches,
                                                  DWORD timeout_ms, std::size_t from) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      // The predicate runs with lock_ held, so it must not call lines() or error_text().
      if (matches(lines_[i].text)) return lines_[i];
    }
    if (open_streams_ == 0) return std::nullopt;
    if (changed_.wait_until(guard, until) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<DWORD> ChildProcess::wait_exit(DWORD timeout_ms) {
  if (!process_ || WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Let the readers take the last output.
  std::unique_lock<std::mutex> guard(lock_);
  // This wait comes on top of timeout_ms, and the exit code is returned even if a stream is still
  // open after it.
  changed_.wait_for(guard, std::chrono::seconds(5), [this] { return open_streams_ == 0; });
  return code;
}

std::vector<OutputLine> ChildProcess::lines() {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::string ChildProcess::error_text() {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

}  // namespace mirelle::testing
