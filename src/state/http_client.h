#pragma once

// A shared HTTP client over libcurl. Copies of one client use the same
// connection pool, DNS cache and TLS sessions (a curl share handle), so a
// request through any copy may reuse a connection another copy opened.
//
// Contract:
// - The total time limit covers one whole request: connecting, sending and
//   receiving the response with its body. A request still running when it
//   passes fails with ErrorCode::unavailable and a message that starts with
//   "timed out". Other transport failures are ErrorCode::io_failed.
// - An HTTP error status is not a failure: the response carries it.
// - send() may be called from any thread, by any number of threads at once.
// - Everything else (TLS verification, proxy from the environment, redirects
//   not followed) stays at libcurl's defaults.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::state {

using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // names as the server sent them
  std::string body;
};

class HttpClient {
 public:
  static Result<HttpClient> create(std::chrono::milliseconds total_timeout);

  Result<HttpResponse> send(const HttpRequest& request) const;
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  struct Shared;
  HttpClient(std::shared_ptr<Shared> shared, std::chrono::milliseconds total_timeout)
      : shared_(std::move(shared)), total_timeout_(total_timeout) {}

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds total_timeout_;
};

}  // namespace velmora::state
