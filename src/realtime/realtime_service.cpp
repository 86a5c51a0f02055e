/*
 * Signs requests to the speech service and fetches realtime tickets with them. Signing and ticket
 * calls both resolve the server configuration and build a signing context first, returning the
 * first error they meet. A ticket call then checks the caller's parameters against that context,
 * posts the request and parses the answer. If the service demands a login, the session is verified
 * again and the post is repeated at most once. Errors travel as values in the result, and failed
 * local steps become non-retryable configuration errors.
 */
#include "realtime/realtime_service.h"

#include "core/log.h"

namespace velmora::realtime {
namespace {

ServiceCommandError config_error(std::string message) {
  return local_error("REALTIME_CONFIG_INVALID", std::move(message), false);
}

// Either sign is enough: a 401 with another code counts, and so does AUTH_REQUIRED under another
// status.
bool auth_required(const ServiceCommandError& error) { return error.status == 401 || error.code == "AUTH_REQUIRED"; }

}  // namespace

// Works from a fresh copy of the settings on each call, so a changed server address or test mode
// applies from the next request.
Result<env::ServerConfig> current_server_config(const ServiceHost& host) {
  const ServiceSettings settings = host.copy_settings();
  return env::resolve_service_endpoint(host.env_sources(), settings.test_mode_enabled,
                                       settings.realtime_server_base_url, settings.realtime_websocket_url);
}

// The device id is the only part that can fail here; the other fields are passed on as the host
// gives them.
ServiceResult<RealtimeTicketSigningContext> build_signing_context(const ServiceHost& host) {
  auto device_id = host.ensure_device_id();
  if (!device_id.has_value()) return config_error(device_id.error().message);
  return assemble_signing_context(device_id.value(), host.app_version(), host.screen_text(), host.build_vendor());
}

ServiceResult<std::string> signing_context_for_ui(const ServiceHost& host) {
  // The configuration serves only as a gate: when it is invalid the UI gets that error, but none
  // of its values enter the JSON.
  auto config = current_server_config(host);
  if (!config.has_value()) return config_error(config.error().message);
  auto context = build_signing_context(host);
  if (const auto* error = service_error_of(context)) return *error;
  return write_signing_context_json(std::get<RealtimeTicketSigningContext>(context));
}

ServiceResult<RealtimeTicketSignedParameters> sign_service_request(const ServiceHost& host) {
  auto config = current_server_config(host);
  if (!config.has_value()) return config_error(config.error().message);
  auto context = build_signing_context(host);
  if (const auto* error = service_error_of(context)) return *error;
  auto keys = env::server_signing_keys(host.env_sources());
  if (!keys.has_value()) return config_error(keys.error().message);
  // The signature needs a timestamp, so a host without a valid wall clock ends in an error before
  // signing.
  const std::optional<std::uint64_t> now = host.wall_clock_ms();
  if (!now.has_value()) return config_error("系统时间无效，无法生成服务签名。");
  return sign_with_keys(std::get<RealtimeTicketSigningContext>(context), keys.value().key_id,
                        keys.value().secret_key, *now);
}

// Takes the device id from the caller and so, unlike the signing path, has no failure to report.
TextPairs signing_context_query_fields(const ServiceHost& host, std::string_view device_id) {
  const auto context = assemble_signing_context(device_id, host.app_version(), host.screen_text(), host.build_vendor());
  TextPairs pairs;
  for (auto& [name, value] : signing_context_fields(context)) pairs.emplace_back(name, value);
  return pairs;
}

ServiceResult<RealtimeTicketResponse> request_realtime_ticket(const ServiceHost& host, const std::string& url,
                                                              const env::ServerConfig& config,
                                                              const RealtimeTicketSignedParameters& params,
                                                              const RealtimeTicketRequest& body) {
  AccountServiceRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = host.timeouts.request;
  request.signed_params = params;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = write_ticket_request_json(body);
  request.cookie_exchange = true;
  request.test_user = config.test_user;
  request.profile = config.profile;
  // Read on each call, so the repeat after a session recovery uses the generation valid at that
  // moment and not the one of the refused attempt.
  request.login_generation = host.session->read_task_scoped_value();
  AccountServiceResult sent = build_authenticated_request(host, request);
  if (const auto* failure = std::get_if<AccountServiceFailure>(&sent)) {
    return account_failure_error(*failure, {"REALTIME_CONFIG_INVALID", "TICKET_TRANSPORT_ERROR", "无法连接实时语音服务：",
                                            "TICKET_RESPONSE_INVALID", "读取实时语音服务响应失败："});
  }
  const auto& response = std::get<AccountServiceResponse>(sent);
  // The status and body are judged together here, so a refusal by the service comes back as an
  // error in the same result type as a ticket.
  auto ticket = read_ticket_answer(response.status, response.body, config.websocket_url);
  if (const auto* value = std::get_if<RealtimeTicketResponse>(&ticket)) {
    host.log_info("[realtime] ticket acquired protocolVersion=" + std::to_string(value->protocol_version) +
                  " maxRecordingDurationMs=" + std::to_string(value->audio_policy.max_recording_duration_ms) +
                  " maxAudioBytes=" + std::to_string(value->audio_policy.max_audio_bytes));
  }
  return ticket;
}

ServiceResult<std::string> get_realtime_ticket(const ServiceHost& host, const RealtimeTicketSignedParameters& params) {
  auto config = current_server_config(host);
  if (!config.has_value()) return config_error(config.error().message);
  const std::string url = config.value().base_url + "/api/v1/realtime/tickets";
  auto context = build_signing_context(host);
  if (const auto* error = service_error_of(context)) return *error;
  // Parameters that do not fit this device's current context are rejected before any network
  // traffic.
  if (auto invalid = validate_signed_params(params, std::get<RealtimeTicketSigningContext>(context))) return *invalid;
  const RealtimeTicketRequest body;
  auto first = request_realtime_ticket(host, url, config.value(), params, body);
  // Points into the first result, which therefore has to stay alive and unchanged until the final
  // return.
  const ServiceCommandError* error = service_error_of(first);
  if (error == nullptr) return write_ticket_info_json(std::get<RealtimeTicketResponse>(first));
  if (!auth_required(*error)) return *error;

  // Read before the recovery call, so the warnings show the login state as it was when the service
  // refused the ticket.
  const std::string cached = host.cached_login() ? "true" : "false";
  const SessionRecoveryOutcome recovery = host.session->invalidate_session_after_realtime_auth_failure();
  switch (recovery.kind) {
    case SessionRecovery::confirmed: {
      host.log_info("[account][realtime-auth-required] account-state=verified retry=ticket");
      // Repeats the post with the same signed parameters and body. A second refusal is returned as
      // it is, even another 401, so the recovery cannot loop.
      auto second = request_realtime_ticket(host, url, config.value(), params, body);
      if (const auto* again = service_error_of(second)) return *again;
      return write_ticket_info_json(std::get<RealtimeTicketResponse>(second));
    }
    case SessionRecovery::signed_out:
      host.log_warn("[account][realtime-auth-required] account-state=signed-out cachedLogin=" + cached);
      break;
    case SessionRecovery::pending:
      host.log_warn("[account][realtime-auth-required] account-state=preserved verification=pending cachedLogin=" +
                    cached);
      break;
    case SessionRecovery::failed:
      host.log_warn("[account][realtime-auth-required] account-state=preserved verification=failed cachedLogin=" +
                    cached + " error=" + core::log_value(recovery.error));
      break;
  }
  // Without a confirmed session the caller gets the service's original refusal; the outcome of the
  // recovery appears only in the log.
  return *error;
}

}  // namespace velmora::realtime
