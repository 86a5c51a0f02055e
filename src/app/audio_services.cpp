#include "app/audio_services.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "state/app_state.h"
#include "native_audio/audio_control.h"
#include "permissions/permissions.h"
#include "platform/audio_portaudio.h"
#include "platform/audio_scripted.h"
#include "platform/output_mute_pulse.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "windows_output_mute/output_mute.h"

namespace velmora::lib {
namespace {

constexpr std::string_view kTarget = "velmora_lib::native_audio::supported";

// A scripted microphone playing one WAV file in real time, then going
// quiet: the end-to-end tests' microphone.
std::shared_ptr<platform::audio::AudioHost> scripted_host(const char* wav_path) {
  auto host = std::make_shared<platform::audio::ScriptedAudioHost>();
  auto wav = platform::audio::load_wav_script(wav_path);
  if (!wav.has_value()) {
    log_warn(kTarget, "[native-audio] scripted microphone unavailable: " + wav.error().message);
    return host;
  }
  platform::audio::ScriptedDevice row;
  row.endpoint_id = "scripted";
  row.name = "Scripted microphone";
  row.config = wav.value().config;
  row.script.steps = {wav.value().step};
  row.script.then_silence = false;
  host->set_devices({row});
  host->set_default("scripted");
  return host;
}

std::shared_ptr<platform::audio::AudioHost> capture_host() {
  if (const char* wav = std::getenv("VELMORA_AUDIO_SCRIPT_WAV"); wav != nullptr && *wav != '\0') {
    return scripted_host(wav);
  }
  auto portaudio = platform::audio::make_portaudio_host();
  if (portaudio.has_value()) return portaudio.value();
  // Without the capture library the program runs with no microphone.
  log_warn(kTarget, "[native-audio] PortAudio unavailable: " + portaudio.error().message);
  return std::make_shared<platform::audio::ScriptedAudioHost>();
}

// Dictation control and the windows are other modules' work; until they are
// registered the permission commands keep the session's two members here.
permissions::PermissionNeighbours first_form_neighbours(state::App& app) {
  struct Session {
    std::mutex mutex;
    permissions::PermissionSessionFields fields;
  };
  auto session = std::make_shared<Session>();
  permissions::PermissionNeighbours ports;
  ports.with_session = [session](const auto& work) {
    std::lock_guard lock(session->mutex);
    work(session->fields, permissions::SessionFacts{});
  };
  ports.clear_active_recording_flag = [](const std::string&) {};
  ports.set_recorder_idle = [] {};
  ports.hide_recorder_window = [&app]() -> Result<void> {
    if (!app.shell().has_window("recorder")) return make_error(ErrorCode::not_found, "录音浮窗尚未创建。");
    return app.shell().hide("recorder");
  };
  ports.show_main_window = [&app]() -> Result<void> {
    if (!app.shell().has_window("main")) return make_error(ErrorCode::not_found, "主窗口尚未创建。");
    return app.shell().show("main");
  };
  ports.emit_all = [&app](const std::string& event, const std::string& payload) { app.shell().emit_all(event, payload); };
  ports.emit_app_notice_text = [](const std::string&) {};
  ports.run_deferred_start = [](permissions::PendingPermissionStart) {};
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
  auto host = capture_host();
  auto mute = std::make_shared<output_mute::OutputMuteRegistry>(platform::output_mute::make_pulse_output_endpoints());
  native_audio::CaptureEnvironment environment;
  environment.host = host;
  environment.emit_to = [&app](const std::string& label, const std::string& event, const std::string& payload) {
    return app.shell().emit_to(label, event, payload);
  };
  environment.spawn_output_mute = [mute] { return mute->spawn_output_mute_worker(); };
  environment.release_output_mute = [mute] { mute->release_output_mute(); };
  environment.new_uuid = store::new_uuid_v4;
  auto capture = native_audio::start_audio_control_thread(std::move(environment));
  if (!capture.has_value()) stop_process(capture.error().message);
  app.manage(std::make_shared<native_audio::NativeAudioCapture>(std::move(capture).value()));
  app.manage(std::make_shared<permissions::PermissionsState>());
  auto services = std::make_shared<permissions::PermissionServices>();
  services->host = host;
  services->opener = std::make_shared<platform::XdgUriOpener>();
  services->neighbours = first_form_neighbours(app);
  app.manage(std::move(services));
}

void stop_native_audio_captures(state::App& app) {
  if (auto* capture = app.try_state<native_audio::NativeAudioCapture>()) native_audio::stop_all_native_captures(*capture);
}

}  // namespace velmora::lib
