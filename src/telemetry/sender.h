#pragma once

// The telemetry sender: one usage event, one request to the application log
// service. No queue, no retry, no local copy: an event whose request fails is
// reported to the caller and lost.
//
// Contract:
// - The store lock is held only while the device id, the acquisition
//   observation, the login state and the install channel are read; never
//   across the network.
// - An action "app_ready" starts the attribution report, whatever becomes of
//   the event's own request.
// - The sender writes no log lines.
//
// Entry point for neighbours: dictation completion calls send_action_event
// (it returns at once; the outcome is dropped).

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "store/local_store.h"
#include "telemetry/batch.h"

namespace velmora::telemetry {

// The application log service's address (a build setting, which may be
// overridden at run time: state/service_overrides.h; tests register their
// own) and the limit of one request.
struct LogServiceSettings {
  static constexpr std::string_view kStateName = "velmora_lib::telemetry::LogServiceSettings";
  std::string url;
  std::chrono::milliseconds limit{12'000};
};
LogServiceSettings log_service_settings(const state::App& app);

// "velmora/<version> CFNetwork Darwin/<kernel release>".
std::string telemetry_user_agent(std::string_view app_version, std::string_view kernel_release);

// What the sender reads under the store lock: the device id (made and saved
// when missing), the event's acquisition observation, the login state and
// the install channel.
struct TelemetryStoreFacts {
  std::string device_id;
  store::AcquisitionState acquisition;
  bool persisted = true;
  records::LoginState login;
  std::string install_channel;
};
Result<TelemetryStoreFacts> take_telemetry_store_facts(store::LocalStore& local, const TelemetryEventParams& event);

// Blocks until the log service answered (run it off the task threads).
Result<void> run_telemetry_sender(state::App& app, state::AppState& app_state, const TelemetryEventParams& event);

// Sends an action event from the blocking pool; `params` is a JSON object.
void send_action_event(state::App& app, std::string name, const nlohmann::json& params);

}  // namespace velmora::telemetry
