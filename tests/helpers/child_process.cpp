/*
 * Starts a program with its standard streams on three pipes and lets a test talk to it and wait on
 * its output. The constructor spawns the process, then one reader thread per open output pipe
 * fills the shared buffers under mutex_ and signals changed_. The line waits go through
 * wait_until, which tests a condition against those buffers, so they also end when standard output
 * closes. The destructor closes the input first, gives the child its grace time, kills it if
 * needed, and joins the readers before it closes the process handles.
 */
#include "tests/helpers/child_process.h"

#include <chrono>
#include <map>

namespace velmora::wine_testing {
namespace {

// Children started with at_spawn_only inherit only their own pipe ends:
// one CreateProcess at a time while their ends are inheritable.
std::mutex g_spawn_lock;

// Quotes one argument so that the usual Windows command line parsing gives it back unchanged. Text
// without blanks or quotes passes as it is, backslashes included; an empty argument must become ""
// or it would vanish.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote. Before other
    // characters they are written as counted.
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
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
    // Searching from index 1 makes "=C:=C:\x" split at index 3, into the name "=C:" and the value
    // "C:\x".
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
  // Each entry ends with its own null; this extra one ends the block.
  block += L'\0';
  return block;
}

}  // namespace

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The body runs before the deadline is checked, so even 0 ms empties the queue once. The wait
// inside returns after about 1 ms or as soon as a message arrives, which keeps the loop from
// spinning.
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

std::wstring windows_path(std::string_view path) {
  std::wstring out;
  if (!path.empty() && path.front() == '/') out = L"Z:";
  // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, where a signed
  // char would give 0xFFE9.
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

ChildOptions detached_child(std::vector<std::wstring> arguments, bool output_closed) {
  ChildOptions options;
  options.arguments = std::move(arguments);
  options.own_environment = false;
  // CreateProcessW then gets a null application name and takes the program from the first part of
  // the command line.
  options.application_name = false;
  options.console = ChildConsole::detached;
  options.inheritance = ChildInheritance::at_spawn_only;
  options.pump_messages = false;
  options.output_closed = output_closed;
  options.unterminated_last_line = true;
  // Every role ends when its input closes; killing a window's process
  // instead leaves Wine's desktop cleaning up after it.
  options.exit_grace_ms = 5000;
  options.kill_code = 99;
  return options;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::wstring& program, const ChildOptions& options) {
  auto child = std::make_unique<ChildProcess>(program, options);
  // A child that failed to start is destroyed here; the destructor copes with it because its
  // handles are null and no reader was started.
  if (!child->started()) return nullptr;
  return child;
}

// Each failure path leaves process_ empty, which is what started() tests.
ChildProcess::ChildProcess(const std::wstring& program, const ChildOptions& options) : options_(options) {
  const bool at_spawn_only = options.inheritance == ChildInheritance::at_spawn_only;
  SECURITY_ATTRIBUTES pipes{sizeof(SECURITY_ATTRIBUTES), nullptr, at_spawn_only ? FALSE : TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  // The calls stop at the first failure, so pipes not yet made keep their null handles and the
  // cleanup skips them.
  if (!CreatePipe(&in_read, &in_write, &pipes, 0) || !CreatePipe(&out_read, &out_write, &pipes, 0) ||
      !CreatePipe(&err_read, &err_write, &pipes, 0)) {
    for (HANDLE h : {in_read, in_write, out_read, out_write, err_read, err_write}) {
      if (h != nullptr) CloseHandle(h);
    }
    return;
  }
  if (!at_spawn_only) {
    // Our ends stay with us.
    for (HANDLE h : {in_write, out_read, err_read}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  std::wstring command_line = quote_argument(program);
  for (const std::wstring& argument : options.arguments) command_line += L" " + quote_argument(argument);
  std::wstring environment;
  if (options.own_environment) environment = environment_block(options.environment);
  DWORD flags = options.console == ChildConsole::detached ? DETACHED_PROCESS : CREATE_NO_WINDOW;
  // The block holds wide characters; without this flag CreateProcessW would read it as ANSI text.
  if (options.own_environment) flags |= CREATE_UNICODE_ENVIRONMENT;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  BOOL created = FALSE;
  {
    // Held only for at_spawn_only, from marking the ends inheritable until our copies are closed,
    // so that another such spawn cannot pass them to its own child.
    std::unique_lock<std::mutex> spawn(g_spawn_lock, std::defer_lock);
    if (at_spawn_only) {
      spawn.lock();
      for (HANDLE h : {in_read, out_write, err_write}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // Taken after the lock, so time spent waiting for another spawn is not counted.
    started_at_ms_ = steady_ms();
    // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
    // must be on for the standard handles to reach the child.
    created = CreateProcessW(options.application_name ? program.c_str() : nullptr, command_line.data(), nullptr,
                             nullptr, TRUE, flags, options.own_environment ? environment.data() : nullptr, nullptr,
                             &startup, &process_);
    // Closed whether or not the process was created. If we kept the write ends, the readers would
    // never see the end of the output.
    for (HANDLE h : {in_read, out_write, err_write}) CloseHandle(h);
  }
  if (!created) {
    process_ = {};
    for (HANDLE h : {in_write, out_read, err_read}) CloseHandle(h);
    return;
  }
  input_ = in_write;
  // Set before the threads start, because each reader counts itself down when it finishes.
  open_streams_ = 2;
  if (options.output_closed) {
    CloseHandle(out_read);
    // No reader will ever set this, so it is set here; waits for a line then return at once
    // instead of running to their timeout.
    stdout_closed_ = true;
    --open_streams_;
  } else {
    stdout_reader_ = std::thread([this, out_read] { read_output(out_read, true); });
  }
  stderr_reader_ = std::thread([this, err_read] { read_output(err_read, false); });
}

ChildProcess::~ChildProcess() {
  // The end of its input is the child's signal to finish, so this comes before the grace period
  // begins.
  close_input();
  if (process_.hProcess != nullptr &&
      WaitForSingleObject(process_.hProcess, options_.exit_grace_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process_.hProcess, options_.kill_code);
    WaitForSingleObject(process_.hProcess, options_.exit_grace_ms);
  }
  // The readers use this object's buffers and lock, so they must have returned before the members
  // are destroyed.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (process_.hThread != nullptr) CloseHandle(process_.hThread);
  if (process_.hProcess != nullptr) CloseHandle(process_.hProcess);
}

// Runs on a reader thread and owns the pipe handle. It ends when ReadFile fails, as it does once
// the last write end is closed.
void ChildProcess::read_output(HANDLE pipe, bool is_stdout) {
  char buffer[4096];
  DWORD read_bytes = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read_bytes, nullptr) && read_bytes > 0) {
    LARGE_INTEGER arrived;
    QueryPerformanceCounter(&arrived);
    // Both clocks are read before the lock is taken, so a busy lock does not delay the times.
    // Lines completed by the same chunk share them.
    const std::int64_t arrived_ms = steady_ms();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string_view chunk(buffer, read_bytes);
    if (!is_stdout) {
      errors_.append(chunk);
    } else {
      raw_.append(chunk);
      pending_.append(chunk);
      // A chunk can end in mid-line: "a\r\nb" yields the line "a" and leaves "b" pending until its
      // newline comes.
      for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back({std::move(line), arrived_ms, arrived.QuadPart});
        pending_.erase(0, end + 1);
      }
    }
    changed_.notify_all();
  }
  CloseHandle(pipe);
  LARGE_INTEGER ended;
  QueryPerformanceCounter(&ended);
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_stdout) {
    // Added under the same lock that sets stdout_closed_, so a waiter never sees the output closed
    // without this line.
    if (options_.unterminated_last_line && !pending_.empty()) lines_.push_back({pending_, steady_ms(), ended.QuadPart});
    stdout_closed_ = true;
  }
  --open_streams_;
  changed_.notify_all();
}

bool ChildProcess::write(std::string_view bytes) {
  if (input_ == nullptr) return false;
  // WriteFile may take fewer bytes than offered, so the rest is offered again.
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// May be called repeatedly; the null handle makes later calls, the destructor's included, do
// nothing, and makes write return false.
void ChildProcess::close_input() {
  if (input_ == nullptr) return;
  CloseHandle(input_);
  input_ = nullptr;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(lines_.size());
  for (const OutputLine& line : lines_) texts.push_back(line.text);
  return texts;
}

std::vector<OutputLine> ChildProcess::timed_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LONGLONG> ChildProcess::line_ticks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LONGLONG> ticks;
  ticks.reserve(lines_.size());
  for (const OutputLine& line : lines_) ticks.push_back(line.tick);
  return ticks;
}

std::string ChildProcess::raw_output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

std::string ChildProcess::error_output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// done() runs with mutex_ held, so it must read the members directly; calling lines() or another
// locking method from it would deadlock.
bool ChildProcess::wait_until(const std::function<bool()>& done, DWORD timeout_ms) {
  if (options_.pump_messages) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the deadline, so a timeout of 0 still checks once. The lock is released
        // before pumping, so the readers can add output meanwhile.
        if (done()) return true;
      }
      if (GetTickCount64() >= end) return false;
      pump_for(1);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

std::optional<OutputLine> ChildProcess::wait_line(const std::function<bool(const std::string&)>& matches,
                                                  DWORD timeout_ms, std::size_t from) {
  // The result travels through this variable, since wait_until also returns true when the output
  // merely closed. The predicate is called under the lock and must not call back into this object.
  std::optional<OutputLine> found;
  wait_until(
      [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
          if (matches(lines_[i].text)) {
            found = lines_[i];
            return true;
          }
        }
        return stdout_closed_;
      },
      timeout_ms);
  return found;
}

// Pass the returned index plus one as `from` to find the next match: with lines a, b, a, searching
// for a gives 0, then 2 from index 1.
std::optional<std::size_t> ChildProcess::wait_for_line(std::string_view line, DWORD timeout_ms, std::size_t from) {
  std::optional<std::size_t> found;
  wait_until(
      [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
          if (lines_[i].text == line) {
            found = i;
            return true;
          }
        }
        return stdout_closed_;
      },
      timeout_ms);
  return found;
}

bool ChildProcess::wait_for_line_count(std::size_t count, DWORD timeout_ms) {
  bool reached = false;
  wait_until(
      [&] {
        reached = lines_.size() >= count;
        // Closed output ends the wait early, but the result still says whether the count was
        // reached.
        return reached || stdout_closed_;
      },
      timeout_ms);
  return reached;
}

// Blocks without pumping messages, whatever pump_messages says, and may take up to five seconds
// beyond the timeout for the last output.
std::optional<DWORD> ChildProcess::wait_exit(DWORD timeout_ms) {
  if (!started() || WaitForSingleObject(process_.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.hProcess, &code);
  // Let the readers take the last output (a grandchild holding the pipes
  // open cannot hold the test for longer).
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_streams_ == 0; });
  return code;
}

}  // namespace velmora::wine_testing
