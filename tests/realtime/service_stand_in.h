/*
 * Lets a test drive the client through stale sessions, slow cookie access and failing device ids.
 * A test fills in a ScriptedLoginSession and a HostScript, then make_host binds them, with an HTTP
 * client, into a ServiceHost whose callbacks read the script at the time of the call. Cookie calls
 * wait and then compare the caller's captured generation with the current one, so a hook that
 * calls bump at a chosen point makes the work stale. Cookie calls and log lines are recorded under
 * a mutex for later checks. The script, session and HTTP client must outlive the host.
 */
#pragma once

// Stand-ins for what the speech service client needs of the program: a
// scripted account module (generation, cookie answers with delays and
// deadlines, bumps at chosen points, a recovery outcome) and a ServiceHost
// whose environment is a map of variables.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "realtime/login_session.h"
#include "realtime/service_host.h"

namespace velmora::realtime::testing {

// The mutex guards reads, writes and recovery_calls. The scripted answers, delays and hooks are
// read without it, so set them before another thread can call in. Hooks run with the mutex
// released, so a hook may lock it to look at the records.
class ScriptedLoginSession final : public LoginSession {
 public:
  struct CookieWrite {
    std::string url;
    std::vector<state::HttpHeader> headers;
    std::uint64_t generation = 0;
  };

  // Starts at 1, and bump adds one. A caller that captured 1 before a bump compares 1 with 2 and
  // gets the session-changed text.
  std::atomic<std::uint64_t> generation{1};
  std::chrono::milliseconds deadline{5'000};  // the account module's 5 s, shortened by tests

  // Cookie read: the answer and how long it takes.
  std::optional<std::string> cookie_text;
  std::optional<std::string> read_error;
  std::chrono::milliseconds read_delay{0};
  std::function<void()> on_read_start;  // runs before the generation check
  std::function<void()> on_read_done;   // runs after a successful read

  std::chrono::milliseconds write_delay{0};
  std::function<void()> on_write_done;

  std::vector<SessionRecoveryOutcome> recoveries;  // one per call, in order
  std::function<void()> on_recovery;

  // What happened.
  mutable std::mutex mutex;
  std::vector<std::string> reads;
  std::vector<CookieWrite> writes;
  int recovery_calls = 0;

  void bump() { generation.fetch_add(1); }

  std::uint64_t read_task_scoped_value() const override { return generation.load(); }

  std::optional<std::string> session_changed_error(std::uint64_t captured) const override {
    if (captured == generation.load()) return std::nullopt;
    return std::string(kSessionChangedText);
  }

  // The generation is compared once, before work starts. A bump made while work runs does not stop
  // it or alter its result.
  Result<void> run_in_generation(std::uint64_t captured, const std::function<Result<void>()>& work) const override {
    if (auto changed = session_changed_error(captured)) return make_error(ErrorCode::unavailable, *changed);
    return work();
  }

  Result<std::optional<std::string>> read_login_cookies_for_request(std::string_view url,
                                                                    std::uint64_t captured) override {
    {
      std::lock_guard lock(mutex);
      reads.emplace_back(url);
    }
    if (on_read_start) on_read_start();
    // A delay equal to the deadline already counts as a timeout. The sleep lasts for the deadline,
    // not the longer delay, and this return comes before the generation check, so a session
    // changed meanwhile is still reported as a timeout.
    if (read_delay >= deadline) {
      std::this_thread::sleep_for(deadline);
      return make_error(ErrorCode::unavailable, "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。");
    }
    std::this_thread::sleep_for(read_delay);
    if (auto changed = session_changed_error(captured)) return make_error(ErrorCode::unavailable, *changed);
    if (read_error) return make_error(ErrorCode::unavailable, *read_error);
    // Runs after the last generation check. A bump made here still returns the cookies, which lets
    // a test hand the caller an answer that has just become stale.
    if (on_read_done) on_read_done();
    return cookie_text;
  }

  Result<void> write_login_cookies_after_request(std::string_view url, const std::vector<state::HttpHeader>& headers,
                                                 std::uint64_t captured) override {
    if (write_delay >= deadline) {
      std::this_thread::sleep_for(deadline);
      return make_error(ErrorCode::unavailable, "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。");
    }
    std::this_thread::sleep_for(write_delay);
    if (auto changed = session_changed_error(captured)) return make_error(ErrorCode::unavailable, *changed);
    {
      // A write is recorded once the deadline and the generation have both passed, so an entry in
      // writes means the call succeeded. Timed-out and stale calls leave no trace.
      std::lock_guard lock(mutex);
      writes.push_back({std::string(url), headers, captured});
    }
    if (on_write_done) on_write_done();
    return {};
  }

  SessionRecoveryOutcome invalidate_session_after_realtime_auth_failure() override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      // The index is taken under the lock, so concurrent calls each get their own outcome. With
      // two scripted outcomes, calls 0 and 1 use them and call 2 falls through to the failed
      // outcome below.
      index = static_cast<std::size_t>(recovery_calls++);
    }
    if (on_recovery) on_recovery();
    if (index < recoveries.size()) return recoveries[index];
    return {SessionRecovery::failed, "no recovery scripted"};
  }
};

struct HostScript {
  std::map<std::string, std::string> variables;
  ServiceSettings settings;
  // Setting this to nullopt makes ensure_device_id fail with device_error, and the attempt is
  // still counted in device_id_calls.
  std::optional<std::string> device_id = std::string("abc");
  std::string device_error = "store cannot be saved";
  std::string version = "1.1.0";
  std::string vendor = "direct";
  std::string screen = "1920x1080";
  bool cached_login = true;
  std::uint64_t now_ms = 1'700'000'000'000ULL;
  mutable std::mutex log_mutex;
  mutable std::vector<std::string> info;
  mutable std::vector<std::string> warnings;
  mutable int device_id_calls = 0;
};

// A test profile whose every service is the stand-in at `base_url`, as the
// user "tester".
inline std::map<std::string, std::string> stand_in_variables(const std::string& base_url) {
  return {{"NIMBRA_APP_ENV", "test"},
          {"NIMBRA_SERVER_BASE_URL", base_url},
          {"NIMBRA_SERVER_PROFILE", "local"},
          {"NIMBRA_TEST_USER", "tester"}};
}

// The callbacks hold the script by reference, so a test can change a version, setting or clock
// value after the host is built and the next call sees it.
inline ServiceHost make_host(HostScript& script, const state::HttpClient& http, LoginSession& session) {
  ServiceHost host;
  host.copy_settings = [&script] { return script.settings; };
  host.ensure_device_id = [&script]() -> Result<std::string> {
    ++script.device_id_calls;
    if (!script.device_id) return make_error(ErrorCode::io_failed, script.device_error);
    return *script.device_id;
  };
  host.cached_login = [&script] { return script.cached_login; };
  host.app_version = [&script] { return script.version; };
  host.build_vendor = [&script] { return script.vendor; };
  host.screen_text = [&script] { return script.screen; };
  host.wall_clock_ms = [&script]() -> std::optional<std::uint64_t> { return script.now_ms; };
  host.env_sources = [&script] {
    env::EnvSources sources;
    // The variables are copied for each EnvSources, so one already handed out keeps its values
    // when the test edits the map. The next env_sources call picks up the edit.
    auto variables = script.variables;
    sources.variable = [variables](const char* name) -> std::optional<std::string> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    return sources;
  };
  host.http = &http;
  host.session = &session;
  host.log_info = [&script](std::string_view line) {
    std::lock_guard lock(script.log_mutex);
    script.info.emplace_back(line);
  };
  host.log_warn = [&script](std::string_view line) {
    std::lock_guard lock(script.log_mutex);
    script.warnings.emplace_back(line);
  };
  return host;
}

}  // namespace velmora::realtime::testing
