#pragma once

// The realtime ticket: its records, their strict decoding, the checks
// against version 1 of the realtime protocol and a configured WebSocket
// address, and the reading of one answer of the ticket endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/result.h"
#include "realtime/service_error.h"

namespace velmora::realtime {

struct ConnectionPolicy {
  std::uint64_t heartbeat_interval_ms = 0;
  std::uint64_t heartbeat_timeout_ms = 0;
  std::uint64_t idle_timeout_ms = 0;
  std::uint64_t max_lifetime_ms = 0;
  friend bool operator==(const ConnectionPolicy&, const ConnectionPolicy&) = default;
};
VELMORA_JSON_DECLARE(ConnectionPolicy)

struct AudioPolicy {
  std::string encoding;
  std::uint32_t sample_rate_hz = 0;
  std::uint8_t channels = 0;
  std::uint64_t recommended_frame_duration_ms = 0;
  std::uint64_t max_audio_frame_bytes = 0;
  std::uint64_t max_recording_duration_ms = 0;
  std::uint64_t max_audio_bytes = 0;
  friend bool operator==(const AudioPolicy&, const AudioPolicy&) = default;
};
VELMORA_JSON_DECLARE(AudioPolicy)

struct RealtimeLimits {
  std::uint32_t max_active_recordings = 0;
  std::uint32_t max_in_flight_generations = 0;
  friend bool operator==(const RealtimeLimits&, const RealtimeLimits&) = default;
};
VELMORA_JSON_DECLARE(RealtimeLimits)

struct RealtimeNegotiatedCapabilities {
  bool generation_streaming = false;
  bool segment_resume_v1 = false;
  friend bool operator==(const RealtimeNegotiatedCapabilities&, const RealtimeNegotiatedCapabilities&) = default;
};
VELMORA_JSON_DECLARE(RealtimeNegotiatedCapabilities)

struct RealtimeTicketResponse {
  std::string websocket_url;
  std::string ticket;
  std::string ticket_expires_at;
  std::uint8_t protocol_version = 0;
  ConnectionPolicy connection_policy;
  AudioPolicy audio_policy;
  RealtimeLimits limits;
  RealtimeNegotiatedCapabilities capabilities;
  friend bool operator==(const RealtimeTicketResponse&, const RealtimeTicketResponse&) = default;
};
VELMORA_JSON_DECLARE(RealtimeTicketResponse)

struct RealtimeTicketRequest {
  std::uint8_t protocol_version = 1;
  RealtimeNegotiatedCapabilities capabilities{true, true};
};
VELMORA_JSON_DECLARE(RealtimeTicketRequest)

// The answer's body as one envelope: white space around it, nothing else.
Result<RealtimeApiResponse> decode_realtime_envelope(std::string_view body);
// The envelope's data, read as a parsed value (a repeated member keeps its
// last value; members are met in byte order of their names).
Result<RealtimeTicketResponse> decode_ticket(const json::RawJson& data);

std::string write_ticket_json(const RealtimeTicketResponse& ticket);
std::string write_ticket_request_json(const RealtimeTicketRequest& request);
// {"ticketInfo":<ticket>}
std::string write_ticket_info_json(const RealtimeTicketResponse& ticket);

ServiceCommandError ticket_not_v1_error();
std::optional<ServiceCommandError> validate_ticket_v1(const RealtimeTicketResponse& ticket);
std::optional<ServiceCommandError> check_ticket_websocket_url(std::string_view configured, std::string_view ticket_url);

// One whole answer of the ticket endpoint, after the exchange: the ticket
// that passes every check, or the error that decides the call.
ServiceResult<RealtimeTicketResponse> read_ticket_answer(std::uint16_t http_status, std::string_view body,
                                                         const std::optional<std::string>& configured_websocket);

}  // namespace velmora::realtime
