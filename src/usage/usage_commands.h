#pragma once

// get_weekly_usage and get_speech_statistics: one GET to the usage service,
// guarded by the login generation captured when the call starts.

#include <string>
#include <string_view>

#include "realtime/service_host.h"
#include "realtime/signing.h"
#include "usage/usage_records.h"

namespace velmora::usage {

// https on the production service domain or a subdomain of it.
bool is_production_usage_url(std::string_view url);

// The result's JSON, or the rejection's.
ServiceResult<std::string> get_weekly_usage(const realtime::ServiceHost& host,
                                            const realtime::RealtimeTicketSignedParameters& params);
ServiceResult<std::string> get_speech_statistics(const realtime::ServiceHost& host,
                                                 const realtime::RealtimeTicketSignedParameters& params);

}  // namespace velmora::usage
