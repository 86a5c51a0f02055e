#pragma once

// An in-process HTTP server on 127.0.0.1 for tests that stand in for a remote
// service. Contract:
// - The constructor returns only once the server accepts connections, on a port
//   the kernel picked; ok() is false (and the test has a failure) if it could not.
// - Handlers may be added at any time, also while requests are in flight: they
//   live in a table of ours behind a mutex, because httplib's own route tables
//   are not safe to change once it listens.
// - Every request is recorded before its handler runs, so a test can wait for a
//   request that a blocking handler has not answered yet.
// - httplib itself answers 413, before any handler or recording, to an
//   application/x-www-form-urlencoded body over 8 KiB, and merges the fields of
//   a smaller one into `query`. Send other bodies with their real type.
// - The destructor stops the server and joins its threads. A client that holds an
//   idle keep-alive connection delays that by at most the keep-alive timeout.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test_support {

class TestCa;

// cpp-httplib fills tables of its own (function-local statics, such as its set
// of request methods) on the first request a process serves, behind a guard
// inside the library, which is compiled without ThreadSanitizer: two first
// requests at once then read as a race of the library's own. Under the thread
// sanitizer this serves one request alone, once per process, on a server whose
// threads are joined before it returns, so that every later request is ordered
// after the filling; elsewhere it does nothing. Every LocalHttpServer calls it.
void serve_a_first_request_alone();

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  httplib::Params query;     // plus form fields, for a urlencoded body
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;          // empty for multipart/form-data, see files
  httplib::MultipartFormDataMap files;

  // The first value of a header, or "" when absent.
  std::string header(const std::string& name) const;
};

class LocalHttpServer {
 public:
  using Handler = httplib::Server::Handler;

  struct Options {
    // Short, so that stopping never waits long on a client's idle connection.
    std::chrono::seconds keep_alive_timeout{1};
    // PEM files of a certificate chain and its key: the server speaks HTTPS
    // (see tests/support/test_ca.h for a throw-away CA that signs one).
    std::string tls_cert_file;
    std::string tls_key_file;
  };

  // HTTPS with the server certificate `ca` signed.
  static Options tls_options(const TestCa& ca);

  LocalHttpServer();
  explicit LocalHttpServer(Options options);
  ~LocalHttpServer();

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://" in TLS mode), no trailing slash
  bool tls() const { return tls_; }

  // `path_pattern` is an ECMAScript regular expression over the whole path, as
  // with httplib's Get/Post; groups land in Request::matches. The most recently
  // added matching handler answers, so a test can override a fixture's default.
  // GET handlers also answer HEAD.
  LocalHttpServer& get(const std::string& path_pattern, Handler handler);
  LocalHttpServer& post(const std::string& path_pattern, Handler handler);
  LocalHttpServer& put(const std::string& path_pattern, Handler handler);
  LocalHttpServer& patch(const std::string& path_pattern, Handler handler);
  LocalHttpServer& del(const std::string& path_pattern, Handler handler);
  LocalHttpServer& options(const std::string& path_pattern, Handler handler);
  LocalHttpServer& on(const std::string& method, const std::string& path_pattern, Handler handler);
  // Answers whatever no route matched (otherwise: 404 with a JSON error).
  LocalHttpServer& on_any(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // True once at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops accepting, finishes requests in flight, joins. Idempotent.
  void stop();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  void dispatch(const httplib::Request& request, httplib::Response& response);
  void record(const httplib::Request& request);
  Handler find_handler(httplib::Request& request) const;

  std::unique_ptr<httplib::Server> owned_server_;
  httplib::Server& server_;
  bool tls_ = false;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = -1;

  // Guards routes_, fallback_ and requests_; handlers run outside it so one
  // slow handler never holds up another request.
  mutable std::mutex mutex_;
  mutable std::condition_variable request_arrived_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmora::test_support
