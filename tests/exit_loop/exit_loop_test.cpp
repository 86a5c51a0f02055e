// The whole program, started and quit again and again in this process over
// the headless shell: run() with the program's own services, but a scripted
// microphone, a table of playback endpoints and a stand-in for travik (a
// shell script started where Wine would start it, as are the Win32 host and
// the clipboard worker). Each round quits at a moment of its own: while the
// audio host is still being set up, while a capture opens or records with
// other playback muted, while a feedback's log upload waits on a service
// that never answers, while the clipboard worker holds a dictation's text
// (one that gives the clipboard back when its cancel event is set, or one
// that ignores it), with or without the pages acknowledging, with travik's
// output held open by a process it left behind. After every run(): no
// thread of it is left, every playback endpoint it muted is unmuted, and a
// clipboard worker still under way was asked to give the clipboard back.
// Two rounds of their own quit while a peer never answers: the Win32 host
// (the tracker's request to it under way), and the sound system (the audio
// host's device scan never ends, a device listing waiting on it).
//
// VELMORA_EXIT_LOOP_ROUNDS sets the number of rounds (the test run takes a
// few; 200 by hand), VELMORA_EXIT_LOOP_SEED the first round's seed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_services.h"
#include "app/run.h"
#include "app/services.h"
#include "platform/audio_capture.h"
#include "platform/audio_scripted.h"
#include "platform/known_folders.h"
#include "platform/output_mute_fake.h"
#include "shell/headless_shell.h"
#include "tests/support/core_test_support.h"
#include "tests/support/gate.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr output_mute::OutputMuteTiming kFastMute{milliseconds(20), milliseconds(10), milliseconds(5), 3, 40};

int rounds() {
  const char* text = std::getenv("VELMORA_EXIT_LOOP_ROUNDS");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 6;
}

std::uint32_t first_seed() {
  const char* text = std::getenv("VELMORA_EXIT_LOOP_SEED");
  return text != nullptr && *text != '\0' ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10))
                                          : std::random_device{}();
}

// A service that takes connections and never says a word, not even its half
// of the TLS handshake: a request to it stays in flight until its client
// gives up.
class SilentService {
 public:
  SilentService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept_until_woken(); });
  }
  ~SilentService() {
    if (accepting_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      accepting_.join();
    }
    drop_connections();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  int port() const { return port_; }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  void drop_connections() {
    std::lock_guard lock(mutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  void accept_until_woken() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      held_.push_back(connection);
      ++accepted_;
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
};

// The user's hold on the shell: the program's end (after the event loop,
// before the shell goes) waits until the user lets go of it for good.
struct ShellUse {
  std::mutex mutex;
  shell::HeadlessShell* shell = nullptr;
  bool over = false;
  // Runs `work` on the shell unless the program has ended; false then.
  bool with_shell(const std::function<void(shell::HeadlessShell&)>& work) {
    std::lock_guard lock(mutex);
    if (over || shell == nullptr) return false;
    work(*shell);
    return true;
  }
  void end() {
    std::lock_guard lock(mutex);
    over = true;
  }
  bool over_now() {
    std::lock_guard lock(mutex);
    return over;
  }
};

// How one round goes.
struct Round {
  milliseconds host_setup{0};   // the audio host's own set-up time
  bool slow_open = false;       // the microphone's first packet takes a while
  bool record = false;          // a capture is started
  milliseconds quit_after{0};   // from the start of the event loop (or of the recording)
  bool acknowledge = false;     // the pages answer the shutdown request
  bool hold_helper_output = false;
  bool upload = false;          // a feedback's log upload is in flight
  bool insert = false;          // a dictation's text is with the clipboard worker
  bool stubborn_worker = false;  // the worker ignores its cancel event
  bool silent_win32_host = false;  // the Win32 host never answers the tracker
  bool frozen_scan = false;        // the audio host's making never ends by itself

  static Round pick(std::mt19937& random) {
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    Round round;
    round.host_setup = milliseconds(chance(40) ? std::uniform_int_distribution<int>(0, 400)(random) : 0);
    round.slow_open = chance(40);
    round.record = chance(70);
    round.quit_after = milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
    round.acknowledge = chance(80);
    round.hold_helper_output = chance(30);
    round.upload = chance(30);
    round.insert = chance(30);
    round.stubborn_worker = chance(20);
    return round;
  }
  std::string describe() const {
    return "hostSetupMs=" + std::to_string(host_setup.count()) + " slowOpen=" + std::to_string(slow_open) +
           " record=" + std::to_string(record) + " quitAfterMs=" + std::to_string(quit_after.count()) +
           " acknowledge=" + std::to_string(acknowledge) + " holdHelperOutput=" + std::to_string(hold_helper_output) +
           " upload=" + std::to_string(upload) + " insert=" + std::to_string(insert) +
           " stubbornWorker=" + std::to_string(stubborn_worker);
  }
};

// A microphone that keeps talking (silence, as a live one does), slow to
// give its first packet when the round asks for it.
platform::audio::ScriptedDevice microphone(bool slow_open) {
  platform::audio::ScriptedDevice row;
  row.endpoint_id = "mic";
  row.name = "Scripted microphone";
  row.config = {1, 16000, platform::audio::SampleFormat::F32};
  row.script.frames_per_packet = 160;
  if (slow_open) {
    for (int i = 0; i < 30; ++i) row.script.steps.push_back(platform::audio::ScriptStep::empty_packet());
    row.script.period = std::chrono::microseconds(10'000);
  }
  row.script.steps.push_back(platform::audio::ScriptStep::silence(160));
  row.script.then_silence = true;
  return row;
}

// travik's stand-in, started as "<VELMORA_WINE_COMMAND> travik.exe": it says
// it is ready, swallows its input to the end and, when "travik.hold" lies
// beside it, leaves a process behind that keeps its output open.
void write_helper_stand_in(const std::filesystem::path& folder) {
  const auto path = folder / "travik.exe";
  std::ofstream(path, std::ios::binary)
      << "dir=$(dirname \"$0\")\n"
         "if [ -e \"$dir/travik.hold\" ]; then (sleep 3) & fi\n"
         "printf 'ready\\t2\\r\\n'\n"
         "cat > /dev/null\n";
  ::chmod(path.c_str(), 0755);
}

// The Win32 host's stand-in: a notepad in front, and each cancel event set
// left as a file beside it ("cancel-<id>"), where the worker's stand-in
// looks for it. With "win32host.silent" beside it, it says "win32host.asked"
// at the first foreground request and never answers again.
void write_win32_host_stand_in(const std::filesystem::path& folder) {
  const auto path = folder / "velmora_win32_host.exe";
  std::ofstream(path, std::ios::binary) << R"(dir=$(dirname "$0")
while IFS= read -r line; do
  case "$line" in
    foreground)
      if [ -e "$dir/win32host.silent" ]; then
        : > "$dir/win32host.asked"
        while IFS= read -r line; do :; done
        exit 0
      fi
      printf 'ok\t4242\t77\n' ;;
    image_path*) printf 'ok\tC:\\Apps\\notepad.exe\n' ;;
    event_set*) : > "$dir/cancel-${line##*VelmoraPaste-}"; printf 'ok\n' ;;
    *) printf 'ok\n' ;;
  esac
done
)";
  ::chmod(path.c_str(), 0755);
}

// The clipboard worker's stand-in: ready, takes the text, says so with
// "mirelle.holding" and keeps the clipboard until its cancel event is set,
// then gives it back and ends ("mirelle.cancelled"). With "mirelle.stubborn"
// beside it, it ignores the event and stays until it is ended.
void write_clipboard_worker_stand_in(const std::filesystem::path& folder) {
  const auto path = folder / "mirelle.exe";
  std::ofstream(path, std::ios::binary) << R"(dir=$(dirname "$0")
name=
while [ $# -gt 0 ]; do
  if [ "$1" = --cancel-event ]; then name=$2; fi
  shift
done
name=${name##*VelmoraPaste-}
printf '{"protocol":5,"event":"ready"}\n'
read -r size
: > "$dir/mirelle.holding"
if [ -e "$dir/mirelle.stubborn" ]; then exec sleep 30; fi
while [ ! -e "$dir/cancel-$name" ]; do sleep 0.02; done
: > "$dir/mirelle.cancelled"
printf '{"protocol":5,"event":"complete","status":"cancelled","sent":0}\n'
)";
  ::chmod(path.c_str(), 0755);
}

// The audio host's making, held until the test lets it go: PortAudio's
// device scan while the sound server does not answer.
struct FrozenScan {
  test_support::Gate gate;
  std::atomic<bool> ended{false};
  void hold() {
    gate.wait();
    ended = true;
  }
};

// Counts the calls that reach the audio host, so that the quit comes while
// one of them waits for it.
class WatchedHost final : public platform::audio::AudioHost {
 public:
  WatchedHost(std::shared_ptr<platform::audio::AudioHost> inner, std::atomic<int>& calls)
      : inner_(std::move(inner)), calls_(calls) {}

  std::shared_ptr<platform::audio::Device> default_input_device() override {
    ++calls_;
    return inner_->default_input_device();
  }
  Result<std::vector<std::shared_ptr<platform::audio::Device>>> input_devices() override {
    ++calls_;
    return inner_->input_devices();
  }
  std::shared_ptr<platform::audio::Device> device_by_id(const std::string& endpoint_id) override {
    ++calls_;
    return inner_->device_by_id(endpoint_id);
  }
  platform::audio::RawHandle open_raw(const platform::audio::Device& device) override {
    return inner_->open_raw(device);
  }
  std::int32_t com_initialize() override { return inner_->com_initialize(); }
  void com_uninitialize() override { inner_->com_uninitialize(); }
  platform::audio::CommunicationsLookup communications_default_endpoint() override {
    return inner_->communications_default_endpoint();
  }
  void stop_waiting() override { inner_->stop_waiting(); }
  bool wait_until_made(steady_clock::time_point deadline) override { return inner_->wait_until_made(deadline); }

 private:
  std::shared_ptr<platform::audio::AudioHost> inner_;
  std::atomic<int>& calls_;
};

// The round's marks beside the stand-ins.
void clear_marks(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("cancel-", 0) == 0 || (name.rfind("mirelle.", 0) == 0 && name != "mirelle.exe") ||
        name == "travik.hold" || name.rfind("win32host.", 0) == 0) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

class ExitLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::isolated_home();
    auto executable = platform::current_executable();
    ASSERT_TRUE(executable.has_value());
    resources_ = executable.value().parent_path();
    write_helper_stand_in(resources_);
    write_win32_host_stand_in(resources_);
    write_clipboard_worker_stand_in(resources_);
    ::setenv("VELMORA_WINE_COMMAND", "/bin/sh", 1);
    // The start-up prewarm asks the account service: a closed local port here.
    ::setenv("VITE_TARN_URL", "http://127.0.0.1:9", 1);
    ASSERT_NE(silent_.port(), 0);
    const std::string silent = "https://127.0.0.1:" + std::to_string(silent_.port());
    ::setenv("VELMORA_LOG_UPLOAD_URL", (silent + "/client/upload").c_str(), 1);
    ::setenv("NIMBRA_FEEDBACK_BASE_URL", silent.c_str(), 1);
    // The test's log capture writes elsewhere: the feedback's export needs a log of the program's own.
    const auto logs = core_test::isolated_home() / "data" / "com.velmora" / "logs";
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(core_test::isolated_home() / "data" / "com.velmora", std::filesystem::perms::owner_all);
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
    std::ofstream(logs / "velmora.log") << "2026-01-01T00:00:00.000Z INFO [velmora_lib] the loop's log\n";
    std::filesystem::permissions(logs / "velmora.log",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    endpoints_->set("speakers", {});
    endpoints_->set("headphones", {});
    endpoints_->set("user-muted", platform::output_mute::FakeEndpoint{.muted = true});
  }
  void TearDown() override {
    frozen_.gate.release();
    clear_marks(resources_);
  }

  app::Platform platform_for(const Round& round, ShellUse& use) {
    app::Platform platform;
    platform.build_app_context = []() -> Result<app::GeneratedContext> {
      app::GeneratedContext context;
      context.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
      for (const char* label : {"main", "settings"}) {
        shell::WindowDescription window;
        window.label = label;
        window.url = "index.html";
        window.visible = false;
        context.windows.push_back(window);
      }
      return context;
    };
    platform.make_shell = [&use](const app::ShellRequest&) -> std::unique_ptr<shell::Shell> {
      auto shell = std::make_unique<shell::HeadlessShell>();
      std::lock_guard lock(use.mutex);
      use.shell = shell.get();
      return shell;
    };
    platform.init_error_reporting = [] { return std::shared_ptr<void>(); };
    platform.services = [this, round, &use](state::App& app) {
      app::Services services = app::default_services(app);
      // The test's log capture stays the log facility; the channel cell is set once per process.
      services.install_log_facility = [](state::App&) -> Result<void> { return {}; };
      services.load_channel_config = [](state::App&) -> Result<app::ChannelSummary> {
        return app::ChannelSummary{"direct", "direct"};
      };
      services.start_audio_control_thread = [this, round](state::App& app) {
        auto scripted = std::make_shared<platform::audio::ScriptedAudioHost>();
        scripted->set_devices({microphone(round.slow_open)});
        scripted->set_default("mic");
        FrozenScan* frozen = round.frozen_scan ? &frozen_ : nullptr;
        std::shared_ptr<platform::audio::AudioHost> host =
            platform::audio::make_host_in_background([scripted, wait = round.host_setup, frozen] {
              std::this_thread::sleep_for(wait);  // PortAudio scanning its devices
              if (frozen != nullptr) frozen->hold();
              return std::static_pointer_cast<platform::audio::AudioHost>(scripted);
            });
        if (round.frozen_scan) host = std::make_shared<WatchedHost>(host, host_calls_);
        app::start_native_audio(app, {host, endpoints_, kFastMute});
      };
      services.stop_threads = [this, &use, round, stop = services.stop_threads](state::App& app,
                                                                                 steady_clock::time_point deadline) {
        use.end();
        const bool ended = stop(app, deadline);
        if (!round.frozen_scan) return ended;
        // With the scan still running the program ends the process here; the
        // test lets the scan end instead, so that run() returns to it.
        stopped_with_scan_running_ = !ended;
        frozen_.gate.release();
        (void)core_test::wait_until([this] { return frozen_.ended.load(); }, seconds(10));
        return true;
      };
      return services;
    };
    return platform;
  }

  // The user's side of one round, on a thread of its own: the pages' calls
  // go through the shell's main thread, as page calls do.
  void drive(const Round& round, ShellUse& use) {
    (void)core_test::wait_until([&] { return use.with_shell([](shell::HeadlessShell&) {}); }, seconds(20));
    auto on_main = [&use](std::function<void(shell::HeadlessShell&)> work) {
      return use.with_shell([&](shell::HeadlessShell& shell) {
        shell.post([&shell, work = std::move(work)] { work(shell); });
      });
    };
    if (round.record) {
      on_main([](shell::HeadlessShell& shell) {
        (void)shell.invoke("recorder", "start_native_audio_capture", R"({"traceId":"t-1"})");
      });
    }
    if (round.upload) {
      const std::size_t before = silent_.accepted();
      on_main([](shell::HeadlessShell& shell) {
        (void)shell.invoke("main", "submit_feedback", R"({"payload":{"comments":"the loop","images":[]}})");
      });
      // From the moment the log upload is on its way.
      (void)core_test::wait_until([&] { return silent_.accepted() > before || use.over_now(); }, seconds(10));
      upload_reached_ = silent_.accepted() > before;
    }
    if (round.frozen_scan) {
      // The main page lists the microphones as it loads.
      on_main([](shell::HeadlessShell& shell) { (void)shell.invoke("main", "list_audio_input_devices", "{}"); });
      (void)core_test::wait_until([&] { return host_calls_.load() > 0 || use.over_now(); }, seconds(10));
    }
    if (round.silent_win32_host) {
      (void)core_test::wait_until(
          [&] { return std::filesystem::exists(resources_ / "win32host.asked") || use.over_now(); }, seconds(20));
    }
    if (round.insert) {
      insert_dictation(use, on_main);
      // From the moment the worker holds the text.
      (void)core_test::wait_until(
          [&] { return std::filesystem::exists(resources_ / "mirelle.holding") || use.over_now(); }, seconds(10));
    }
    std::this_thread::sleep_for(round.quit_after);  // the user's own moment
    on_main([](shell::HeadlessShell& shell) { shell.exit(0); });
    if (!round.acknowledge) return;
    for (const char* label : {"main", "recorder"}) {
      std::string id;
      (void)core_test::wait_until(
          [&] {
            const bool running = use.with_shell([&](shell::HeadlessShell& shell) {
              for (const auto& event : shell.emitted_to(label)) {
                if (event.event == "app:shutdown-requested") {
                  id = nlohmann::json::parse(event.payload_json)["requestId"];
                }
              }
            });
            return !id.empty() || !running;
          },
          seconds(10));
      if (id.empty()) return;
      on_main([label, id](shell::HeadlessShell& shell) {
        (void)shell.invoke(label, "acknowledge_app_exit", nlohmann::json{{"requestId", id}}.dump());
      });
    }
  }

  // A dictation started as the onboarding starts one (no sign-in needed), its
  // recorder ready, and its text completed into the notepad in front.
  template <class OnMain>
  static void insert_dictation(ShellUse& use, const OnMain& on_main) {
    on_main([](shell::HeadlessShell& shell) {
      (void)shell.invoke("main", "set_onboarding_active", R"({"active":true})");
      (void)shell.invoke("main", "toggle_dictation", "{}");
      (void)shell.invoke("recorder", "recorder_ready", R"({"traceId":null})");
    });
    std::string trace_id;
    (void)core_test::wait_until(
        [&] {
          const bool running = use.with_shell([&](shell::HeadlessShell& shell) {
            for (const auto& event : shell.emitted_to("recorder")) {
              if (event.event == "recorder:start") trace_id = nlohmann::json::parse(event.payload_json)["traceId"];
            }
          });
          return !trace_id.empty() || !running;
        },
        seconds(10));
    if (trace_id.empty()) return;
    const nlohmann::json input = {{"mode", "dictate"},       {"transcript", "hello"}, {"result", "Hello."},
                                  {"utteranceId", "u-1"},    {"sessionId", "s-1"},    {"generationId", "g-1"},
                                  {"billedChars", 6},        {"skipHistory", true},   {"traceId", trace_id}};
    on_main([args = nlohmann::json{{"input", input}}.dump()](shell::HeadlessShell& shell) {
      (void)shell.invoke("main", "complete_realtime_dictation", args);
    });
  }

  // One run() of the program as `round` says; its exit code.
  int run_round(const Round& round) {
    ShellUse use;
    upload_reached_ = false;
    const app::Platform platform = platform_for(round, use);
    std::thread user([&] { drive(round, use); });
    std::vector<std::string> args{"velmora"};
    std::vector<char*> argv{args[0].data()};
    const auto began = steady_clock::now();
    const int code = app::run(static_cast<int>(argv.size()), argv.data(), platform);
    std::fprintf(stderr, "  run() took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count()));
    use.end();  // a start that failed before the loop
    user.join();
    return code;
  }

  core_test::LogCapture log_;
  FrozenScan frozen_;
  std::atomic<int> host_calls_{0};  // calls that reached the audio host
  std::atomic<bool> stopped_with_scan_running_{false};
  SilentService silent_;
  std::atomic<bool> upload_reached_{false};
  std::filesystem::path resources_;
  std::shared_ptr<platform::output_mute::FakeOutputEndpoints> endpoints_ =
      std::make_shared<platform::output_mute::FakeOutputEndpoints>();
};

TEST_F(ExitLoop, EveryQuitLeavesNoThreadAndNoPlaybackMuted) {
  const std::uint32_t seed = first_seed();
  const int total = rounds();
  const std::size_t threads_before = core_test::live_thread_names().size();
  int muted_rounds = 0;
  for (int index = 0; index < total; ++index) {
    std::mt19937 random(seed + static_cast<std::uint32_t>(index));
    const Round round = Round::pick(random);
    const std::string named = "round " + std::to_string(index) + " seed " + std::to_string(seed + index) + " " + round.describe();
    SCOPED_TRACE(named);
    // Printed first: a round that ends the process leaves no failure behind to name it.
    std::fprintf(stderr, "%s\n", named.c_str());
    clear_marks(resources_);
    if (round.hold_helper_output) std::ofstream(resources_ / "travik.hold") << "1";
    if (round.stubborn_worker) std::ofstream(resources_ / "mirelle.stubborn") << "1";
    const int mutes_before = endpoints_->get("speakers").sets;

    const int code = run_round(round);

    EXPECT_EQ(code, 0);
    // Only the reaper of a child that ended by itself (it holds nothing but the pid) may still
    // be on its way out; the bound only ends a test whose thread stays.
    EXPECT_TRUE(core_test::wait_until([&] { return core_test::live_thread_names().size() == threads_before; },
                                      seconds(10)))
        << ::testing::PrintToString(core_test::live_thread_names());
    EXPECT_FALSE(endpoints_->get("speakers").muted);
    EXPECT_FALSE(endpoints_->get("headphones").muted);
    EXPECT_TRUE(endpoints_->get("user-muted").muted);
    // Each moment the round asked for came before its quit.
    if (round.upload) EXPECT_TRUE(upload_reached_.load()) << "the log upload never reached the service";
    if (round.insert) EXPECT_TRUE(std::filesystem::exists(resources_ / "mirelle.holding")) << "no worker had the text";
    // A worker that still held the text when the program ended was asked to give the clipboard
    // back (one that ignores the request is ended within its bound, or run() would not have
    // returned).
    if (std::filesystem::exists(resources_ / "mirelle.holding") && !round.stubborn_worker) {
      EXPECT_TRUE(core_test::wait_until([&] { return std::filesystem::exists(resources_ / "mirelle.cancelled"); },
                                        seconds(10)));
    }
    silent_.drop_connections();
    if (endpoints_->get("speakers").sets > mutes_before) ++muted_rounds;
    if (::testing::Test::HasFailure()) break;
  }
  // The rounds are drawn at random: say how many of them quit with playback muted.
  RecordProperty("roundsWithPlaybackMuted", muted_rounds);
  std::printf("rounds=%d seed=%u roundsWithPlaybackMuted=%d\n", total, seed, muted_rounds);
}

// The tracker's request to a Win32 host that stopped answering, under way
// as the user quits: the quit goes through, and the tracker with the host
// are gone when run() returns.
TEST_F(ExitLoop, AWin32HostThatStopsAnsweringHoldsNoQuit) {
  const std::size_t threads_before = core_test::live_thread_names().size();
  std::ofstream(resources_ / "win32host.silent") << "1";
  Round round;
  round.silent_win32_host = true;
  round.acknowledge = true;
  EXPECT_EQ(run_round(round), 0);
  EXPECT_TRUE(std::filesystem::exists(resources_ / "win32host.asked")) << "the tracker never asked the host";
  EXPECT_TRUE(log_.has("[exit] realtime cleanup acknowledged=true"));
  EXPECT_TRUE(core_test::wait_until([&] { return core_test::live_thread_names().size() == threads_before; },
                                    seconds(10)))
      << ::testing::PrintToString(core_test::live_thread_names());
}

// The audio host's device scan never ends (the sound server is frozen) and
// the main page's device listing waits on it as the user quits: the
// captures' stop answers within the handshake, the audio control thread
// ends, and what is left, the scan itself, is said by name (its thread
// cannot be cut: the program ends the process without it).
TEST_F(ExitLoop, AFrozenDeviceScanHoldsNoQuit) {
  const std::size_t threads_before = core_test::live_thread_names().size();
  Round round;
  round.frozen_scan = true;
  round.acknowledge = true;
  EXPECT_EQ(run_round(round), 0);
  EXPECT_GT(host_calls_.load(), 0) << "nothing waited on the audio host";
  EXPECT_TRUE(log_.has("[exit] realtime cleanup acknowledged=true"));
  EXPECT_FALSE(log_.has("native captures did not stop within the exit's window"));
  EXPECT_FALSE(log_.has("control thread did not end at exit"));
  EXPECT_TRUE(stopped_with_scan_running_.load());
  EXPECT_TRUE(log_.has("[native-audio] the device scan has not ended"));
  EXPECT_TRUE(core_test::wait_until([&] { return core_test::live_thread_names().size() == threads_before; },
                                    seconds(10)))
      << ::testing::PrintToString(core_test::live_thread_names());
}

}  // namespace
}  // namespace velmora
