#include "app/telemetry_commands.h"

#include "app/command_tasks.h"
#include "telemetry/sender.h"
#include "telemetry/system_info.h"

namespace velmora::app {

void get_telemetry_system_info_command(CommandCall& call) {
  call.resolve(telemetry::get_telemetry_system_info_json(*call.app));
}

// Both rows wait on a service for seconds (an event up to 12 s, feedback two
// exchanges under the general limit). A task thread shares the pool with the
// dictation's tasks, timers and the exit task, so they wait on lanes of
// their own: events on the best-effort lane, where a pile of them waits only
// behind itself; feedback, which the user waits for, on the services lane.
void send_telemetry_event_command(CommandCall& call, telemetry::TelemetryEventParams event) {
  run_on_network_lane(call, core::NetworkLane::reporting, [event = std::move(event)](CommandCall& call) {
    auto sent = telemetry::run_telemetry_sender(*call.app, call.app_state(), event);
    if (sent.has_value()) {
      call.resolve("null");
    } else {
      call.reply.reject_message(sent.error().message);
    }
  });
}

void submit_feedback_command(CommandCall& call, feedback::FeedbackSubmission payload) {
  run_on_network_lane(call, core::NetworkLane::services, [payload = std::move(payload)](CommandCall& call) {
    auto submitted = feedback::submit_feedback(*call.app, call.app_state(), payload);
    if (submitted.has_value()) {
      call.resolve(submitted.value());
    } else {
      call.reply.reject_message(submitted.error().message);
    }
  });
}

}  // namespace velmora::app
