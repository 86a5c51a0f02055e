#pragma once

// The one road of every personalization request: the service URL (trusted
// hosts only in production), the account the request belongs to, checked
// with its session at every boundary, the signed query, the login cookies
// for trusted https hosts only, the whole answer, the error mapping and the
// cookie write-back after an accepted answer. Every operation may wait on
// the network or the login view: run it off the UI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/env.h"
#include "hot_words/hot_word_error.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"
#include "records/login_state.h"
#include "state/http_client.h"

namespace velmora::hot_words {

inline constexpr std::chrono::milliseconds dictionary_request_timeout{20'000};

// What a request reads of the program: the speech client's host (settings,
// environment, the general HTTP client, the account module's session) and a
// copy of the current login, taken under the app-state lock.
struct DictionaryHost {
  realtime::ServiceHost service;
  std::function<records::LoginState()> current_login;
};

struct PersonalizationAccount {
  std::string account_key;
  std::string logged_in_at;  // trimmed, never empty
  std::uint64_t session_generation = 0;
};

struct ResolvedEndpoint {
  env::ServerConfig config;
  std::string url;
};

struct DictionaryRequest {
  state::HttpRequest http;  // the signed query and fixed headers already in
  bool sends_cookies = false;
  // Adds pairs behind the signed parameters, form-encoded.
  void append_query(const std::vector<std::pair<std::string, std::string>>& pairs);
  void attach_json(std::string body);
};

struct DictionaryResponse {
  std::uint16_t status = 0;
  std::string url;  // after redirects
  std::vector<state::HttpHeader> headers;
  std::string body;
  bool from_dictionary_host = false;
};

// https on one of the three service hosts (ASCII case ignored, any port).
bool dictionary_endpoint_url(std::string_view url);

Outcome<ResolvedEndpoint> resolve_dictionary_base_url(const DictionaryHost& host, std::string_view path);
Outcome<PersonalizationAccount> capture_personalization_account(const DictionaryHost& host);
Outcome<PersonalizationAccount> check_outbox_job_account(const DictionaryHost& host, std::string_view account_key);
bool account_matches_login(const records::LoginState& login, const PersonalizationAccount& account);
Outcome<Ok> check_personalization_session(const DictionaryHost& host, const PersonalizationAccount& account);
Outcome<DictionaryRequest> build_dictionary_request(std::string url, std::string method, const DictionaryHost& host,
                                                    const PersonalizationAccount& account,
                                                    const env::ServerConfig& config,
                                                    const realtime::RealtimeTicketSignedParameters& params);
Outcome<DictionaryResponse> read_dictionary_response(const DictionaryRequest& request, const DictionaryHost& host,
                                                     const PersonalizationAccount& account);
Outcome<Ok> store_dictionary_response_cookies(const DictionaryHost& host, const PersonalizationAccount& account,
                                              const DictionaryResponse& response);
// For answers whose data nobody needs: success below 400 or above 599 with
// code 0, then the cookie write-back.
Outcome<Ok> parse_personalization_response(const DictionaryRequest& request, const DictionaryHost& host,
                                           const PersonalizationAccount& account);

HotWordCommandError account_retry_required_error(HotWordCommandError error);
HotWordCommandError account_changed_error();

// Steps 5 to 8 of a command whose answer carries data: the answer read, the
// reader's error remapped for authentication, the cookies written back.
template <class Reader>
auto send_dictionary_request(const DictionaryRequest& request, const DictionaryHost& host,
                             const PersonalizationAccount& account, Reader reader)
    -> decltype(reader(std::uint16_t{}, std::string_view{})) {
  auto response = read_dictionary_response(request, host, account);
  if (const auto* error = error_of(response)) return *error;
  const auto& answer = std::get<DictionaryResponse>(response);
  auto read = reader(answer.status, answer.body);
  if (const auto* error = error_of(read)) return account_retry_required_error(*error);
  if (auto stored = store_dictionary_response_cookies(host, account, answer); error_of(stored) != nullptr) {
    return *error_of(stored);
  }
  return read;
}

}  // namespace velmora::hot_words
