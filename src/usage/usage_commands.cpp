/*
 * Runs a usage query from the login check to the JSON text. run_usage_command holds the whole
 * sequence: note the login generation, read the server configuration, build the URL, send the
 * authenticated GET, check the answer and write the record out. The two public functions supply
 * only a path, a response check and a writer. The generation noted at the start is compared again
 * after the answer arrives, so a result fetched for one login is not returned after a change to
 * another.
 */
#include "usage/usage_commands.h"

#include "env/deployment.h"
#include "common/text.h"
#include "env/url.h"
#include "realtime/authenticated_request.h"

namespace velmora::usage {
namespace {

using realtime::AccountServiceFailure;
using realtime::AccountServiceResponse;

// Serves an unusable configuration, a wrong production domain and a login change alike, so only
// the message tells them apart.
ServiceCommandError config_error(std::string message) {
  return realtime::local_error("USAGE_CONFIG_INVALID", std::move(message), false);
}

template <class Record>
using Check = ServiceResult<Record> (*)(std::uint16_t, std::string_view);

template <class Record>
ServiceResult<std::string> run_usage_command(const realtime::ServiceHost& host,
                                             const realtime::RealtimeTicketSignedParameters& params,
                                             std::string_view path, Check<Record> check,
                                             std::string (*write)(const Record&)) {
  realtime::LoginSession& session = *host.session;
  // Read before the configuration and the request, so that a login change during any later step
  // can be noticed.
  const std::uint64_t generation = session.read_task_scoped_value();
  auto config = env::server_config(host.env_sources());
  if (!config.has_value()) return config_error(config.error().message);
  const std::string url = config.value().base_url + std::string(path);
  const bool on_production_domain = is_production_usage_url(url);
  // Only the prod profile is refused for a foreign domain; other profiles go on, and the request
  // is told the result through on_production_domain.
  if (config.value().profile == env::ServerProfile::prod && !on_production_domain) {
    return config_error("生产环境的用量服务必须使用 " + std::string(env::deployment::production_service_domain) +
                        " 域名。");
  }
  realtime::AccountServiceRequest request = realtime::service_get_request(
      host, url, params, config.value(), on_production_domain, generation);
  // The session is captured by reference, so it must outlive the request; the generation is
  // copied.
  request.still_current = [&session, generation] { return session.session_changed_error(generation); };
  realtime::AccountServiceResult sent = realtime::build_authenticated_request(host, request);
  if (const auto* failure = std::get_if<AccountServiceFailure>(&sent)) {
    return realtime::account_failure_error(*failure, {"USAGE_CONFIG_INVALID", "USAGE_TRANSPORT_ERROR", "无法连接用量服务：",
                                                      "USAGE_RESPONSE_INVALID", "读取用量服务响应失败："});
  }
  const auto& response = std::get<AccountServiceResponse>(sent);
  // An account change while the body was read: the body is never checked.
  if (auto changed = session.session_changed_error(generation)) return config_error(*changed);
  ServiceResult<Record> checked = check(response.status, response.body);
  // Errors leave here, because std::get would throw if the variant held no record.
  if (const auto* error = realtime::service_error_of(checked)) return *error;
  return write(std::get<Record>(checked));
}

}  // namespace

bool is_production_usage_url(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed.has_value() || parsed.value().scheme != "https" || !parsed.value().has_host()) return false;
  const std::string host = text::ascii_lower(parsed.value().host);
  const std::string_view domain = env::deployment::production_service_domain;
  // The character before the suffix must be a dot. If the domain were d.test, a.d.test has a dot
  // at index 8 - 6 - 1 = 1 and passes, while xd.test has an x at index 0 and fails. The size test
  // keeps that index from wrapping. Only the host is lowered, so the domain constant must be in
  // lower case.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

ServiceResult<std::string> get_weekly_usage(const realtime::ServiceHost& host,
                                            const realtime::RealtimeTicketSignedParameters& params) {
  return run_usage_command<WeeklyUsage>(host, params, "/api/v1/usage/weekly", check_weekly_usage_response,
                                        weekly_usage_to_json);
}

ServiceResult<std::string> get_speech_statistics(const realtime::ServiceHost& host,
                                                 const realtime::RealtimeTicketSignedParameters& params) {
  return run_usage_command<SpeechStatistics>(host, params, "/api/v1/usage/speech-statistics",
                                             check_speech_statistics_response, speech_statistics_to_json);
}

}  // namespace velmora::usage
