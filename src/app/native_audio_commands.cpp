/*
 * Adapts the page's capture, device and permission commands to the modules that do the work.
 * Capture commands take what they need from the call and the settings on the calling thread, then
 * run on the blocking pool, where the module's result is written as JSON text and settled on the
 * reply. Permission commands first need both permission states to be registered; the two that may
 * wait go to the pool and the others answer at once. Tasks hold copies of the reply and of their
 * arguments, because the call itself may be gone when they run.
 */
#include "app/native_audio_commands.h"

#include <exception>

#include "common/json/record.h"
#include "common/json/value.h"
#include "app/command_tasks.h"
#include "native_audio/capture_commands.h"
#include "permissions/permissions.h"
#include "store/local_store_access.h"
#include "store/store_settings.h"

namespace velmora::app {
namespace {

using native_audio::NativeAudioCapture;

// A copy of the settings, taken when the command runs; the defaults when no
// store is open.
records::DictationSettings settings_copy(CommandCall& call) {
  // Returning a copy lets the caller read the settings after with_store has ended, without holding
  // a pointer into the store.
  return call.app_state().with_store([](state::StoreAccess& access) {
    store::LocalStore* local = store::local_store_of(access);
    return local != nullptr ? local->data.settings : records::DictationSettings{};
  });
}

// Runs `request` (-> Result<JSON text>) on the blocking pool with a copy of
// the handle; a task that fails is answered with `failed` and its
// description.
template <class Request>
void run_capture_request(CommandCall& call, std::string failed, Request request) {
  // The handle is copied out of the registry and moved into the task, so the task does not depend
  // on the call or on a registry lookup later.
  NativeAudioCapture handle = call.app->state<NativeAudioCapture>();
  call.app->runtime().spawn_blocking(
      [reply = call.reply, failed = std::move(failed), handle = std::move(handle), request = std::move(request)]() mutable {
        // An exception must not leave the task, or the page would get no answer to its call. The
        // catch turns it into a rejection that starts with the command's own text; an ordinary
        // error Result goes through settle instead.
        try {
          settle(reply, request(handle));
        } catch (...) {
          reply.reject_message(failed + task_error_text(std::current_exception()));
        }
      });
}

// Passes an error through untouched and calls the writer just for a value, so the serializers need
// not deal with failures.
template <class T, class Write>
Result<std::string> written(const Result<T>& reply, Write write) {
  if (!reply.has_value()) return reply.error();
  return write(reply.value());
}

// The permission states, or a not-available answer while the setup step
// that registers them has not run.
struct PermissionStates {
  // Plain pointers to states the app's registry owns. They are cheap to copy into a pool task, and
  // the states must stay registered until that task ends.
  permissions::PermissionsState* outcome;
  permissions::PermissionServices* services;
};
// Both states must be there; one alone counts as not ready. The call is already answered when this
// returns nothing, so callers just return and must not reply a second time.
std::optional<PermissionStates> permission_states(CommandCall& call) {
  auto* outcome = call.app->try_state<permissions::PermissionsState>();
  auto* services = call.app->try_state<permissions::PermissionServices>();
  if (outcome == nullptr || services == nullptr) {
    not_built(call);
    return std::nullopt;
  }
  return PermissionStates{outcome, services};
}


}  // namespace

void prepare_native_audio_capture_command(CommandCall& call, std::string trace_id) {
  const std::string microphone = settings_copy(call).microphone_device_id;
  run_capture_request(call, "原生麦克风预备任务失败：",
                      [trace = std::move(trace_id), microphone](const NativeAudioCapture& handle) {
                        return written(native_audio::request_prepare_capture(handle, trace, microphone),
                                       native_audio::serialize_prepare_result);
                      });
}

void start_native_audio_capture_command(CommandCall& call, std::string trace_id) {
  // One copy supplies both the microphone and the mute choice, so the two belong to the same
  // moment even if the settings change before the task runs. The label is copied for the same
  // reason as the reply: the call is not available on the pool.
  const auto settings = settings_copy(call);
  run_capture_request(call, "原生麦克风启动任务失败：",
                      [trace = std::move(trace_id), microphone = settings.microphone_device_id, target = call.label,
                       mute = settings.mute_other_audio_during_input](const NativeAudioCapture& handle) {
                        return written(native_audio::request_start_capture(handle, trace, microphone, target, mute),
                                       native_audio::serialize_capture_started);
                      });
}

void stop_native_audio_capture_command(CommandCall& call, std::string capture_id) {
  run_capture_request(call, "原生麦克风停止任务失败：", [id = std::move(capture_id)](const NativeAudioCapture& handle) {
    return written(native_audio::request_stop_capture(handle, id), native_audio::serialize_capture_stopped);
  });
}

// The id is optional and is handed on as it came, so the capture module decides what an absent id
// means. The success value is dropped and the page gets null.
void cancel_native_audio_capture_command(CommandCall& call, std::optional<std::string> capture_id) {
  run_capture_request(call, "原生麦克风取消任务失败：", [id = std::move(capture_id)](const NativeAudioCapture& handle) {
    return written(native_audio::request_cancel_capture(handle, id), [](const auto&) { return std::string("null"); });
  });
}

void list_audio_input_devices_command(CommandCall& call) {
  state::App* app = call.app;
  run_capture_request(call, "麦克风枚举任务失败：", [app](const NativeAudioCapture& handle) {
    native_audio::MicrophoneSettingStore store;
    // The decision and the write happen in one with_store call, so no stale setting is judged. Say
    // the stored id is "mic-a": if decide returns nothing, nothing is written and the result is
    // empty; if it returns "mic-b", the settings are stored with that id and come back as JSON
    // text. An unopened store also gives the empty result, not an error.
    store.repair = [app](const auto& decide) -> Result<std::optional<std::string>> {
      return state::app_state(*app).with_store([&](state::StoreAccess& access) -> Result<std::optional<std::string>> {
        store::LocalStore* local = store::local_store_of(access);
        if (local == nullptr) return std::optional<std::string>();
        // The change is made on a copy, so an error from update_settings is returned without this
        // code having touched the live settings.
        records::DictationSettings copy = local->data.settings;
        auto next = decide(copy.microphone_device_id);
        if (!next) return std::optional<std::string>();
        copy.microphone_device_id = *next;
        auto stored = store::update_settings(*local, std::move(copy));
        if (!stored.has_value()) return stored.error();
        // The text is written from what update_settings returned, not from the copy handed in, so
        // it shows the settings as stored.
        return std::optional<std::string>(records::write_dictation_settings_json(stored.value()));
      });
    };
    store.emit_settings_changed = [app](const std::string& settings) -> Result<void> {
      app->shell().emit_all("settings:changed", settings);
      return {};
    };
    return written(native_audio::list_and_reconcile_input_devices(handle, store),
                   native_audio::serialize_input_device_list);
  });
}

void get_permission_state_command(CommandCall& call) {
  auto states = permission_states(call);
  if (!states) return;
  call.resolve(json::to_text(permissions::current_permission_state(*states->outcome)));
}

void request_permission_command(CommandCall& call, records::PermissionKind kind) {
  auto states = permission_states(call);
  if (!states) return;
  std::optional<std::string> microphone;
  // The settings are read just for the microphone kind; for other kinds the probe gets no device.
  if (kind == records::PermissionKind::microphone) microphone = settings_copy(call).microphone_device_id;
  call.app->runtime().spawn_blocking([reply = call.reply, states = *states, kind, microphone]() mutable {
    try {
      // The probe's own value is not the reply. It is given the shared outcome state, and on
      // success the page receives the permission state read from there afterwards, in the same
      // shape get_permission_state_command gives.
      auto probed = permissions::probe_microphone_permission(*states.services->host, *states.outcome, kind, microphone);
      if (!probed.has_value()) {
        reply.reject_message(probed.error().message);
        return;
      }
      reply.resolve(json::to_text(permissions::current_permission_state(*states.outcome)));
    } catch (...) {
      reply.reject_message("权限请求任务失败：" + task_error_text(std::current_exception()));
    }
  });
}

// The opener starts the program that opens the page (xdg-open) and waits for
// it a moment at most (a handler it found may run until the page is closed);
// the start and that bounded wait are blocking work for the pool, never the
// main thread this row runs on, and the page still hears the opener's answer.
void open_permission_settings_command(CommandCall& call, records::PermissionKind kind) {
  auto states = permission_states(call);
  if (!states) return;
  // The opener is copied into the task, so the task does not reach back through the services
  // state.
  call.app->runtime().spawn_blocking([reply = call.reply, opener = states->services->opener, kind]() mutable {
    auto opened = permissions::open_microphone_privacy_settings(kind, *opener);
    if (opened.has_value()) {
      reply.resolve("null");
    } else {
      reply.reject_message(opened.error().message);
    }
  });
}

void report_permission_required_command(CommandCall& call, records::PermissionRequiredPayload payload) {
  auto states = permission_states(call);
  if (!states) return;
  permissions::report_permission_required(*states->outcome, states->services->neighbours, payload);
  call.resolve("null");
}

void sync_permission_state_command(CommandCall& call, records::PermissionState next) {
  auto states = permission_states(call);
  if (!states) return;
  // The reply is the state that the sync returns, which need not equal the one the page sent.
  call.resolve(json::to_text(permissions::sync_permission_state(states->services->neighbours, next)));
}

}  // namespace velmora::app
