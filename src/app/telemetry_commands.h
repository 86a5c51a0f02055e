#pragma once

// The bodies of the telemetry and feedback commands: thin adapters over the
// telemetry and feedback modules.

#include "app/commands.h"
#include "feedback/feedback.h"
#include "telemetry/batch.h"

namespace velmora::app {

void get_telemetry_system_info_command(CommandCall& call);
void send_telemetry_event_command(CommandCall& call, telemetry::TelemetryEventParams event);
void submit_feedback_command(CommandCall& call, feedback::FeedbackSubmission payload);

}  // namespace velmora::app
