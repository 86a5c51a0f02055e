/*
 * Reads the ticket endpoint's answer and accepts a ticket only after a chain of checks.
 * read_ticket_answer decodes the envelope, sorts out refusals, decodes the ticket from the
 * envelope's data, compares its address with a configured one if there is any, and finally applies
 * the v1 rules; the first failure decides the error. Field tables at the top define the JSON form
 * of the ticket, its parts and the request. The functions keep no state, so each answer is judged
 * on its own.
 */
#include "realtime/ticket.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/json/value.h"
#include "common/text.h"
#include "env/url.h"
#include "realtime/signing.h"

namespace velmora::json {

using namespace velmora::realtime;

template <>
struct Record<ConnectionPolicy> {
  static constexpr std::string_view name = "ConnectionPolicy";
  static constexpr auto fields = std::make_tuple(required("heartbeatIntervalMs", &ConnectionPolicy::heartbeat_interval_ms),
                                                 required("heartbeatTimeoutMs", &ConnectionPolicy::heartbeat_timeout_ms),
                                                 required("idleTimeoutMs", &ConnectionPolicy::idle_timeout_ms),
                                                 required("maxLifetimeMs", &ConnectionPolicy::max_lifetime_ms));
};

template <>
struct Record<AudioPolicy> {
  static constexpr std::string_view name = "AudioPolicy";
  static constexpr auto fields =
      std::make_tuple(required("encoding", &AudioPolicy::encoding), required("sampleRateHz", &AudioPolicy::sample_rate_hz),
                      required("channels", &AudioPolicy::channels),
                      required("recommendedFrameDurationMs", &AudioPolicy::recommended_frame_duration_ms),
                      required("maxAudioFrameBytes", &AudioPolicy::max_audio_frame_bytes),
                      required("maxRecordingDurationMs", &AudioPolicy::max_recording_duration_ms),
                      required("maxAudioBytes", &AudioPolicy::max_audio_bytes));
};

template <>
struct Record<RealtimeLimits> {
  static constexpr std::string_view name = "RealtimeLimits";
  static constexpr auto fields = std::make_tuple(required("maxActiveRecordings", &RealtimeLimits::max_active_recordings),
                                                 required("maxInFlightGenerations", &RealtimeLimits::max_in_flight_generations));
};

template <>
struct Record<RealtimeNegotiatedCapabilities> {
  static constexpr std::string_view name = "RealtimeNegotiatedCapabilities";
  static constexpr auto fields =
      std::make_tuple(defaulted("generationStreaming", &RealtimeNegotiatedCapabilities::generation_streaming),
                      defaulted("segmentResumeV1", &RealtimeNegotiatedCapabilities::segment_resume_v1));
};

template <>
struct Record<RealtimeTicketResponse> {
  static constexpr std::string_view name = "RealtimeTicketResponse";
  static constexpr auto fields = std::make_tuple(
      required("websocketUrl", &RealtimeTicketResponse::websocket_url), required("ticket", &RealtimeTicketResponse::ticket),
      required("ticketExpiresAt", &RealtimeTicketResponse::ticket_expires_at),
      required("protocolVersion", &RealtimeTicketResponse::protocol_version),
      required("connectionPolicy", &RealtimeTicketResponse::connection_policy),
      required("audioPolicy", &RealtimeTicketResponse::audio_policy), required("limits", &RealtimeTicketResponse::limits),
      defaulted("capabilities", &RealtimeTicketResponse::capabilities));
};

template <>
struct Record<RealtimeTicketRequest> {
  static constexpr std::string_view name = "RealtimeTicketRequest";
  static constexpr auto fields = std::make_tuple(required("protocolVersion", &RealtimeTicketRequest::protocol_version),
                                                 required("capabilities", &RealtimeTicketRequest::capabilities));
};

}  // namespace velmora::json

namespace velmora::realtime {

VELMORA_JSON_RECORD(ConnectionPolicy)
VELMORA_JSON_RECORD(AudioPolicy)
VELMORA_JSON_RECORD(RealtimeLimits)
VELMORA_JSON_RECORD(RealtimeNegotiatedCapabilities)
VELMORA_JSON_RECORD(RealtimeTicketResponse)
VELMORA_JSON_RECORD(RealtimeTicketRequest)

namespace {

// Used when JSON could not be decoded. It keeps the HTTP status of the answer and appends the
// decoder's reason, whereas ticket_not_v1_error has the same code but status 0 and a fixed text.
ServiceCommandError invalid_ticket(std::uint16_t status, std::string_view reason) {
  return ServiceCommandError{status, "TICKET_RESPONSE_INVALID", "实时语音服务返回了无效 ticket：" + std::string(reason),
                             true, ""};
}

bool blank(std::string_view text) { return text::is_valid_utf8(text) ? text::is_blank(text) : text.empty(); }

// The -1 stands for a scheme without a known default. Two such addresses without ports still
// compare as equal, while one that names a port differs from one that does not.
int default_port(std::string_view scheme) { return scheme == "wss" ? 443 : scheme == "ws" ? 80 : -1; }

}  // namespace

Result<RealtimeApiResponse> decode_realtime_envelope(std::string_view body) {
  return json::from_text<RealtimeApiResponse>(body);
}

Result<RealtimeTicketResponse> decode_ticket(const json::RawJson& data) {
  // Exceptions are turned off, so broken text comes back as a discarded value and is turned into
  // an ordinary error result.
  nlohmann::json parsed = nlohmann::json::parse(data.text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return make_error(ErrorCode::invalid_argument, "expected value");
  return json::from_value<RealtimeTicketResponse>(std::move(parsed));
}

std::string write_ticket_json(const RealtimeTicketResponse& ticket) { return json::to_text(ticket); }
std::string write_ticket_request_json(const RealtimeTicketRequest& request) { return json::to_text(request); }
std::string write_ticket_info_json(const RealtimeTicketResponse& ticket) {
  // The ticket is already JSON text, so it is inserted as an object and must not be quoted or
  // escaped.
  return "{\"ticketInfo\":" + write_ticket_json(ticket) + "}";
}

ServiceCommandError ticket_not_v1_error() {
  return local_error("TICKET_RESPONSE_INVALID", "实时语音服务返回的 ticket 不符合 v1 协议。", true);
}

std::optional<ServiceCommandError> validate_ticket_v1(const RealtimeTicketResponse& ticket) {
  auto parsed = url::parse_url(ticket.websocket_url);
  // The order matters: value() may be asked for only once the parse is known to have succeeded,
  // and the query below is read only after this check has passed.
  const bool address_ok = parsed.has_value() && (parsed.value().scheme == "ws" || parsed.value().scheme == "wss") &&
                          !parsed.value().has_fragment;
  if (!address_ok || blank(ticket.ticket)) return ticket_not_v1_error();
  const std::vector<std::string> values = ticket_query_values(parsed.value().query);
  const AudioPolicy& audio = ticket.audio_policy;
  const bool ok = values.size() == 1 && values.front() == ticket.ticket && !blank(ticket.ticket_expires_at) &&
                  ticket.protocol_version == 1 && audio.encoding == "PCM_S16LE" && audio.sample_rate_hz == 16000 &&
                  audio.channels == 1 && audio.recommended_frame_duration_ms != 0 && audio.max_audio_frame_bytes >= 2 &&
                  audio.max_recording_duration_ms != 0 && audio.max_audio_bytes != 0 &&
                  ticket.limits.max_active_recordings != 0 && ticket.limits.max_in_flight_generations != 0;
  if (!ok) return ticket_not_v1_error();
  return std::nullopt;
}

std::optional<ServiceCommandError> check_ticket_websocket_url(std::string_view configured, std::string_view ticket_url) {
  auto custom = url::parse_url(configured);
  // A bad configured address is reported before the ticket's address is looked at, and as not
  // retryable, since a new ticket would not change it.
  if (!custom.has_value()) return local_error("REALTIME_CONFIG_INVALID", "自定义 WebSocket 地址无效。", false);
  auto given = url::parse_url(ticket_url);
  if (!given.has_value()) return ticket_not_v1_error();
  const url::ParsedUrl& a = custom.value();
  const url::ParsedUrl& b = given.value();
  const bool same = a.scheme == b.scheme && a.host == b.host &&
                    a.port.value_or(default_port(a.scheme)) == b.port.value_or(default_port(b.scheme)) &&
                    a.path == b.path && url::parse_form_query(a.query) == query_pairs_without_ticket(b.query);
  if (same) return std::nullopt;
  return local_error("REALTIME_CONFIG_INVALID", "Ticket 返回的 WebSocket 地址与测试模式配置不一致。", false);
}

ServiceResult<RealtimeTicketResponse> read_ticket_answer(std::uint16_t http_status, std::string_view body,
                                                         const std::optional<std::string>& configured_websocket) {
  // Decoded before the status is tested, because a refusal may also carry an envelope with a code,
  // a message and a trace id.
  auto envelope = decode_realtime_envelope(body);
  if (http_status < 200 || http_status > 299) {
    // A body that is no envelope, such as a gateway's HTML page under 502, is passed on as none,
    // and the status alone then shapes the error.
    return map_realtime_http_error(http_status, envelope.has_value()
                                                    ? std::optional<RealtimeApiResponse>(std::move(envelope).value())
                                                    : std::nullopt);
  }
  if (!envelope.has_value()) return invalid_ticket(http_status, envelope.error().message);
  // A 2xx answer with a code other than 0 is still a refusal, and its data is then read as error
  // details and not as a ticket.
  if (envelope.value().code != 0) return map_realtime_http_error(http_status, envelope.value());
  if (!envelope.value().data.has_value()) return ticket_not_v1_error();
  auto ticket = decode_ticket(*envelope.value().data);
  if (!ticket.has_value()) return invalid_ticket(http_status, ticket.error().message);
  // Comes before the v1 rules, so a ticket that fails both is reported as a configuration error
  // that is not retryable. Without a configured address the ticket's own is taken as given,
  // subject to the v1 rules.
  if (configured_websocket.has_value()) {
    if (auto mismatch = check_ticket_websocket_url(*configured_websocket, ticket.value().websocket_url)) {
      return *mismatch;
    }
  }
  if (auto invalid = validate_ticket_v1(ticket.value())) return *invalid;
  return std::move(ticket).value();
}

}  // namespace velmora::realtime
