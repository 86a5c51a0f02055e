// A shortcut trigger of a signed-in user, from handle_hotkey_trigger until
// the "recorder:start" event is handed to the shell: the sign-in gate, the
// target capture (an instant probe), the session begin, the overlay, the
// status and the start event. Between samples the dictation is cancelled
// and the main-thread queue drained.
//
// complete_realtime_dictation's body on the paste route: an instant
// foreground probe, a helper that takes every line and a clipboard worker
// that answers at once, with history off; then with history on, each
// completion inserting into a real SQLite history file.
//
// Prints "name value unit" lines.

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dictation_control.h"
#include "history_store/store_port.h"
#include "shell/headless_shell.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"
#include "store/store_load.h"
#include "tests/support/core_test_support.h"
#include "tests/support/store_test_support.h"

namespace {

// Drives DictationControl over a headless shell and times two calls: handle_hotkey_trigger in main
// and apply_dictation_completion in time_completions. NoTimers, TakingHelper and the lambdas of
// signed_in_neighbours stand in for the surroundings and answer at once, so no outside waiting
// enters the figures. A sample is set up before the clock starts and checked after it stops; then
// run_pending drains the shell's queue for the next one. Trigger figures come first, then
// completions with history off and on, and a failed check ends the program with 1.
class NoTimers final : public velmora::commands::Timers {
 public:
  // Drops the work instead of queueing it, so no delayed step can run inside a later sample.
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};

// Takes every line at once, as a ready helper does.
class TakingHelper final : public velmora::commands::HelperLines {
 public:
  using Ok = Result<void>;
  // An empty Result<void> means success, so the control takes the line as delivered.
  Ok send_dictation_lifecycle(velmora::commands::DictationPhase, std::string_view) override { return {}; }
  Ok sync_recorder_active() override { return {}; }
  Ok send_capture_mode(bool) override { return {}; }
  Ok send_onboarding_active(bool) override { return {}; }
  Ok sync_helper_bindings() override { return {}; }
  Ok send_probe_input_target(std::string_view, std::uint64_t) override { return {}; }
  std::shared_ptr<velmora::native_helper::PreparationSlot> request_input_target_capability(
      const std::string&) override {
    // A new, unfilled slot: the caller gets a valid pointer, but nothing here ever puts an answer
    // in it.
    return std::make_shared<velmora::native_helper::PreparationSlot>();
  }
  void remove_pending_helper_request(const std::string&) override {}
  Ok send_track_correction(const velmora::native_helper::CorrectionTrackingRequest& request) override {
    // Building the line is part of a real send, so its cost stays in the figure; the text is then
    // dropped, and a serialization error is passed on.
    auto json = velmora::native_helper::serialize_correction_tracking_request(request);
    if (!json.has_value()) return json.error();
    return {};
  }
  Ok send_correction_paste_starting(bool, std::string_view) override { return {}; }
  Ok send_correction_paste_dispatched(std::string_view) override { return {}; }
  Ok send_cancel_correction(std::string_view) override { return {}; }
};

// "recorder" is the window the neighbours below show and hide, and the one whose events main
// checks.
void add_windows(velmora::shell::HeadlessShell& shell) {
  for (const char* label : {"main", "recorder"}) {
    velmora::shell::WindowDescription window;
    window.label = label;
    window.visible = false;
    (void)shell.create_window(window);
  }
}

// A signed-in user, an instant probe, no tray; the overlay shown and hidden where it stands, as
// its placement on a monitor is the windows module's work, not what these figures weigh.
velmora::commands::DictationNeighbours signed_in_neighbours(velmora::shell::HeadlessShell& shell, int& uuid,
                                                            std::string foreground) {
  using namespace velmora;
  // The lambdas hold shell and uuid by reference, so both must outlive the control that receives
  // these neighbours.
  commands::DictationNeighbours neighbours;
  neighbours.place_recorder_window = [&shell](const std::optional<velmora::shell::ScreenPoint>&) {
    return shell.show("recorder");
  };
  neighbours.hide_recorder_window = [&shell] { return shell.hide("recorder"); };
  // Hides at once rather than later, as NoTimers would never run a delayed hide.
  neighbours.schedule_recorder_hide = [&shell](const std::string&) { return shell.hide("recorder"); };
  // This and the verified status below let the trigger through the sign-in gate.
  neighbours.stored_login_signed_in = [] { return true; };
  neighbours.login_session_status = [] { return state::LoginSessionStatus::verified; };
  neighbours.require_login_for_hotkey = [](records::AssistantMode) {};
  neighbours.capture_foreground_target = [foreground = std::move(foreground)] { return foreground; };
  neighbours.refresh_tray_status = [] {};
  // No helper by default, which is how the trigger runs go; time_completions puts a TakingHelper
  // here.
  neighbours.helper = []() -> commands::HelperLines* { return nullptr; };
  // The wall clock stands still, so a span taken between two of its readings is 0.
  neighbours.now_unix_ms = [] { return std::uint64_t{1'700'000'000'000}; };
  // The 24-character prefix and a 12-digit number make the 36 characters of a UUID; the first one
  // ends in 100000000001. The counter belongs to the caller, so ids do not repeat across batches.
  neighbours.new_uuid = [&uuid] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++uuid); };
  return neighbours;
}

double at(std::vector<double>& samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(static_cast<double>(samples.size() - 1) * fraction)];
}

// Microseconds of each completion; nothing when one failed.
std::optional<std::vector<double>> time_completions(bool keep_history, int samples) {
  using namespace velmora;
  using clock = std::chrono::steady_clock;
  // Declared first and so destroyed last, after the store that keeps its files in it.
  core_test::TempDir folder;
  auto credentials = std::make_shared<store::testing::Credentials>();
  store::LoadStoreOptions options;
  options.app_data = folder.path() / "com.velmora";
  options.open_history_database = history_store::make_store_history_opener();
  options.credentials = &credentials->form;
  options.seams = store::testing::test_seams();
  // Has to follow the assignment of test_seams(), which replaces the whole seams object.
  options.seams.count_visible_characters = history_store::count_visible_characters;
  auto loaded = store::open_store(folder.path(), std::move(options));
  if (!loaded.has_value()) {
    std::fprintf(stderr, "bench_dictation: the store did not load: %s\n", loaded.error().message.c_str());
    return std::nullopt;
  }
  // Points at the form inside the Credentials object but shares ownership of the whole object, so
  // the form stays valid as long as the store access holds it.
  std::shared_ptr<store::CredentialForm> form{credentials, &credentials->form};
  // The loaded store moves in here; from now on it is reached through with_store.
  auto app_state = state::new_app_state(std::make_unique<store::LocalStoreAccess>(std::move(loaded).value(), form));
  bool signed_in = false;
  app_state->with_store([&](state::StoreAccess& access) {
    store::LocalStore& local = *store::local_store_of(access);
    records::LoginState login;
    login.logged_in = true;
    login.method = "phone";
    login.account = "account-1";
    login.user_id = "1";
    login.logged_in_at = "2026-01-02T03:04:05Z";
    signed_in = store::store_login_state(local, login, false).has_value();
    // After the sign-in, which takes the account's own history setting.
    local.data.settings.keep_history = keep_history;
    // Puts the completion on the paste route; the auto_paste_succeeded check in the loop relies on
    // it.
    local.data.settings.auto_paste = true;
  });
  if (!signed_in) return std::nullopt;

  shell::HeadlessShell shell;
  add_windows(shell);
  NoTimers timers;
  // The neighbours refer to helper and uuid, so both are declared before control and destroyed
  // after it.
  TakingHelper helper;
  int uuid = 0;
  commands::DictationNeighbours neighbours = signed_in_neighbours(shell, uuid, "C:\\Windows\\notepad.exe");
  // This and the following replacements must be made before the neighbours are moved into control.
  neighbours.helper = [&helper]() -> commands::HelperLines* { return &helper; };
  neighbours.foreground_window = [] { return std::uint64_t{4242}; };
  // Reports a finished insertion without touching a clipboard or starting a worker, so the paste
  // itself costs next to nothing.
  neighbours.insert_text = [](const mirelle::InsertionRequest&) {
    return mirelle::PasteDelivery{mirelle::PasteDeliveryKind::inserted, ""};
  };
  neighbours.bind_correction_generation = [](const std::string& id) -> Result<commands::CorrectionBinding> {
    return commands::CorrectionBinding{id, "key"};
  };
  neighbours.unbind_correction_generation = [](const commands::CorrectionBinding&) {};
  neighbours.send_action_event = [](std::string_view, const nlohmann::json&) {};
  neighbours.record_first_voice_milestone = [] {};
  commands::DictationControl control(shell, timers, std::move(neighbours));
  control.mark_recorder_ready("recorder", std::nullopt);
  control.release_held_app_notices();

  std::vector<double> micros;
  for (int sample = 0; sample < samples; ++sample) {
    (void)control.handle_dictation_toggle({});
    // Starting and stopping happen before the clock starts; the completion then meets a session
    // that has already been stopped.
    control.stop_active_dictation();
    shell.run_pending();
    records::RealtimeCompletionInput input;
    input.transcript = "今天下午三点开会，记得带上季度报告";
    input.result = "今天下午三点开会，记得带上季度报告。";
    input.utterance_id = "utt-" + std::to_string(sample);
    // A new id per sample, so with history on the completions do not share one. The 9000 group
    // keeps them apart from the 8000 group of new_uuid.
    input.session_id = "00000000-0000-4000-9000-" + std::to_string(100000000000 + sample);
    input.generation_id = "gen-" + std::to_string(sample);
    // Matches the result text: 16 Chinese characters, one comma and one full stop.
    input.billed_chars = 18;
    input.audio_duration_ms = 2400;
    // Read from the session just started, so the completion carries the trace id of its own
    // dictation.
    input.trace_id = control.with_session([](commands::DictationSession& s) { return s.trace_id; });
    const auto started = clock::now();
    auto answered = control.apply_dictation_completion(*app_state, input);
    // Read before the checks, which therefore stay out of the figure.
    const auto took = clock::now() - started;
    if (!answered.has_value() || !answered.value().auto_paste_succeeded) {
      std::fprintf(stderr, "bench_dictation: a completion did not paste\n");
      return std::nullopt;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    shell.run_pending();
  }
  // Looks for the last sample's id, which for 1,000 samples ends in 100000000999. True needs both
  // the item and an open history database.
  const bool stored = app_state->with_store([&](state::StoreAccess& access) {
    auto found = store::find_history_item(*store::local_store_of(access),
                                          "00000000-0000-4000-9000-" + std::to_string(100000000000 + samples - 1));
    return found.has_value() && found.value().has_value() && store::local_store_of(access)->has_history_database();
  });
  // Works in both directions: with history on the item must be there, with history off it must
  // not.
  if (stored != keep_history) {
    std::fprintf(stderr, "bench_dictation: the history database does not hold what was kept\n");
    return std::nullopt;
  }
  return micros;
}

}  // namespace

int main() {
  using namespace velmora;
  using clock = std::chrono::steady_clock;

  constexpr int kWarmUp = 500;
  constexpr int kSamples = 10'000;
  constexpr int kBatch = 1'000;  // a fresh shell per batch keeps its event log small

  std::vector<double> micros;
  micros.reserve(kSamples);
  // Lives outside the batch loop, so ids keep counting up when a batch gets a new shell.
  int uuid = 0;
  // 10,500 triggers make 11 batches; the last one stops after 500 at the break below. The warm-up
  // lies wholly in the first batch.
  for (int batch = 0; batch * kBatch < kWarmUp + kSamples; ++batch) {
    shell::HeadlessShell shell;
    add_windows(shell);
    NoTimers timers;
    commands::DictationControl control(shell, timers, signed_in_neighbours(shell, uuid, "notepad.exe"));
    control.mark_recorder_ready("recorder", std::nullopt);

    for (int index = 0; index < kBatch; ++index) {
      const int sample = batch * kBatch + index;
      if (sample >= kWarmUp + kSamples) break;
      const auto started = clock::now();
      control.handle_hotkey_trigger(records::AssistantMode::dictate, commands::StartInputs{});
      const auto took = clock::now() - started;
      // The start event must be the last one the recorder got, which also proves that this
      // trigger, and not an earlier one, began a dictation.
      if (shell.emitted_to("recorder").back().event != "recorder:start") {
        std::fprintf(stderr, "bench_dictation: the trigger did not start a dictation\n");
        return 1;
      }
      if (sample >= kWarmUp) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      // Without the cancel and the drain, the next trigger would meet a dictation still in
      // progress.
      control.cancel_dictation_session(std::nullopt);
      shell.run_pending();
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("dictation_trigger_to_recorder_start_median %.3f us\n", micros[micros.size() / 2]);
  // Multiplies before dividing, since 99 / 100 alone is 0 in integers: 10,000 samples give index
  // 9900.
  std::printf("dictation_trigger_to_recorder_start_p99 %.3f us\n", micros[micros.size() * 99 / 100]);

  // Each call opens a store and a folder of its own, so the two settings share no history.
  auto history_off = time_completions(false, 3'000);
  if (!history_off.has_value()) return 1;
  std::printf("dictation_completion_paste_history_off_median %.3f us\n", at(*history_off, 0.5));
  std::printf("dictation_completion_paste_history_off_p99 %.3f us\n", at(*history_off, 0.99));
  auto history_on = time_completions(true, 1'000);
  if (!history_on.has_value()) return 1;
  std::printf("dictation_completion_paste_history_sqlite_median %.3f us\n", at(*history_on, 0.5));
  std::printf("dictation_completion_paste_history_sqlite_p99 %.3f us\n", at(*history_on, 0.99));
  return 0;
}
