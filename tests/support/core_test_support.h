#pragma once

// What the application core's tests share: an application over the headless
// shell with its own runtime and folders, a capture of the log, a recorder of
// the start-up phases and a store slot that answers what the test sets.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "shell/headless_shell.h"
#include "state/registry.h"
#include "state/store_access.h"
#include "tests/support/temp_dir.h"

namespace velmora::core_test {

// HOME and the XDG folders point at one fresh folder for the whole test
// process, set before anything reads them (the timeline resolves its file at
// its first record). Returns that folder.
const std::filesystem::path& isolated_home();

using testing::TempDir;

// Installs the log facility into a folder of its own, without standard
// output, and keeps every line. One at a time per process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  int count(std::string_view text) const;
  bool has(std::string_view text) const { return count(text) > 0; }

 private:
  TempDir folder_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PhaseRecorder {
 public:
  PhaseRecorder();
  ~PhaseRecorder();
  std::vector<std::pair<std::string, std::string>> phases() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> phases_;
};

struct CoreApp {
  explicit CoreApp(std::vector<std::string> args = {"velmora"});
  // The runtime stops first, as the program's own run does: a task still
  // running must not meet the application's states half destroyed.
  ~CoreApp();
  TempDir folder;
  core::Runtime runtime;
  shell::HeadlessShell shell;
  state::App app;

  // A hidden window of ours, its page loads already delivered.
  void add_window(const std::string& label, bool fullscreen = false);
  // Invokes a command from the page of `label` and runs the loop until its
  // reply settles: ok and the reply's JSON, or the rejection's message as
  // text (its JSON when it is no text).
  std::pair<bool, std::string> call(const std::string& label, const std::string& command, const std::string& args);
};

class FakeStore final : public state::StoreAccess {
 public:
  state::StoredLoginFacts login_facts;
  std::optional<std::string> session_token;
  std::optional<std::string> channel;
  state::StartupSettings settings;
  Result<bool> legacy = false;
  bool cleanup_complete = false;
  Result<void> save_result;
  int saves = 0;
  Result<std::optional<std::string>> device_id = std::optional<std::string>("device-1");
  Result<std::string> settings_text = std::string("{\"theme\":\"system\"}");

  state::StoredLoginFacts login() const override { return login_facts; }
  std::optional<std::string> account_session_token() const override { return session_token; }
  std::optional<std::string> install_channel() const override { return channel; }
  state::StartupSettings startup_settings() const override { return settings; }
  Result<bool> legacy_installation() const override { return legacy; }
  bool legacy_autostart_cleanup_complete() const override { return cleanup_complete; }
  void set_legacy_autostart_cleanup_complete() override { cleanup_complete = true; }
  Result<void> save() override {
    ++saves;
    return save_result;
  }
  Result<std::optional<std::string>> ensure_device_id() override { return device_id; }
  Result<std::string> settings_json() const override { return settings_text; }
};

// Polls until `done` holds or the time is up; answers `done` at the end.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The threads of this process as the kernel lists them (/proc/self/task),
// by name, so that a test can show which one was left behind.
std::vector<std::string> live_thread_names();

}  // namespace velmora::core_test
