#include "app/telemetry_commands.h"

#include "telemetry/sender.h"
#include "telemetry/system_info.h"

namespace velmora::lib {

void get_telemetry_system_info_command(CommandCall& call) {
  call.resolve(telemetry::get_telemetry_system_info_json());
}

// Task rows run on a task thread of their own, so the request's wait blocks
// only this call.
void send_telemetry_event_command(CommandCall& call, telemetry::TelemetryEventParams event) {
  auto sent = telemetry::run_telemetry_sender(*call.app, call.app_state(), event);
  if (sent.has_value()) {
    call.resolve("null");
  } else {
    call.reply.reject_message(sent.error().message);
  }
}

void submit_feedback_command(CommandCall& call, feedback::FeedbackSubmission payload) {
  auto submitted = feedback::submit_feedback(*call.app, call.app_state(), payload);
  if (submitted.has_value()) {
    call.resolve(submitted.value());
  } else {
    call.reply.reject_message(submitted.error().message);
  }
}

}  // namespace velmora::lib
