#include "app/audio_services.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/dictation_commands.h"
#include "core/log.h"
#include "state/app_state.h"
#include "native_audio/audio_control.h"
#include "permissions/permissions.h"
#include "platform/audio_capture.h"
#include "platform/audio_scripted.h"
#include "platform/output_mute.h"
#include "platform/uri_opener.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "windows/main_window.h"
#include "windows_output_mute/output_mute.h"

namespace velmora::app {
namespace {

constexpr std::chrono::milliseconds kPermissionOpenerSettle{1000};

constexpr std::string_view kTarget = "velmora_lib::native_audio::supported";

// How long the end waits for the audio host's making after the exit stopped
// waiting for it: a device scan takes a fraction of a second, so one still
// running by then waits on a sound server that does not answer.
constexpr std::chrono::seconds kHostMakingGrace{1};

// The capture's audio host, for the exit: it ends the waits for a host still
// being made (a frozen device scan), and the end asks whether the making did.
struct CaptureHost {
  static constexpr std::string_view kStateName = "velmora_lib::native_audio::CaptureHost";
  explicit CaptureHost(std::shared_ptr<platform::audio::AudioHost> host) : host(std::move(host)) {}
  std::shared_ptr<platform::audio::AudioHost> host;
};

// A scripted microphone playing one WAV file in real time, then going
// quiet: the end-to-end tests' microphone.
std::shared_ptr<platform::audio::AudioHost> scripted_host(const char* wav_path) {
  auto host = std::make_shared<platform::audio::ScriptedAudioHost>();
  auto wav = platform::audio::load_wav_script(wav_path);
  if (!wav.has_value()) {
    core::log_warn(kTarget, "[native-audio] scripted microphone unavailable: " + wav.error().message);
    return host;
  }
  platform::audio::ScriptedDevice row;
  row.endpoint_id = "scripted";
  row.name = "Scripted microphone";
  row.config = wav.value().config;
  row.script.steps.push_back(std::move(wav.value().step));
  row.script.then_silence = false;
  host->set_devices({row});
  host->set_default("scripted");
  return host;
}

std::shared_ptr<platform::audio::AudioHost> capture_host() {
  if (const char* wav = std::getenv("VELMORA_AUDIO_SCRIPT_WAV"); wav != nullptr && *wav != '\0') {
    return scripted_host(wav);
  }
  return platform::audio::make_host_in_background([]() -> std::shared_ptr<platform::audio::AudioHost> {
    // ALSA and JACK explain every device they could not open; on a machine without a
    // sound card that is pages of configuration errors on each scan.
    auto system = platform::audio::make_system_audio_host(
        [](std::string_view message) { core::log_debug(kTarget, "[native-audio] sound library: " + std::string(message)); });
    if (system.has_value()) return system.value();
    // Without the capture library the program runs with no microphone.
    core::log_warn(kTarget, "[native-audio] PortAudio unavailable: " + system.error().message);
    return std::make_shared<platform::audio::ScriptedAudioHost>();
  });
}

// The permission commands reach the dictation session through dictation
// control, registered after the capture; before that (never in a run that
// has started) they keep the session's two members here.
permissions::PermissionNeighbours program_neighbours(state::App& app) {
  struct Fallback {
    std::mutex mutex;
    permissions::PermissionSessionFields fields;
  };
  auto fallback = std::make_shared<Fallback>();
  permissions::PermissionNeighbours ports;
  ports.with_session = [&app, fallback](const auto& work) {
    auto* control = dictation_control(app);
    if (control == nullptr) {
      std::lock_guard lock(fallback->mutex);
      work(fallback->fields, permissions::SessionFacts{});
      return;
    }
    control->with_session([&work](commands::DictationSession& s) {
      const permissions::SessionFacts facts{s.target_app_id, s.start_source, s.dictation_mode,
                                            s.status == records::RecorderStatus::idle};
      work(s.permissions, facts);
    });
  };
  ports.clear_active_recording_flag = [&app](const std::string& reason) {
    if (auto* control = dictation_control(app)) control->clear_active_recording_flag(reason);
  };
  ports.set_recorder_idle = [&app] {
    if (auto* control = dictation_control(app)) {
      (void)control->emit_recorder_status(records::RecorderStatus::idle, true, true, true);
    }
  };
  ports.hide_recorder_window = [&app]() -> Result<void> {
    if (auto* control = dictation_control(app)) return control->hide_recorder_window();
    return make_error(ErrorCode::not_found, std::string(commands::kRecorderMissing));
  };
  // The main window's own show: a minimised window comes back and takes the focus, so the
  // microphone notice sent next is seen.
  ports.show_main_window = [&app] { return windows::show_main_window(app, windows::call_site()); };
  ports.emit_all = [&app](const std::string& event, const std::string& payload) { app.shell().emit_all(event, payload); };
  ports.emit_app_notice_text = [&app](const std::string& text) {
    if (auto* control = dictation_control(app)) control->emit_app_notice(text);
  };
  ports.run_deferred_start = [&app](permissions::PendingPermissionStart start) {
    if (auto* control = dictation_control(app)) {
      control->run_deferred_start(start.mode, start.start_source, std::move(start.target_app_id));
    }
  };
  ports.auto_paste = [&app] {
    return state::app_state(app).with_store([](state::StoreAccess& access) {
      store::LocalStore* local = store::local_store_of(access);
      return local == nullptr || local->data.settings.auto_paste;
    });
  };
  return ports;
}

}  // namespace

void start_native_audio(state::App& app) {
  start_native_audio(app, {capture_host(), platform::output_mute::make_system_output_endpoints(), {}});
}

void start_native_audio(state::App& app, NativeAudioPlatform platform) {
  auto host = std::move(platform.host);
  app.manage(std::make_shared<CaptureHost>(host));
  auto mute = std::make_shared<output_mute::OutputMuteRegistry>(std::move(platform.endpoints), platform.mute_timing);
  // Registered so that the program's end can unmute what a stuck capture still holds.
  app.manage(mute);
  native_audio::CaptureSeams environment;
  environment.host = host;
  environment.emit_to = [&app](const std::string& label, const std::string& event, const std::string& payload) {
    return app.shell().emit_to(label, event, payload);
  };
  environment.spawn_output_mute = [mute] { return mute->spawn_output_mute_worker(); };
  environment.release_output_mute = [mute] { mute->release_output_mute(); };
  environment.new_uuid = store::new_uuid_v4;
  auto capture = native_audio::start_audio_control_thread(std::move(environment));
  if (!capture.has_value()) core::stop_process(capture.error().message);
  app.manage(std::make_shared<native_audio::NativeAudioCapture>(std::move(capture).value()));
  app.manage(std::make_shared<permissions::PermissionsState>());
  auto services = std::make_shared<permissions::PermissionServices>();
  services->host = host;
  // The settings page's opener runs on the blocking pool: it may hear for a
  // moment whether xdg-open found a handler, so a page that cannot be opened
  // is reported rather than answered as opened.
  services->opener = platform::make_uri_opener(kPermissionOpenerSettle);
  services->neighbours = program_neighbours(app);
  app.manage(std::move(services));
}

void stop_waiting_for_audio_host(state::App& app) {
  if (auto* held = app.try_state<CaptureHost>()) held->host->stop_waiting();
}

void stop_native_audio_captures(state::App& app, std::function<void()> stopped) {
  if (auto* capture = app.try_state<native_audio::NativeAudioCapture>()) {
    native_audio::stop_all_native_captures(*capture, std::move(stopped));
  } else if (stopped) {
    stopped();
  }
}

bool shut_down_native_audio(state::App& app, std::chrono::steady_clock::time_point deadline) {
  bool ended = true;
  auto* held = app.try_state<CaptureHost>();
  stop_waiting_for_audio_host(app);
  if (auto* capture = app.try_state<native_audio::NativeAudioCapture>()) {
    ended = native_audio::shut_down_audio_control_thread(*capture, deadline);
    if (!ended) core::log_warn(kTarget, "[native-audio] control thread did not end at exit");
  }
  // Whatever the control thread did: a capture it could not close still
  // holds its mute, and the user's playback must not stay silent.
  if (auto* mute = app.try_state<output_mute::OutputMuteRegistry>()) mute->shut_down();
  // The scan's thread runs inside the sound library, where nothing can cut
  // it: the process ends without it rather than wait for it.
  if (held != nullptr &&
      !held->host->wait_until_made(std::min(deadline, std::chrono::steady_clock::now() + kHostMakingGrace))) {
    core::log_warn(kTarget, "[native-audio] the device scan has not ended (the sound system does not answer)");
    ended = false;
  }
  return ended;
}

}  // namespace velmora::app
