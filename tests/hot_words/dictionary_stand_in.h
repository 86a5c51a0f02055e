/*
 * Lets dictionary client tests run against a real local HTTP server. The constructor starts the
 * server, builds an HTTP client that can reach it, and then puts the server's address into the
 * script settings, so each step needs the one before. host() joins script, client, session and
 * current login into a DictionaryHost, while answer() sets up the replies. The login is the state
 * tests may change while a host is in use, so a mutex guards it.
 */
#pragma once

// A dictionary service on 127.0.0.1 and a DictionaryHost that reaches it:
// over plain HTTP (local profile, no cookies) or over TLS under a trusted
// service name (resolve map and a throw-away CA), with the speech client's
// scripted login session and a login the test can change.

#include <memory>
#include <mutex>
#include <string>

#include "env/deployment.h"
#include "hot_words/dictionary_client.h"
#include "realtime/signing.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace velmora::hot_words::testing {

// The fixed default time makes two calls for one user give equal logins; pass another `at` to
// model a later login by the same user.
inline records::LoginState signed_in_login(const std::string& user, const std::string& at = "2026-01-01T00:00:00Z") {
  records::LoginState login;
  login.logged_in = true;
  login.user_id = user;
  login.logged_in_at = at;
  return login;
}

inline realtime::RealtimeTicketSignedParameters test_params() {
  return realtime::sign_with_keys(realtime::assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"), "kid",
                                  "secret", 1'700'000'000'000ULL);
}

struct DictionaryStandIn {
  // `host_name` empty: plain HTTP on 127.0.0.1; else TLS under that name.
  explicit DictionaryStandIn(const std::string& host_name = "") : name(host_name) {
    if (!name.empty()) {
      ca = std::make_unique<test_support::TestCa>(std::vector<std::string>{name});
      server = std::make_unique<test_support::LocalHttpServer>(test_support::LocalHttpServer::tls_options(*ca));
      http = state::HttpClient::create(std::chrono::seconds(10),
                                       {{name + ":" + std::to_string(server->port()) + ":127.0.0.1"}, ca->ca_file()})
                 .value();
      script.settings = {true, base_url(), ""};
    } else {
      server = std::make_unique<test_support::LocalHttpServer>();
      http = state::HttpClient::create(std::chrono::seconds(10)).value();
      script.settings = {true, server->base_url(), ""};
    }
    script.variables["NIMBRA_APP_ENV"] = "test";
    script.variables["NIMBRA_TEST_USER"] = "tester";
    session.deadline = std::chrono::milliseconds(150);
    session.cookie_text = "sid=1; uid=2";
  }

  std::string base_url() const {
    // Under TLS the URL must carry the name the certificate was issued for, not 127.0.0.1.
    return name.empty() ? server->base_url() : "https://" + name + ":" + std::to_string(server->port());
  }

  DictionaryHost host() {
    return {realtime::testing::make_host(script, http, session), [this] {
              std::lock_guard lock(login_mutex);
              return login;
            }};
  }

  void set_login(records::LoginState next) {
    std::lock_guard lock(login_mutex);
    login = std::move(next);
  }

  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    server->on(method, path, [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
      // The cookie differs from the session's "sid=1", so a test can tell whether a reply's cookie
      // was taken over.
      response.set_header("Set-Cookie", "sid=3; Path=/");
    });
  }

  std::string name;
  std::unique_ptr<test_support::TestCa> ca;
  std::unique_ptr<test_support::LocalHttpServer> server;
  state::HttpClient http = state::HttpClient::create(std::chrono::seconds(10)).value();
  realtime::testing::HostScript script;
  realtime::testing::ScriptedLoginSession session;
  std::mutex login_mutex;
  records::LoginState login = signed_in_login("alice");
};

// Turns a null pointer into a recognisable value, so comparing with an expected error fails with a
// readable message instead of dereferencing null.
inline HotWordCommandError error_or_none(const HotWordCommandError* error) {
  return error == nullptr ? HotWordCommandError{9999, "no error", "", false, ""} : *error;
}

}  // namespace velmora::hot_words::testing
