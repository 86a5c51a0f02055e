/*
 * Runs a dictation's completion against a real store and fake neighbours. The callbacks installed
 * by add_neighbours take their answers from the fields at the end of the class and record what
 * they were asked in the same place, under the base fixture's lock. SetUp opens the store and
 * signs an account in. A test then usually calls started_and_stopped for a trace, passes it to
 * completion for an input, adjusts that input and hands it to complete. The reading helpers
 * afterwards show what reached the store, the windows, the helper process and the neighbours.
 */
#pragma once

// The dictation fixture with what a dictation's end needs: the store loaded
// from a fresh folder over the real history database, a signed-in account,
// a clipboard worker fake whose insertion can run a step of the test (a new
// dictation starting meanwhile), and recording personalization, telemetry,
// recording-recovery and window-destination neighbours.

#include <nlohmann/json.hpp>

#include <set>

#include "dictation_fixture.h"
#include "history_store/store_port.h"
#include "records/history_item.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"
#include "store/store_load.h"
#include "tests/support/store_test_support.h"

namespace velmora::commands::testing {

class CompletionTest : public DictationTest {
 protected:
  // The callbacks capture this and read the fields at the time of the call, so a test can change
  // window, delivery or an error after set-up and the next call follows it.
  void add_neighbours(DictationNeighbours& neighbours) override {
    neighbours.foreground_window = [this] { return locked([&] { return window; }); };
    neighbours.insert_text = [this](const mirelle::InsertionRequest& request) {
      probe.check("insert_text");
      std::function<void()> meanwhile;
      mirelle::PasteDelivery outcome;
      // The hook and the outcome are copied under the lock, and the hook runs after it is
      // released, because a hook may start a dictation whose own calls come back to these fakes.
      // As the outcome is copied first, a hook that changes delivery affects only later
      // insertions.
      locked([&] {
        insertions.push_back(request);
        meanwhile = during_insertion;
        outcome = delivery;
      });
      if (meanwhile) meanwhile();
      return outcome;
    };
    neighbours.bind_correction_generation = [this](const std::string& id) -> Result<CorrectionBinding> {
      probe.check("bind_correction_generation");
      // A refused binding returns before the push, so it leaves no "bind" line in neighbour_calls.
      return locked([&]() -> Result<CorrectionBinding> {
        if (bind_error) return make_error(ErrorCode::invalid_argument, *bind_error);
        neighbour_calls.push_back("bind " + id);
        return CorrectionBinding{id, "account-key"};
      });
    };
    neighbours.unbind_correction_generation = [this](const CorrectionBinding& binding) {
      probe.check("unbind_correction_generation");
      locked([&] { neighbour_calls.push_back("unbind " + binding.generation_id); });
    };
    neighbours.send_action_event = [this](std::string_view name, const nlohmann::json& parameters) {
      probe.check("send_action_event");
      // Name and parameters are joined by one space, and action_name and action_parameters split
      // them at the first space. Event names must therefore contain none.
      locked([&] { actions.push_back(std::string(name) + " " + parameters.dump()); });
    };
    neighbours.record_first_voice_milestone = [this] {
      probe.check("record_first_voice_milestone");
      locked([&] { ++milestones; });
    };
    neighbours.has_recoverable_local_recording = [this](const std::filesystem::path&, const std::string&,
                                                   const std::string& utterance) {
      // The utterance id alone decides the answer; the folder and the account are ignored.
      return locked([&] { return recoverable.contains(utterance); });
    };
    neighbours.open_main_window_page = [this](const std::string& page) -> Result<void> {
      probe.check("open_main_window_page");
      return destination("page " + page);
    };
    neighbours.show_main_window = [this]() -> Result<void> {
      probe.check("show_main_window");
      return destination("show main");
    };
    neighbours.run_settings_window_task = [this](const std::string& tab) -> Result<void> {
      probe.check("run_settings_window_task");
      return destination("settings " + tab);
    };
  }

  // The base set-up runs first, then the store is opened and the account is stored through it. The
  // field login keeps the state as the store returned it, so tests can pass it as the expected
  // login and have it match.
  void SetUp() override {
    DictationTest::SetUp();
    auto access = store::testing::open_test_store(folder.path(), {credentials, &credentials->form},
                                                  history_store::make_store_history_opener());
    ASSERT_TRUE(access);
    app_state = state::new_app_state(std::move(access));
    records::LoginState next;
    next.logged_in = true;
    next.method = "phone";
    next.account = "account-7";
    next.user_id = "7";
    next.logged_in_at = "2026-01-02T03:04:05Z";
    with_store([&](store::LocalStore& local) {
      auto stored = store::store_login_state(local, next, false);
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      login = stored.value();
    });
  }

  // Lends the local store for the length of the callback. Copy out what is needed, as stored does,
  // and keep no reference to it.
  void with_store(const std::function<void(store::LocalStore&)>& work) {
    app_state->with_store([&](state::StoreAccess& access) { work(*store::local_store_of(access)); });
  }
  void change_settings(const std::function<void(records::DictationSettings&)>& change) {
    with_store([&](store::LocalStore& local) { change(local.data.settings); });
  }
  // An empty answer means the item is not there. A lookup that fails also marks the test as
  // failed: the assertion leaves just the lambda, and the empty value is still returned.
  std::optional<records::HistoryItem> stored(const std::string& id) {
    std::optional<records::HistoryItem> found;
    with_store([&](store::LocalStore& local) {
      auto item = store::find_history_item(local, id);
      ASSERT_TRUE(item.has_value()) << item.error().message;
      found = item.value();
    });
    return found;
  }
  void add_item(const records::HistoryItem& item) {
    with_store([&](store::LocalStore& local) {
      auto saved = store::save_history_item(local, item, true);
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
    });
  }
  std::vector<std::string> neighbours() {
    return locked([&] { return neighbour_calls; });
  }
  // The helper lines about corrections and probes, tracking requests decoded
  // to their JSON.
  std::vector<std::string> correction_lines() {
    std::vector<std::string> out;
    for (const auto& line : helper.lines()) {
      if (line.starts_with("track_correction\t")) {
        // The prefix "track_correction" and its tab are 17 characters, so the rest of the line is
        // the base64 text. Undecodable text becomes a visible marker and then fails the comparison
        // in the test.
        auto json = base64::decode(line.substr(17));
        out.push_back("track_correction " + (json.has_value() ? json.value() : std::string("<bad base64>")));
      } else if (!line.starts_with("recorder_active") && !line.starts_with("dictation_")) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::string action_name(std::size_t index) {
    // at() throws when fewer events were recorded, so a missing event fails the test instead of
    // reading past the end.
    const std::string action = locked([&] { return actions.at(index); });
    return action.substr(0, action.find(' '));
  }
  nlohmann::json action_parameters(std::size_t index) {
    const std::string action = locked([&] { return actions.at(index); });
    return nlohmann::json::parse(action.substr(action.find(' ') + 1));
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& event : shell.emitted_to("main")) {
      if (event.event == "app:notice") out.push_back(event.payload_json);
    }
    return out;
  }
  std::vector<std::string> payloads_to(const std::string& label, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& emitted : shell.emitted_to(label)) {
      if (emitted.event == event) out.push_back(emitted.payload_json);
    }
    return out;
  }

  // A dictation of the current trace, stopped and ready to complete.
  records::RealtimeCompletionInput completion(const std::string& trace) {
    // The transcript and the result carry blanks at their ends on purpose, so tests can tell
    // trimmed text from the text as it arrived.
    records::RealtimeCompletionInput input;
    input.mode = AssistantMode::dictate;
    input.transcript = "  你好 world ";
    input.result = " 你好，world。\n";
    input.utterance_id = "utt-1";
    input.session_id = "sess-1";
    input.generation_id = "gen-1";
    input.billed_chars = 12;
    input.audio_duration_ms = 2400;
    input.trace_id = trace;
    return input;
  }
  // Brings a dictation to the point where its completion may arrive and returns its trace. The
  // helper lines are cleared last, so correction_lines starts with what the completion sends.
  // Events already sent to the windows stay, so a test that counts them has to note where it
  // began.
  std::string started_and_stopped() {
    recorder_page_ready();
    control->release_held_app_notices();
    const std::string trace = start();
    control->stop_active_dictation();
    shell.run_pending();
    helper.clear();
    return trace;
  }
  Result<records::ProcessResponse> complete(const records::RealtimeCompletionInput& input) {
    return control->apply_dictation_completion(*app_state, input);
  }

  // The call is recorded before the error is returned, so a refused destination still appears in
  // neighbour_calls, unlike a refused binding.
  Result<void> destination(const std::string& what) {
    return locked([&]() -> Result<void> {
      neighbour_calls.push_back(what);
      if (destination_error) return make_error(ErrorCode::unavailable, *destination_error);
      return {};
    });
  }

  // Members are destroyed in reverse order, so the folder outlasts the app_state member declared
  // after it.
  core_test::TempDir folder;
  std::shared_ptr<store::testing::Credentials> credentials = std::make_shared<store::testing::Credentials>();
  std::shared_ptr<state::AppState> app_state;
  records::LoginState login;

  // The same number must come back as the insertion target and in the probe_input_target line.
  std::uint64_t window = 4242;
  mirelle::PasteDelivery delivery{mirelle::PasteDeliveryKind::inserted, ""};
  std::function<void()> during_insertion;
  std::vector<mirelle::InsertionRequest> insertions;
  std::optional<std::string> bind_error;
  std::optional<std::string> destination_error;
  std::vector<std::string> neighbour_calls;
  std::vector<std::string> actions;
  int milestones = 0;
  // Holds the utterance ids that has_recoverable_local_recording answers true for.
  std::set<std::string> recoverable;
};

}  // namespace velmora::commands::testing
