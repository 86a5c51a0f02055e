#pragma once

// The bodies of the speech service client's commands: thin adapters that
// build the service host from the application and hand the signed
// parameters to the realtime, usage and target-language modules.

#include "app/commands.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"

namespace velmora::app {

// What the speech service client reads of this application. `session` is
// the account module's registered LoginSession, or null while none is.
realtime::ServiceHost app_service_host(state::App& app);

void get_realtime_ticket_signing_context_command(CommandCall& call);
void get_realtime_ticket_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params);
void get_weekly_usage_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params);
void get_speech_statistics_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params);
void get_target_languages_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params);

}  // namespace velmora::app
