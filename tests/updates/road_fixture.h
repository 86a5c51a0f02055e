#pragma once

// The update road against one in-process server that plays the gray-release
// manager (/app/update, checking each request's signature), the stable feed
// and the download, with a recording launcher and exit in place of the
// installer's start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "env/url.h"
#include "realtime/signing.h"
#include "tests/support/local_http_server.h"
#include "tests/updates/minisign_keys.h"
#include "updates/update_road.h"
#include "tests/support/temp_dir.h"

namespace velmora::updates_test {

inline constexpr char kSigningKey[] = "00112233445566778899aabbccddeeff";
// Limits that every answer of the stand-in comes within, however busy the
// machine, and the one a silent stand-in is waited out with.
inline constexpr std::chrono::milliseconds kAnswersInTime{10'000};
inline constexpr std::chrono::milliseconds kGivenUp{200};

// The V3 digest as the manager computes it from what it received.
inline bool signature_holds(const std::string& target) {
  const auto query = url::parse_form_query(target.substr(target.find('?') + 1));
  std::vector<std::string> parts;
  std::vector<std::string> names;
  std::string sign;
  std::string point_param;
  for (const auto& [name, value] : query) {
    if (name == "sign") {
      sign = value;
    } else if (name == "pointParam") {
      point_param = value;
    } else {
      parts.push_back(name + "=" + value + "&");
      names.push_back(name);
    }
  }
  std::sort(parts.begin(), parts.end());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& part : parts) text += part;
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ",") + name;
  return !sign.empty() && sign == realtime::md5_hex(text + "key=" + kSigningKey) && listed == point_param;
}

class FakeLauncher final : public platform::InstallerLauncher {
 public:
  Result<void> start(const platform::InstallerCommand& command) override {
    commands.push_back(command);
    struct stat folder {};
    ::stat(command.program.parent_path().c_str(), &folder);
    folder_modes.push_back(folder.st_mode & 0777);
    started_bytes.push_back(MinisignKeys::read(command.program));
    if (fail) return make_error(ErrorCode::io_failed, "the installer could not be started: no such program");
    return {};
  }
  bool fail = false;
  std::vector<platform::InstallerCommand> commands;
  std::vector<unsigned> folder_modes;
  std::vector<std::string> started_bytes;
};

using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(keys.ok());
    auto made = updates::UpdaterComponent::create(keys.public_key_base64(), "1.1.0");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    component.emplace(std::move(made).value());
    installer = "MZ" + std::string(33, 'i');
    signature = keys.sign(installer);
    temp_root = temp_folder.path();

    gray_endpoint = server.base_url() + "/app/update";
    host.update_track = "direct";
    host.builtin_gray_endpoint = gray_endpoint;
    host.stable_feed = server.base_url() + "/velmora/latest-windows.json";
    host.read_identity = [this]() -> Result<updates::UpdateIdentity> {
      if (identity_error) return make_error(ErrorCode::io_failed, *identity_error);
      return updates::UpdateIdentity{"device-1", updates::UpdateLogin{true, std::string("user-9")}};
    };
    host.signing_context_fields = [](std::string_view device) {
      return updates::QueryPairs{{"client", "pc"}, {"product", "velmora"}, {"vmuuid", std::string(device)}};
    };
    host.now_ms = [this] { return now_ms; };
    host.signing_key = kSigningKey;
    host.app_version = "1.1.0";
    host.updater = &*component;
    host.runtime = &runtime;
    // Long enough that a stand-in on a machine busy with the whole test run still answers in
    // time (400 ms did not, once); a test of a silent manager sets the short limit it waits out.
    host.limits.gray_check = kAnswersInTime;
    host.limits.probe_timeout = kAnswersInTime;
    host.limits.probe_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    host.reconcile_update_notice = [this](const std::optional<std::string>& version) {
      std::lock_guard lock(mutex);
      notices.push_back(version);
    };
    host.sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex);
      pauses.push_back(pause.count());
    };
    host.log_fallback_warning = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      warnings.emplace_back(line);
    };
    host.install.own_arguments = {"--autostart", "--flag"};
    host.install.temp_root = temp_root;
    host.install.launcher = &launcher;
    host.install.exit_process = [this](int code) { exits.push_back(code); };
    pending = std::make_unique<updates::PendingUpdate>(gray_endpoint);

    server.get("/app/update", [this](const httplib::Request& request, httplib::Response& response) {
      if (!signature_holds(request.target)) {
        response.status = 401;
        return;
      }
      next_answer(gray_answers, release_answer())(request, response);
    });
    server.get("/velmora/latest-windows.json", [this](const httplib::Request& request, httplib::Response& response) {
      next_answer(stable_answers, release_answer())(request, response);
    });
    server.get("/download/setup.exe", [this](const httplib::Request& request, httplib::Response& response) {
      next_answer(download_answers, [this](const httplib::Request&, httplib::Response& r) {
        r.set_content(installer, "application/octet-stream");
      })(request, response);
    });
  }

  void TearDown() override {
    // A check abandoned at its deadline still runs on the blocking pool with the updater's
    // client: it must end before the members it uses go.
    runtime.stop();
    // The silent answers wait on this fixture's lock, so the server's threads end first.
    release_silent_answers();
    server.stop();
  }

  Answer next_answer(std::deque<Answer>& queue, Answer fallback) {
    std::lock_guard lock(mutex);
    if (queue.empty()) return fallback;
    Answer answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }

  std::string release_json(const std::string& version) const {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2025-11-12T10:47:07Z","platforms":{"windows-x86_64":{"url":")" +
           server.base_url() + R"(/download/setup.exe","signature":")" + signature + R"("}}})";
  }

  Answer release_answer(const std::string& version = "1.2.0") const {
    const std::string body = release_json(version);
    return [body](const httplib::Request&, httplib::Response& response) { response.set_content(body, "application/json"); };
  }

  static Answer status_answer(int status) {
    return [status](const httplib::Request&, httplib::Response& response) { response.status = status; };
  }

  // Answers only once the test has let it, after the client gave up on it: a
  // busy machine that holds the client past its limit never sees it answer.
  Answer silent_answer() {
    return [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      const int round = silent_round;
      silence_changed.wait_for(lock, std::chrono::seconds(30), [&] { return silent_round != round; });
      response.status = 200;
    };
  }
  void release_silent_answers() {
    {
      std::lock_guard lock(mutex);
      ++silent_round;
    }
    silence_changed.notify_all();
  }

  void queue(std::deque<Answer>& queue, std::initializer_list<Answer> answers) {
    std::lock_guard lock(mutex);
    queue.insert(queue.end(), answers.begin(), answers.end());
  }

  std::size_t requests_to(const std::string& path) const {
    const auto all = server.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& request) { return request.path == path; }));
  }

  Result<std::string> check(updates::UpdateCheckEntry entry = updates::UpdateCheckEntry::startup) {
    return updates::check_for_update(host, *pending, entry);
  }

  Result<void> install(const std::optional<std::string>& offer_id) {
    return updates::install_update(host, *pending, offer_id, [this](const std::string& event) {
      {
        std::lock_guard lock(mutex);
        events.push_back(event);
      }
      events_changed.notify_all();
    });
  }

  std::size_t progress_events_locked() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const std::string& event) {
      return event.find(R"("event":"Progress")") != std::string::npos;
    }));
  }

  // Until the installer has reported `count` pieces of the download, or a
  // limit has passed (a client that gave up reports no more).
  void wait_for_progress_events(std::size_t count) {
    std::unique_lock lock(mutex);
    events_changed.wait_for(lock, std::chrono::seconds(10), [&] { return progress_events_locked() >= count; });
  }

  test_support::LocalHttpServer server;
  // The updater's temporary folders go in it; it outlives the runtime.
  velmora::testing::TempDir temp_folder{"road"};
  core::Runtime runtime;
  MinisignKeys keys;
  std::optional<updates::UpdaterComponent> component;
  std::string installer;
  std::string signature;
  std::filesystem::path temp_root;
  std::string gray_endpoint;
  updates::UpdatesHost host;
  std::unique_ptr<updates::PendingUpdate> pending;
  std::optional<std::int64_t> now_ms = 1'763'000'000'123;
  std::optional<std::string> identity_error;
  FakeLauncher launcher;
  std::vector<int> exits;

  std::mutex mutex;
  std::deque<Answer> gray_answers, stable_answers, download_answers;
  std::vector<std::optional<std::string>> notices;
  std::vector<long long> pauses;
  std::vector<std::string> warnings;
  std::vector<std::string> events;
  std::condition_variable events_changed;
  int silent_round = 0;
  std::condition_variable silence_changed;
};

}  // namespace velmora::updates_test
