/*
 * Finds out whether the microphone delivers sound by opening a short input stream, and carries
 * permission changes to the rest of the program. The stream's callbacks gather statistics and
 * errors under locks; the probe closes the stream, reduces them to one outcome and stores it, and
 * the permission state is built from that stored outcome. A start blocked by a permission is
 * parked in the session, and a later sync hands it on once the permissions suffice. Both steps
 * change session fields inside with_session and send their events after it.
 */
#include "permissions/permissions.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "common/json/record.h"
#include "common/text.h"
#include "native_audio/device_choice.h"
#include "native_audio/log_targets.h"
#include "native_audio/sample_scale.h"

namespace velmora::permissions {

using native_audio::kPermissionsTarget;
using records::AppPermission;
using records::PermissionIssue;
using records::PermissionKind;
using records::PermissionStatus;

namespace {

std::string five_decimals(float value) {
  // The largest float takes 39 digits before the point; with sign, point, five decimals and
  // terminator that is 47 bytes, so nothing is cut off.
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", static_cast<double>(value));
  return text;
}

}  // namespace

records::PermissionState current_permission_state(const PermissionsState& permissions) {
  AppPermission microphone{PermissionKind::microphone, PermissionStatus::not_determined, false, std::nullopt};
  // A stored number that matches no case leaves the microphone not determined.
  switch (static_cast<MicrophoneProbeOutcome>(permissions.microphone_probe_outcome.load())) {
    case MicrophoneProbeOutcome::available: microphone.status = PermissionStatus::granted; break;
    case MicrophoneProbeOutcome::no_sound:
      // A silent stream still opened and delivered data, so access counts as granted and only the
      // issue records the silence.
      microphone.status = PermissionStatus::granted;
      microphone.issue = PermissionIssue::no_sound;
      break;
    case MicrophoneProbeOutcome::no_input_device:
      microphone.status = PermissionStatus::unavailable;
      microphone.issue = PermissionIssue::no_input_device;
      break;
    case MicrophoneProbeOutcome::device_error:
      microphone.status = PermissionStatus::unavailable;
      microphone.issue = PermissionIssue::device_error;
      break;
    default: break;
  }
  return {microphone, AppPermission{PermissionKind::accessibility, PermissionStatus::granted, false, std::nullopt}};
}

// False means only that the format has no known sample size. Statistics marked broken return true
// but stay unchanged.
bool add_probe_buffer(ProbeSignalStats& stats, platform::audio::SampleFormat format, const void* data,
                      std::size_t count) {
  if (platform::audio::sample_bytes(format) == 0) return false;
  std::lock_guard lock(stats.mutex);
  if (stats.broken) return true;
  ++stats.callbacks;
  stats.samples += count;
  // Continues from the earlier buffers: after a peak of 0.2, samples of -0.4 and 0.3 give 0.4,
  // since the sign is dropped.
  float peak = stats.max_peak;
  native_audio::visit_full_scale(format, data, count, [&peak](std::size_t, float value) {
    const float magnitude = std::fabs(value);
    if (magnitude > peak) peak = magnitude;  // a NaN never compares greater
  });
  stats.max_peak = peak;
  return true;
}

platform::audio::DataCallback make_probe_data_callback(platform::audio::SampleFormat format,
                                                       std::shared_ptr<ProbeSignalStats> stats) {
  // The callback shares ownership of the statistics, so they exist as long as it does. The result
  // can be ignored because run_probe rejects unsupported formats before it builds a stream.
  return [format, stats = std::move(stats)](const platform::audio::InputBuffer& buffer) {
    add_probe_buffer(*stats, format, buffer.data, buffer.sample_count);
  };
}

platform::audio::ErrorCallback make_probe_error_callback(std::shared_ptr<ProbeStreamError> error) {
  return [error = std::move(error)](const std::string& text) {
    // Logged before the lock is taken, so the probe never waits on logging to read the error. A
    // later error replaces an earlier one.
    native_audio::log_warn(kPermissionsTarget, "[permissions][microphone] Windows probe stream error: " + text);
    std::lock_guard lock(error->mutex);
    if (!error->broken) error->last_error = text;
  };
}

// Blocks the calling thread. The probe takes its listening step as a parameter, so a caller can
// pass a different wait.
void listen_for_probe_window() { std::this_thread::sleep_for(kProbeListen); }

namespace {

struct ProbeFinding {
  MicrophoneProbeOutcome outcome;
  std::string message;
};

ProbeFinding run_probe(platform::audio::AudioHost& host, const std::optional<std::string>& configured,
                       const ProbeListen& listen) {
  using Outcome = MicrophoneProbeOutcome;
  const std::string trimmed = configured ? std::string(text::trim_white_space(*configured)) : std::string();
  // Absent, blank and "auto" settings, also with spaces around them, use the general device
  // choice. The comparison is case-sensitive, so "Auto" is looked up as a configured microphone.
  auto device = configured && !trimmed.empty() && trimmed != "auto"
                    ? native_audio::select_configured_microphone(host, trimmed)
                    : native_audio::resolve_capture_device(host);
  if (!device.has_value()) {
    const std::string& text = device.error().message;
    // The two failures are told apart by message text alone. If the device code words its message
    // differently, a missing microphone is reported as a device error.
    return {text.find("没有可用的麦克风") != std::string::npos ? Outcome::no_input_device : Outcome::device_error, text};
  }
  const std::string name = device.value()->name();
  auto config = device.value()->default_input_config();
  if (!config.has_value()) return {Outcome::device_error, "读取 Windows 默认麦克风配置失败：" + config.error().message};
  auto stats = std::make_shared<ProbeSignalStats>();
  auto error = std::make_shared<ProbeStreamError>();
  const auto format = config.value().format;
  // Checked before the stream is built: the callback would count nothing in such a format, and the
  // probe would wrongly report a stream without data.
  if (platform::audio::sample_bytes(format) == 0) {
    return {Outcome::device_error,
            "Windows 默认麦克风格式暂不支持：" + std::string(platform::audio::sample_format_name(format))};
  }
  auto stream = device.value()->build_input_stream(config.value(), make_probe_data_callback(format, stats),
                                                   make_probe_error_callback(error), std::chrono::milliseconds(3000));
  if (!stream.has_value()) return {Outcome::device_error, "创建 Windows 麦克风权限探测流失败：" + stream.error().message};
  if (auto started = stream.value()->start(); !started.has_value()) {
    return {Outcome::device_error, "启动 Windows 麦克风权限探测失败：" + started.error().message};
  }
  listen();
  stream.value().reset();  // no callback runs after this

  {
    // Errors are judged before the statistics, so a stream that failed partway is a device error
    // even if it had delivered sound.
    std::lock_guard lock(error->mutex);
    if (error->broken) return {Outcome::device_error, "读取 Windows 麦克风检查结果失败。"};
    if (error->last_error) return {Outcome::device_error, "Windows 麦克风输入流不可用：" + *error->last_error};
  }
  // Copied out under the lock, so that logging and the decisions below run without it.
  std::uint64_t callbacks = 0, samples = 0;
  float peak = 0;
  {
    std::lock_guard lock(stats->mutex);
    if (stats->broken) return {Outcome::device_error, "读取 Windows 麦克风信号统计失败。"};
    callbacks = stats->callbacks;
    samples = stats->samples;
    peak = stats->max_peak;
  }
  native_audio::log_info(kPermissionsTarget, "[permissions][microphone] Windows access probe completed device=" + name +
                                                 " callbacks=" + std::to_string(callbacks) +
                                                 " samples=" + std::to_string(samples) + " maxPeak=" + five_decimals(peak));
  // Must come before the peak test: without samples the peak is still 0, which would pass for a
  // silent but granted microphone.
  if (callbacks == 0 || samples == 0) return {Outcome::device_error, "Windows 麦克风输入流已启动，但没有返回音频数据。"};
  // A peak exactly at the threshold counts as sound.
  if (peak < kProbeSilencePeak) {
    return {Outcome::no_sound, "麦克风输入流可用，但没有检测到明显声音（peak=" + five_decimals(peak) + "）。"};
  }
  return {Outcome::available, {}};
}

}  // namespace

// Success means that the probe ran, not that the microphone works: the finding goes into the
// permissions, where current_permission_state reads it. Only the accessibility kind returns an
// error, and it leaves the stored outcome untouched.
Result<void> probe_microphone_permission(platform::audio::AudioHost& host, PermissionsState& permissions,
                                         PermissionKind kind, const std::optional<std::string>& configured,
                                         const ProbeListen& listen) {
  if (kind == PermissionKind::accessibility) {
    return make_error(ErrorCode::invalid_argument, "当前平台不需要辅助功能权限。");
  }
  const ProbeFinding finding = run_probe(host, configured, listen);
  if (finding.outcome != MicrophoneProbeOutcome::available) {
    native_audio::log_warn(kPermissionsTarget, "[permissions][microphone] Windows access probe failed: " + finding.message);
  }
  permissions.set(finding.outcome);
  return {};
}

Result<void> open_microphone_privacy_settings(PermissionKind kind, platform::UriOpener& opener) {
  if (kind == PermissionKind::accessibility) return make_error(ErrorCode::invalid_argument, "Windows 不需要辅助功能权限。");
  const long value = opener.open(std::string(kMicrophonePrivacyUri));
  // ShellExecuteW reports success with values above 32; 32 and below are error codes.
  if (value > 32) return {};
  return make_error(ErrorCode::unavailable, "无法打开 Windows 麦克风隐私设置（ShellExecuteW=" + std::to_string(value) + "）。");
}

// After this a later sync has no parked start to run.
void drop_pending_permission_start(PermissionSessionFields& fields) { fields.pending_permission_start.reset(); }

void report_permission_required(PermissionsState& permissions, const PermissionNeighbours& neighbours,
                                const records::PermissionRequiredPayload& payload) {
  const bool microphone = payload.kind == PermissionKind::microphone;
  // Stored first, so a state read during the steps below already shows the microphone as
  // unavailable.
  if (microphone) permissions.set(MicrophoneProbeOutcome::device_error);
  neighbours.with_session([](PermissionSessionFields& fields, const SessionFacts& facts) {
    // Keeps what is needed to repeat the start later. It replaces any start parked before, so at
    // most one waits.
    fields.pending_permission_start = PendingPermissionStart{facts.target_app_id, facts.start_source, facts.mode};
  });
  neighbours.clear_active_recording_flag(microphone ? "permission-Microphone" : "permission-Accessibility");
  neighbours.set_recorder_idle();
  (void)neighbours.hide_recorder_window();
  neighbours.emit_all("permissions:required", json::to_text(payload));
  // An accessibility report ends with the event; the main window and the notice are for the
  // microphone only.
  if (!microphone) return;
  // A window that cannot be shown is only logged, and the notice still goes out.
  if (auto shown = neighbours.show_main_window(); !shown.has_value()) {
    native_audio::log_warn(native_audio::kCommandsTarget,
                           "[permissions] failed to show main window for microphone notice: " + shown.error().message);
  }
  neighbours.emit_app_notice_text("麦克风不可用，请检查麦克风连接和系统权限。");
}

records::PermissionState sync_permission_state(const PermissionNeighbours& neighbours, const records::PermissionState& next) {
  // Read before entering the session, so the work inside it calls no other neighbour.
  const bool auto_paste = neighbours.auto_paste();
  bool changed = false;
  bool restart_required = false;
  std::optional<PendingPermissionStart> taken;
  neighbours.with_session([&](PermissionSessionFields& fields, const SessionFacts& facts) {
    // Copied before it is overwritten, because both comparisons below need the old state.
    const std::optional<records::PermissionState> previous = fields.permission_state;
    fields.permission_state = next;
    // The first sync has no previous state and always counts as a change.
    changed = !previous || *previous != next;
    // Needs a known earlier state without the grant, so a first sync that finds accessibility
    // already granted asks for no restart.
    restart_required = previous && previous->accessibility.status != PermissionStatus::granted &&
                       next.accessibility.status == PermissionStatus::granted;
    // The microphone must be granted and the recorder idle. Accessibility matters only when the
    // result would be pasted automatically: an ask start goes ahead without it, while a dictate
    // start with auto-paste on stays parked until it is granted.
    if (fields.pending_permission_start && facts.recorder_idle && next.microphone.status == PermissionStatus::granted &&
        (fields.pending_permission_start->mode == records::AssistantMode::ask || !auto_paste ||
         next.accessibility.status == PermissionStatus::granted)) {
      taken = std::move(fields.pending_permission_start);
      // Moving from an optional leaves it holding a value; without the reset the next sync would
      // run the same start again.
      fields.pending_permission_start.reset();
    }
  });
  if (changed) neighbours.emit_all("permissions:changed", json::to_text(next));
  if (restart_required) neighbours.emit_all("permissions:restart-required", "null");
  // Runs last, after the listeners have been sent the new state, and outside the session work.
  if (taken) neighbours.run_deferred_start(std::move(*taken));
  return next;
}

}  // namespace velmora::permissions
