#pragma once

// Confirming that the gray-release update manager is out before the stable
// feed is asked: up to three probes, each a GET of a freshly signed address
// on a client of its own (short total limit, no redirects), waiting only for
// the response head. A probe is outage evidence when it is answered 502, 503
// or 504, or fails with a transient network error; anything else (the
// manager answered, or failed in a way an outage does not explain) ends the
// confirmation unconfirmed.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "state/http_client.h"

namespace velmora::update_fallback {

struct ProbeSettings {
  std::chrono::milliseconds timeout{5'000};
  // After probe 1 and probe 2; none after probe 3.
  std::array<std::chrono::milliseconds, 2> pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1'000)};
  std::string user_agent;
  state::HttpClientOptions client;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> log_warn;
};

enum class OutageVerdict { invalid = 0, confirmed, unconfirmed, no_client };

// `sign_address` gives each probe its own freshly signed address; its error
// ends the confirmation unconfirmed. A confirmed outage is logged.
OutageVerdict confirm_gray_outage(const std::function<Result<std::string>()>& sign_address,
                                  const ProbeSettings& settings);

// A libcurl failure (its CURLcode and CURLINFO_OS_ERRNO) that an outage
// explains: a time-out, or a connection failure whose cause is refused,
// reset, unreachable, aborted, not connected, timed out, or a name that does
// not resolve. A connection failure for permission, invalid input or invalid
// data (a certificate that does not verify) is not one.
bool is_transient_network_error(int curl_code, int os_errno);

// libcurl's failures to establish a connection: name resolution, connect and
// the secure handshake.
bool is_connection_failure(int curl_code);

}  // namespace velmora::update_fallback
