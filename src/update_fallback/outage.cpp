/*
 * Decides whether the gray-release service is down by probing it up to three times in a row.
 * confirm_gray_outage signs an address, hands it to probe and stops at the first result that is
 * not evidence, so a confirmed verdict needs three matching probes. probe judges a response by its
 * status and a failure by is_transient_network_error. The calling thread is blocked throughout,
 * pauses included.
 */
#include "update_fallback/outage.h"

#include <curl/curl.h>

#include <cerrno>
#include <thread>

namespace velmora::update_fallback {
namespace {

enum class ProbeOutcome { evidence, answered };

ProbeOutcome probe(const state::HttpClient& client, const std::string& address, const ProbeSettings& settings) {
  state::HttpRequest request;
  request.url = address;
  request.headers = {{"Cache-Control", "no-cache, no-store, max-age=0"},
                     {"Pragma", "no-cache"},
                     {"Accept", "application/json"},
                     {"User-Agent", settings.user_agent}};
  request.timeout = settings.timeout;
  // Declared before the exchange, so it is destroyed after it and the pointer in the request stays
  // valid for the exchange's whole life.
  state::HttpFailureDetail failure;
  request.failure = &failure;
  auto exchange = client.start(request);
  // A request that cannot even be started says nothing about the service, so it does not count as
  // evidence.
  if (!exchange.has_value()) return ProbeOutcome::answered;
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) {
    return is_transient_network_error(failure.curl_code, failure.os_errno) ? ProbeOutcome::evidence
                                                                            : ProbeOutcome::answered;
  }
  const long status = head.value().status;
  return status == 502 || status == 503 || status == 504 ? ProbeOutcome::evidence : ProbeOutcome::answered;
}

}  // namespace

bool is_connection_failure(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

bool is_transient_network_error(int curl_code, int os_errno) {
  // A time-out counts whatever the errno. Otherwise both codes matter: CURLE_COULDNT_CONNECT with
  // ECONNREFUSED is transient, with EACCES or 0 it is not.
  if (curl_code == CURLE_OPERATION_TIMEDOUT) return true;
  if (!is_connection_failure(curl_code)) return false;
  switch (os_errno) {
    case EACCES:
    case EPERM:
    case EINVAL:
      return false;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
      return true;
    default:
      break;
  }
  // A name that does not resolve is Windows Sockets' 11001 to 11004; libcurl
  // reports it by its own code, without an errno.
  return curl_code == CURLE_COULDNT_RESOLVE_HOST || curl_code == CURLE_COULDNT_RESOLVE_PROXY;
}

OutageVerdict confirm_gray_outage(const std::function<Result<std::string>()>& sign_address,
                                  const ProbeSettings& settings) {
  auto client = state::HttpClient::create(settings.timeout, settings.client);
  if (!client.has_value()) return OutageVerdict::no_client;
  for (std::size_t number = 1; number <= 3; ++number) {
    auto address = sign_address();
    if (!address.has_value()) return OutageVerdict::unconfirmed;
    if (probe(client.value(), address.value(), settings) != ProbeOutcome::evidence) return OutageVerdict::unconfirmed;
    // Probe 1 is followed by pauses[0] and probe 2 by pauses[1]; a pause after probe 3 would index
    // past the array.
    if (number < 3) {
      const auto pause = settings.pauses[number - 1];
      if (settings.sleep) {
        settings.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  if (settings.log_warn) settings.log_warn("[updater] gray-service outage confirmed; checking stable Windows feed");
  return OutageVerdict::confirmed;
}

}  // namespace velmora::update_fallback
