#pragma once

// The microphone and accessibility permissions on the host's side.
//
// The host keeps two things apart: its own view of the microphone (one
// process-wide probe outcome, set by a 2.5 s probe of the chosen microphone
// or by a report that the microphone is required), which answers
// get_permission_state and request_permission; and the state the web
// interface computes and syncs, kept only to notice changes and to restart a
// dictation that a permission prompt interrupted. Accessibility needs no
// permission on this platform: always granted, never required.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/audio_capture.h"
#include "platform/uri_opener.h"
#include "records/payloads.h"

namespace velmora::permissions {

enum class MicrophoneProbeOutcome : std::uint8_t { not_probed = 0, available, no_sound, no_input_device, device_error };

// Registered state: the probe outcome, read and written with single atomic
// byte operations and no lock.
struct PermissionsState {
  static constexpr std::string_view kStateName = "velmora_lib::permissions::PermissionsState";
  std::atomic<std::uint8_t> microphone_probe_outcome{0};
  void set(MicrophoneProbeOutcome outcome) { microphone_probe_outcome.store(static_cast<std::uint8_t>(outcome)); }
};

records::PermissionState current_permission_state(const PermissionsState& permissions);

// --- the probe -------------------------------------------------------------------

// Shared between the probe and its stream's callback thread, each behind its
// own lock; `broken` marks a holder that failed part-way, and readers check
// it (the callbacks then leave the record alone).
struct ProbeSignalStats {
  std::mutex mutex;
  bool broken = false;
  std::uint64_t callbacks = 0;
  std::uint64_t samples = 0;
  float max_peak = 0.0f;
};

struct ProbeStreamError {
  std::mutex mutex;
  bool broken = false;
  std::optional<std::string> last_error;
};

// One pass over the buffer, no allocation; false for a format no probe
// stream carries.
bool add_probe_buffer(ProbeSignalStats& stats, platform::audio::SampleFormat format, const void* data,
                      std::size_t count);
platform::audio::DataCallback make_probe_data_callback(platform::audio::SampleFormat format,
                                                       std::shared_ptr<ProbeSignalStats> stats);
platform::audio::ErrorCallback make_probe_error_callback(std::shared_ptr<ProbeStreamError> error);

inline constexpr std::chrono::milliseconds kProbeListen{2500};
inline constexpr float kProbeSilencePeak = 0.008f;

// The time the probe stream runs before its findings are read: the program
// listens for kProbeListen; a test with a scripted stream waits until the
// stream has played its script, which no load on the machine can outrun.
using ProbeListen = std::function<void()>;
void listen_for_probe_window();

// For the microphone it always succeeds and records its finding in the
// outcome; for accessibility it fails with "当前平台不需要辅助功能权限。".
Result<void> probe_microphone_permission(platform::audio::AudioHost& host, PermissionsState& permissions,
                                         records::PermissionKind kind, const std::optional<std::string>& configured,
                                         const ProbeListen& listen = listen_for_probe_window);

inline constexpr std::string_view kMicrophonePrivacyUri = "ms-settings:privacy-microphone";
Result<void> open_microphone_privacy_settings(records::PermissionKind kind, platform::UriOpener& opener);

// --- reports and syncs from the web interface ----------------------------------------

struct PendingPermissionStart {
  std::string target_app_id;
  records::RecorderStartSource start_source = records::RecorderStartSource::other;
  records::AssistantMode mode = records::AssistantMode::dictate;
  friend bool operator==(const PendingPermissionStart&, const PendingPermissionStart&) = default;
};

// The two members of the dictation session that belong to the permissions,
// touched only under the session lock.
struct PermissionSessionFields {
  std::optional<records::PermissionState> permission_state;
  std::optional<PendingPermissionStart> pending_permission_start;
};

// What the session shows the permissions under its lock.
struct SessionFacts {
  std::string target_app_id;
  records::RecorderStartSource start_source = records::RecorderStartSource::other;
  records::AssistantMode mode = records::AssistantMode::dictate;
  bool recorder_idle = true;
};

// What the permission commands ask of dictation control and the windows.
// Neither holds the session lock while it emits, changes a window or starts
// a thread.
struct PermissionNeighbours {
  std::function<void(const std::function<void(PermissionSessionFields&, const SessionFacts&)>&)> with_session;
  std::function<void(const std::string& reason)> clear_active_recording_flag;
  std::function<void()> set_recorder_idle;  // and tells the recorder window
  std::function<Result<void>()> hide_recorder_window;
  std::function<Result<void>()> show_main_window;
  std::function<void(const std::string& event, const std::string& payload)> emit_all;
  std::function<void(const std::string& text)> emit_app_notice_text;
  // The deferred start: after 150 ms on a detached thread of its own.
  std::function<void(PendingPermissionStart start)> run_deferred_start;
  std::function<bool()> auto_paste;  // from a copy of the settings
};

// Registered with PermissionsState: what the permission commands reach.
struct PermissionServices {
  static constexpr std::string_view kStateName = "velmora_lib::permissions::PermissionServices";
  std::shared_ptr<platform::audio::AudioHost> host;
  std::shared_ptr<platform::UriOpener> opener;
  PermissionNeighbours neighbours;
};

void report_permission_required(PermissionsState& permissions, const PermissionNeighbours& neighbours,
                                const records::PermissionRequiredPayload& payload);
records::PermissionState sync_permission_state(const PermissionNeighbours& neighbours, const records::PermissionState& next);

// Any dictation that begins drops a pending start, so that a later sync
// never starts an older dictation by itself. Called by the dictation begin
// under the session lock.
void drop_pending_permission_start(PermissionSessionFields& fields);

}  // namespace velmora::permissions
