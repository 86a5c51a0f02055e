/*
 * Supplies the shared pieces the core tests run on: a throwaway home, recorders for the log and
 * the start-up phases, an application over a headless shell, and polling helpers. LogCapture,
 * PhaseRecorder and CoreApp call isolated_home() before they start anything else, so the
 * environment already points at the throwaway folder. Both recorders register a callback that
 * holds their own address, fill a vector under a mutex, hand out copies, and unregister when they
 * are destroyed. CoreApp::call() drives the shell's loop through wait_until() on the test's own
 * thread.
 */
#include "tests/support/core_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/log_facility.h"
#include "startup/startup.h"

namespace velmora::core_test {
namespace {

// The home goes with the process that made it; a forked child that exits
// normally must not take its parent's home along.
std::filesystem::path& home_to_remove() {
  // Built on first use. isolated_home() assigns to it before registering the exit handler, and
  // since statics and exit handlers are undone in reverse order, the path still exists when the
  // handler reads it.
  static std::filesystem::path path;
  return path;
}
pid_t home_owner = 0;

void remove_isolated_home() {
  // A forked child inherits both the registered handler and the value of home_owner, but its own
  // process id differs, so it returns here.
  if (::getpid() != home_owner) return;
  // The overload with an error code keeps a failed removal from throwing out of an exit handler,
  // which would end the process through std::terminate.
  std::error_code ignored;
  std::filesystem::remove_all(home_to_remove(), ignored);
}

}  // namespace

const std::filesystem::path& isolated_home() {
  // The initializer of a local static runs once even when several threads arrive together, so the
  // environment is written once and later calls only return the path.
  static const std::filesystem::path home = [] {
    // Removed at the exit of this process only, never by a forked child's.
    const auto root = testing::TempDir("core-home").release();
    home_to_remove() = root;
    home_owner = ::getpid();
    std::atexit(remove_isolated_home);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    return root;
  }();
  return home;
}

LogCapture::LogCapture() {
  isolated_home();
  diagnostics::LogFacilityOptions options;
  options.directory = folder_.path();
  options.to_stdout = false;
  // Lines may come from any thread that logs, hence the lock. The view is copied into a string of
  // its own because it need not outlive the call.
  options.extra_output = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  };
  (void)diagnostics::install_log_facility(options);
}

// The facility goes in the destructor's body, while mutex_ and lines_ still exist for its
// callback.
LogCapture::~LogCapture() { diagnostics::remove_log_facility(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Counts lines, not occurrences: a line "retry, retry" adds one for "retry". An empty text matches
// every line.
int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  int found = 0;
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) ++found;
  }
  return found;
}

PhaseRecorder::PhaseRecorder() {
  isolated_home();
  startup::observe_startup_phases([this](std::string_view phase, std::string_view detail) {
    std::lock_guard lock(mutex_);
    phases_.emplace_back(std::string(phase), std::string(detail));
  });
}

// Takes back the observer that captured this object before its members are destroyed.
PhaseRecorder::~PhaseRecorder() { startup::observe_startup_phases(nullptr); }

std::vector<std::pair<std::string, std::string>> PhaseRecorder::phases() const {
  std::lock_guard lock(mutex_);
  return phases_;
}

std::vector<std::string> PhaseRecorder::names() const {
  std::vector<std::string> names;
  // phases() takes the lock and returns a copy. Holding mutex_ here as well would deadlock, since
  // std::mutex cannot be locked twice by one thread.
  for (const auto& [phase, detail] : phases()) names.push_back(phase);
  return names;
}

// Members are built in the order of their declaration: folder, runtime, shell, app. The comma
// expression in the first path calls isolated_home() for its effect alone, so HOME is set before
// the application is constructed.
CoreApp::CoreApp(std::vector<std::string> args)
    : runtime(core::RuntimeOptions{2, 2}),
      app(runtime,
          platform::AppPaths{(isolated_home(), folder.path() / "data"), folder.path() / "cache",
                          folder.path() / "data" / "logs", folder.path() / "resources"},
          std::move(args)) {
  app.attach_shell(shell);
}

CoreApp::~CoreApp() { runtime.stop(); }

void CoreApp::add_window(const std::string& label, bool fullscreen) {
  shell::WindowDescription description;
  description.label = label;
  description.url = "index.html";
  description.visible = false;
  description.fullscreen = fullscreen;
  (void)shell.create_window(description);
  // Runs what the creation queued, so that the test starts with a settled window.
  shell.run_pending();
}

std::pair<bool, std::string> CoreApp::call(const std::string& label, const std::string& command,
                                           const std::string& args) {
  auto record = shell.invoke(label, command, args);
  // Read under the lock the reply fills it under: a reply may settle on any thread.
  shell::CallRecord outcome;
  // Each round runs the queued main-loop work first, because the reply may depend on it, and then
  // takes a fresh copy of the record. The default limit of five seconds applies.
  const bool settled = wait_until([&] {
    shell.run_pending();
    outcome = shell.outcome(*record);
    return outcome.settled;
  });
  if (!settled) {
    ADD_FAILURE() << "no reply to " << command;
    return {false, "no reply to " + command};
  }
  if (outcome.ok) return {true, outcome.json};
  // With exceptions off, malformed JSON gives a discarded value that is no string, so the raw text
  // is returned. A rejection of "denied" in JSON quotes comes back without them, while {"code":1}
  // stays as it is.
  auto parsed = nlohmann::json::parse(outcome.json, nullptr, false);
  return {false, parsed.is_string() ? parsed.get<std::string>() : outcome.json};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts. Even a zero timeout checks the condition.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> live_thread_names() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own when the process first starts
  // one: started here first, it is in every list, before and after alike.
  static const bool sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_started;
#endif
  std::vector<std::string> names;
  std::error_code error;
  // If the folder cannot be opened, the iterator is already at its end and the list is empty. A
  // thread that ends between the listing and the read gives an empty name. The kernel keeps only
  // 15 characters of a name, so longer ones appear cut.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace velmora::core_test
