#pragma once

// The speech service client's operations over a ServiceHost: the service
// configuration, the signing context, the host's own signer, and the
// realtime ticket with its single recovery after an expired login.

#include <string>

#include "realtime/authenticated_request.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"
#include "realtime/ticket.h"

namespace velmora::realtime {

Result<env::ServerConfig> current_server_config(const ServiceHost& host);
ServiceResult<RealtimeTicketSigningContext> build_signing_context(const ServiceHost& host);
// The body of get_realtime_ticket_signing_context: the context's JSON.
ServiceResult<std::string> signing_context_for_ui(const ServiceHost& host);
ServiceResult<RealtimeTicketSignedParameters> sign_service_request(const ServiceHost& host);
// The update request signer's fields: the context of the given device id.
TextPairs signing_context_query_fields(const ServiceHost& host, std::string_view device_id);

ServiceResult<RealtimeTicketResponse> request_realtime_ticket(const ServiceHost& host, const std::string& url,
                                                              const env::ServerConfig& config,
                                                              const RealtimeTicketSignedParameters& params,
                                                              const RealtimeTicketRequest& body);

// The body of get_realtime_ticket: {"ticketInfo":...}.
ServiceResult<std::string> get_realtime_ticket(const ServiceHost& host, const RealtimeTicketSignedParameters& params);

}  // namespace velmora::realtime
