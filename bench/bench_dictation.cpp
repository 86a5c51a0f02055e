// A shortcut trigger of a signed-in user, from handle_hotkey_trigger until
// the "recorder:start" event is handed to the shell: the sign-in gate, the
// target capture (an instant probe), the session begin, the overlay, the
// status and the start event. Between samples the dictation is cancelled
// and the main-thread queue drained. Prints "name value unit" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/dictation_control.h"
#include "shell/headless_shell.h"

namespace {

class NoTimers final : public velmora::commands::Timers {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};

}  // namespace

int main() {
  using namespace velmora;
  using clock = std::chrono::steady_clock;

  constexpr int kWarmUp = 500;
  constexpr int kSamples = 10'000;
  constexpr int kBatch = 1'000;  // a fresh shell per batch keeps its event log small

  std::vector<double> micros;
  micros.reserve(kSamples);
  int uuid = 0;
  for (int batch = 0; batch * kBatch < kWarmUp + kSamples; ++batch) {
    shell::HeadlessShell shell;
    for (const char* label : {"main", "recorder"}) {
      shell::WindowDescription window;
      window.label = label;
      window.visible = false;
      (void)shell.create_window(window);
    }
    NoTimers timers;
    commands::DictationPorts ports;
    ports.stored_login_signed_in = [] { return true; };
    ports.login_session_status = [] { return state::LoginSessionStatus::verified; };
    ports.require_login_for_hotkey = [](state::AssistantMode) {};
    ports.capture_foreground_target = [] { return std::string("notepad.exe"); };
    ports.refresh_tray_status = [] {};
    ports.helper = []() -> commands::HelperLines* { return nullptr; };
    ports.now_unix_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    ports.new_uuid = [&uuid] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++uuid); };
    commands::DictationControl control(shell, timers, std::move(ports));
    control.mark_recorder_ready("recorder", std::nullopt);

    for (int index = 0; index < kBatch; ++index) {
      const int sample = batch * kBatch + index;
      if (sample >= kWarmUp + kSamples) break;
      const auto started = clock::now();
      control.handle_hotkey_trigger(state::AssistantMode::dictate, commands::StartInputs{});
      const auto took = clock::now() - started;
      if (shell.emitted_to("recorder").back().event != "recorder:start") {
        std::fprintf(stderr, "bench_dictation: the trigger did not start a dictation\n");
        return 1;
      }
      if (sample >= kWarmUp) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      control.cancel_dictation_session(std::nullopt);
      shell.run_pending();
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("dictation_trigger_to_recorder_start_median %.3f us\n", micros[micros.size() / 2]);
  std::printf("dictation_trigger_to_recorder_start_p99 %.3f us\n", micros[micros.size() * 99 / 100]);
  return 0;
}
