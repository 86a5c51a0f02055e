/*
 * Turns an account request into one HTTP exchange and sorts whatever goes wrong by the step that
 * failed. The order is fixed: cookies are read, the account guard is asked, the request is sent,
 * the guard is asked again on the head, cookies are written, and the body is read last. An HTTP
 * error status is not a failure here; it comes back as a normal response for the caller to judge.
 */
#include "realtime/authenticated_request.h"

namespace velmora::realtime {

AccountServiceResult build_authenticated_request(const ServiceHost& host, const AccountServiceRequest& request) {
  state::HttpRequest http;
  http.method = request.method;
  // The signed parameters go only into the URL that is sent; the cookie lookup below uses the
  // plain one.
  http.url = write_signed_params_query(request.signed_params, request.url);
  http.timeout = request.timeout;
  http.headers = request.headers;
  if (request.body.has_value()) http.body = *request.body;
  http.body_source = request.body_source;
  http.body_source_length = request.body_source_length;
  if (request.cookie_exchange) {
    auto cookies = host.session->read_login_cookies_for_request(request.url, request.login_generation);
    if (!cookies.has_value()) return AccountServiceFailure{AccountFailureKind::cookie_read, cookies.error().message};
    // No cookie for this URL is not an error: the request then goes out without a Cookie header.
    if (cookies.value().has_value()) http.headers.emplace_back("Cookie", *cookies.value());
  }
  if (request.profile != env::ServerProfile::prod && request.test_user.has_value()) {
    http.headers.emplace_back("X-Nimbra-User", *request.test_user);
  }
  // Comes after the cookie read, so a login change during that step still stops the request before
  // anything is sent.
  if (request.still_current) {
    if (auto changed = request.still_current()) return AccountServiceFailure{AccountFailureKind::session_changed, *changed};
  }
  auto exchange = host.http->start(http);
  if (!exchange.has_value()) return AccountServiceFailure{AccountFailureKind::transport, exchange.error().message};
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return AccountServiceFailure{AccountFailureKind::transport, head.error().message};
  // Must stay ahead of the cookie write, so that an answer to a request of the previous account
  // leaves no cookies behind.
  if (request.still_current) {
    if (auto changed = request.still_current()) return AccountServiceFailure{AccountFailureKind::session_changed, *changed};
  }
  AccountServiceResponse response;
  response.status = static_cast<std::uint16_t>(head.value().status);
  response.url = std::move(head.value().url);
  response.headers = std::move(head.value().headers);
  if (request.cookie_exchange) {
    // Uses the URL reported with the answer and the generation the request began with. Since the
    // body is read afterwards, cookies stay stored even if that read fails.
    auto written =
        host.session->write_login_cookies_after_request(response.url, response.headers, request.login_generation);
    if (!written.has_value()) {
      return AccountServiceFailure{AccountFailureKind::cookie_write, written.error().message, response.status};
    }
  }
  auto body = exchange.value()->read_body();
  if (!body.has_value()) {
    return AccountServiceFailure{AccountFailureKind::body, body.error().message, response.status};
  }
  response.body = std::move(body).value();
  return response;
}

AccountServiceRequest service_get_request(const ServiceHost& host, std::string url,
                                          const RealtimeTicketSignedParameters& params,
                                          const env::ServerConfig& config, bool cookie_exchange,
                                          std::uint64_t login_generation) {
  AccountServiceRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = host.timeouts.request;
  request.signed_params = params;
  request.headers = {{"Accept", "application/json"}};
  request.cookie_exchange = cookie_exchange;
  request.test_user = config.test_user;
  request.profile = config.profile;
  request.login_generation = login_generation;
  return request;
}

// Only transport and body failures are marked retryable. A body that breaks off after status 200
// keeps the 200 under the response code, whereas a cookie write failure goes through the
// configuration error without its status.
ServiceCommandError account_failure_error(const AccountServiceFailure& failure, const AccountFailureCodes& codes) {
  switch (failure.kind) {
    case AccountFailureKind::transport:
      return local_error(std::string(codes.transport), std::string(codes.transport_prefix) + failure.text, true);
    case AccountFailureKind::body:
      return ServiceCommandError{failure.status, std::string(codes.response),
                                 std::string(codes.body_prefix) + failure.text, true, ""};
    case AccountFailureKind::cookie_read:
    case AccountFailureKind::cookie_write:
    case AccountFailureKind::session_changed:
      break;
  }
  return local_error(std::string(codes.config), failure.text, false);
}

}  // namespace velmora::realtime
