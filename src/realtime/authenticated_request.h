#pragma once

// The one way an account-scoped request reaches the speech and application
// service: signed parameters in the query, the login view's cookies read
// before sending and the answer's cookies written back between the answer's
// head and its body, the test user's header outside production, and one
// limit from sending to the end of the body.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "env/env.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"
#include "state/http_client.h"

namespace velmora::realtime {

struct AccountServiceRequest {
  std::string method = "GET";
  std::string url;
  std::chrono::milliseconds timeout{12'000};
  RealtimeTicketSignedParameters signed_params;
  std::vector<state::HttpHeader> headers;
  std::optional<std::string> body;
  // A body streamed from its source under its exact length, in place of `body`.
  state::HttpBodySource body_source;
  std::uint64_t body_source_length = 0;
  bool cookie_exchange = false;
  std::optional<std::string> test_user;
  env::ServerProfile profile = env::ServerProfile::invalid;
  std::uint64_t login_generation = 0;
  // Asked right before sending and again once the head has arrived; a text
  // ends the request there (the usage commands' account guard).
  std::function<std::optional<std::string>()> still_current;
};

struct AccountServiceResponse {
  std::uint16_t status = 0;
  std::string url;
  std::vector<state::HttpHeader> headers;
  std::string body;
};

enum class AccountFailureKind { cookie_read, transport, session_changed, cookie_write, body };

struct AccountServiceFailure {
  AccountFailureKind kind = AccountFailureKind::transport;
  std::string text;
  std::uint16_t status = 0;  // of the answer, for a cookie write or body failure
};

using AccountServiceResult = std::variant<AccountServiceResponse, AccountServiceFailure>;

AccountServiceResult build_authenticated_request(const ServiceHost& host, const AccountServiceRequest& request);

// A GET with Accept "application/json" under the host's request limit, for
// the configuration's test user and profile.
AccountServiceRequest service_get_request(const ServiceHost& host, std::string url,
                                          const RealtimeTicketSignedParameters& params,
                                          const env::ServerConfig& config, bool cookie_exchange,
                                          std::uint64_t login_generation);

// How one service names the operation's failures: cookie steps and account
// changes as a desktop-side configuration error with the account module's
// text, no answer as a transport error, an unreadable body as an invalid
// response of the answer's status.
struct AccountFailureCodes {
  std::string_view config;     // "REALTIME_CONFIG_INVALID"
  std::string_view transport;  // "TICKET_TRANSPORT_ERROR"
  std::string_view transport_prefix;
  std::string_view response;   // "TICKET_RESPONSE_INVALID"
  std::string_view body_prefix;
};
ServiceCommandError account_failure_error(const AccountServiceFailure& failure, const AccountFailureCodes& codes);

}  // namespace velmora::realtime
