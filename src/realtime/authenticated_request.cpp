#include "realtime/authenticated_request.h"

namespace velmora::realtime {

AccountServiceResult build_authenticated_request(const ServiceHost& host, const AccountServiceRequest& request) {
  state::HttpRequest http;
  http.method = request.method;
  http.url = write_signed_params_query(request.signed_params, request.url);
  http.timeout = request.timeout;
  http.headers = request.headers;
  if (request.body.has_value()) http.body = *request.body;
  if (request.cookie_exchange) {
    auto cookies = host.session->read_login_cookies_for_request(request.url, request.login_generation);
    if (!cookies.has_value()) return AccountServiceFailure{AccountFailureKind::cookie_read, cookies.error().message};
    if (cookies.value().has_value()) http.headers.emplace_back("Cookie", *cookies.value());
  }
  if (request.profile != env::ServerProfile::prod && request.test_user.has_value()) {
    http.headers.emplace_back("X-Nimbra-User", *request.test_user);
  }
  if (request.still_current) {
    if (auto changed = request.still_current()) return AccountServiceFailure{AccountFailureKind::session_changed, *changed};
  }
  auto exchange = host.http->start(http);
  if (!exchange.has_value()) return AccountServiceFailure{AccountFailureKind::transport, exchange.error().message};
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return AccountServiceFailure{AccountFailureKind::transport, head.error().message};
  if (request.still_current) {
    if (auto changed = request.still_current()) return AccountServiceFailure{AccountFailureKind::session_changed, *changed};
  }
  AccountServiceResponse response;
  response.status = static_cast<std::uint16_t>(head.value().status);
  response.url = std::move(head.value().url);
  response.headers = std::move(head.value().headers);
  if (request.cookie_exchange) {
    auto written =
        host.session->write_login_cookies_after_request(response.url, response.headers, request.login_generation);
    if (!written.has_value()) return AccountServiceFailure{AccountFailureKind::cookie_write, written.error().message};
  }
  auto body = exchange.value()->read_body();
  if (!body.has_value()) {
    return AccountServiceFailure{AccountFailureKind::body, body.error().message, response.status};
  }
  response.body = std::move(body).value();
  return response;
}

}  // namespace velmora::realtime
