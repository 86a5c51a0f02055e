#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app_exit/app_exit.h"
#include "tests/support/core_test_support.h"

namespace {

using namespace velmora;
using namespace std::chrono;
using app_exit::AppExitState;
using core_test::CoreApp;
using core_test::LogCapture;
using core_test::wait_until;

class ExitHandshake : public ::testing::Test {
 protected:
  // A window far beyond any test, so that an exit that ends was ended by the
  // acknowledgements, however long a busy machine holds a thread; the tests
  // of the window running out give it the program's own.
  static constexpr milliseconds kUnending = hours(1);

  explicit ExitHandshake(std::vector<std::string> args = {"velmora"}, milliseconds window = kUnending)
      : core(std::move(args)), window(window) {}

  void SetUp() override {
    exit_state = &core.app.manage(std::make_shared<AppExitState>(window));
    // The captures stop at once unless a test holds their answer back.
    neighbours.stop_all_native_captures = [this](std::function<void()> stopped) {
      stops.add("captures");
      if (hold_capture_answer) {
        std::lock_guard lock(answers_mutex);
        capture_answers.push_back(std::move(stopped));
      } else if (stopped) {
        stopped();
      }
    };
    neighbours.stop_native_helper = [this] { stops.add("helper"); };
    neighbours.stop_correction_outbox = [this] { stops.add("outbox"); };
    core.shell.on_exit_requested(
        [this](shell::ExitRequest& request) { app_exit::handle_exit_requested(core.app, neighbours, request); });
    core.add_window("main");
    core.add_window("recorder");
    core.add_window("settings");
  }

  // The request id that a window was told.
  std::string request_id_sent_to(const std::string& label) {
    for (const auto& event : core.shell.emitted_to(label)) {
      if (event.event == "app:shutdown-requested") return nlohmann::json::parse(event.payload_json)["requestId"];
    }
    return {};
  }
  // How often "main" was told to shut down.
  int shutdown_events() {
    int count = 0;
    for (const auto& event : core.shell.emitted_to("main")) count += event.event == "app:shutdown-requested";
    return count;
  }
  bool ended() { return core.shell.exit_code().has_value(); }

  // The stop steps run on the test's thread for its own exit requests and on the exit task's
  // for the approved one, so the two may append at once.
  class Stops {
   public:
    void add(std::string step) {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex_);
      return steps_;
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
  };

  LogCapture log;
  // Before `core`, whose runtime runs the exit task: it is stopped before these go.
  Stops stops;
  app_exit::Neighbours neighbours;
  CoreApp core;
  milliseconds window;
  AppExitState* exit_state = nullptr;
  bool hold_capture_answer = false;
  std::mutex answers_mutex;
  std::vector<std::function<void()>> capture_answers;
};

TEST_F(ExitHandshake, ExitsAtOnce_WhenBothWindowsAcknowledgeTheRequestTheyWereSent) {
  core.shell.exit(3);
  EXPECT_FALSE(ended()) << "the first exit request must be held back";
  EXPECT_EQ(exit_state->phase(), AppExitState::Phase::waiting);
  const std::string id = request_id_sent_to("main");
  EXPECT_EQ(request_id_sent_to("recorder"), id);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_TRUE(core.shell.emitted_to("settings").empty());
  EXPECT_EQ(stops.seen(), (std::vector<std::string>{"captures", "helper", "outbox"}));

  app_exit::acknowledge_app_exit(*exit_state, "main", id);
  EXPECT_FALSE(ended());
  app_exit::acknowledge_app_exit(*exit_state, "recorder", id);
  // The window would hold it for an hour: the acknowledgements ended it.
  ASSERT_TRUE(wait_until([&] { return ended(); }));
  EXPECT_EQ(core.shell.exit_code(), 3);
  EXPECT_EQ(exit_state->phase(), AppExitState::Phase::approved);
  EXPECT_EQ(log.count("[velmora_lib::app_exit][INFO][userId=anonymous] [exit] realtime cleanup acknowledged=true"), 1);
  // The approved request ran the stop steps once more.
  EXPECT_EQ(stops.seen().size(), 6u);
}

TEST_F(ExitHandshake, IgnoresForeignLateAndRepeatedAcknowledgements) {
  core.shell.exit(0);
  const std::string id = request_id_sent_to("main");
  EXPECT_FALSE(exit_state->acknowledge("main", "00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(exit_state->acknowledge("settings", id));
  EXPECT_TRUE(exit_state->acknowledge("main", id));
  EXPECT_FALSE(exit_state->acknowledge("main", id));
  EXPECT_FALSE(ended());
  EXPECT_TRUE(exit_state->acknowledge("recorder", id));
  ASSERT_TRUE(wait_until([&] { return ended(); }));
  EXPECT_FALSE(exit_state->acknowledge("recorder", id));  // approved: nothing to do
  EXPECT_TRUE(log.has("acknowledged=true"));
}

class ExitWindow : public ExitHandshake {
 protected:
  ExitWindow() : ExitHandshake({"velmora"}, app_exit::kHandshakeTimeout) {}
};

TEST_F(ExitWindow, ExitsAfterTwoSeconds_WhenAWindowNeverAnswers_AndASecondQuitChangesNothing) {
  EXPECT_EQ(AppExitState().window(), milliseconds(2'000)) << "the program's window";
  ASSERT_TRUE(core.shell.close("recorder").has_value());  // cannot be told
  const auto started = steady_clock::now();
  core.shell.exit(0);
  EXPECT_TRUE(log.has("[exit] could not notify recorder: no window labelled recorder"));
  app_exit::acknowledge_app_exit(*exit_state, "main", request_id_sent_to("main"));

  core.shell.exit(5);  // a second quit during the wait
  EXPECT_EQ(shutdown_events(), 1);
  EXPECT_FALSE(ended());

  // Only the window can end it (the recorder never answers); how soon after
  // its end a busy machine gets there is no concern of this test.
  ASSERT_TRUE(wait_until([&] { return ended(); }, seconds(30)));
  const auto took = steady_clock::now() - started;
  EXPECT_GE(took, milliseconds(1'950));
  // Far past the window, yet a bound: an exit that some later wait of its own
  // ended (not the window) takes the whole of that wait.
  EXPECT_LT(took, seconds(10));
  EXPECT_EQ(core.shell.exit_code(), 0) << "the code of the request that started the handshake";
  EXPECT_TRUE(log.has("[exit] realtime cleanup acknowledged=false"));
}

// Both windows answer at once, but a capture is still stopping: the exit waits for it (its
// remaining frames, the mute it gives back) within the same window, and no longer.
TEST_F(ExitHandshake, WaitsWithinItsWindowForTheCapturesToStop) {
  struct Case {
    const char* name;
    bool answer;  // the captures answer 300 ms in, or never
    // Answered: a window that would hold the exit for an hour, so that its
    // end shows the answer ended it. Never: the program's window.
    milliseconds window, at_least;
  };
  for (const Case c : {Case{"answered", true, kUnending, milliseconds(250)},
                       Case{"never answered", false, app_exit::kHandshakeTimeout, milliseconds(1'950)}}) {
    SCOPED_TRACE(c.name);
    CoreApp world;
    const int acknowledged_before = log.count("acknowledged=true");
    const int late_before = log.count("[exit] native captures did not stop within the exit's window");
    auto& state = world.app.manage(std::make_shared<AppExitState>(c.window));
    world.add_window("main");
    world.add_window("recorder");
    hold_capture_answer = true;
    capture_answers.clear();
    world.shell.on_exit_requested(
        [this, &world](shell::ExitRequest& request) { app_exit::handle_exit_requested(world.app, neighbours, request); });
    const auto started = steady_clock::now();
    world.shell.exit(0);
    std::string id;
    for (const auto& event : world.shell.emitted_to("main")) id = nlohmann::json::parse(event.payload_json)["requestId"];
    state.acknowledge("main", id);
    state.acknowledge("recorder", id);
    ASSERT_TRUE(wait_until([&] { return log.count("acknowledged=true") > acknowledged_before; }));
    EXPECT_FALSE(world.shell.exit_code().has_value()) << "ended before the captures stopped";
    if (c.answer) {
      std::this_thread::sleep_for(milliseconds(300));
      std::lock_guard lock(answers_mutex);
      ASSERT_EQ(capture_answers.size(), 1u);
      capture_answers.front()();
    }
    ASSERT_TRUE(wait_until([&] { return world.shell.exit_code().has_value(); }, seconds(30)));
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, c.at_least);
    if (!c.answer) EXPECT_LT(took, seconds(10)) << "the window ends it, not a later wait";
    EXPECT_EQ(log.count("[exit] native captures did not stop within the exit's window") - late_before, c.answer ? 0 : 1);
    std::lock_guard lock(answers_mutex);
    capture_answers.clear();  // they hold the exit's wait, which must go before its runtime
  }
}

TEST_F(ExitHandshake, EndsWithCodeZero_WhenTheRequestCarriedNoCode) {
  shell::ExitRequest request;  // no code: the last window went away
  app_exit::handle_exit_requested(core.app, neighbours, request);
  EXPECT_TRUE(request.prevented);
  const std::string id = request_id_sent_to("main");
  exit_state->acknowledge("main", id);
  exit_state->acknowledge("recorder", id);
  ASSERT_TRUE(wait_until([&] { return ended(); }));
  EXPECT_EQ(core.shell.exit_code(), 0);
}

class RestartHandshake : public ExitHandshake {
 protected:
  RestartHandshake() : ExitHandshake({"/opt/velmora", "--autostart", "--profile=x", "--autostart", "--autostart=1"}) {}
};

TEST_F(RestartHandshake, RestartsInsteadOfExiting_WhenARestartJoinsARunningQuit_WithoutTheAutostartSwitch) {
  core.shell.exit(0);
  app_exit::restart_app(core.app);
  EXPECT_EQ(shutdown_events(), 1);
  const std::string id = request_id_sent_to("main");
  exit_state->acknowledge("main", id);
  exit_state->acknowledge("recorder", id);
  ASSERT_TRUE(wait_until([&] { return core.shell.restart_args().has_value(); }));
  EXPECT_EQ(*core.shell.restart_args(), (std::vector<std::string>{"--profile=x", "--autostart=1"}));
}

TEST(RestartArguments, LeaveOutTheProgramPathAndEveryAutostartSwitch_KeepingTheRestInOrder) {
  EXPECT_EQ(app_exit::restart_arguments({"/opt/velmora"}), std::vector<std::string>{});
  EXPECT_EQ(app_exit::restart_arguments({"/opt/velmora", "--autostart"}), std::vector<std::string>{});
  EXPECT_EQ(app_exit::restart_arguments({"/opt/velmora", "a", "--autostart", "b", "--Autostart"}),
            (std::vector<std::string>{"a", "b", "--Autostart"}));
}

TEST(RequestId, IsAFreshVersionFourUuidEachTime) {
  const std::string first = app_exit::new_request_id();
  const std::string second = app_exit::new_request_id();
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
