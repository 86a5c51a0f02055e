#pragma once

// A shared HTTP client over libcurl. Copies of one client use the same
// connection pool, DNS cache and TLS sessions (a curl share handle), so a
// request through any copy may reuse a connection another copy opened.
//
// Contract:
// - The total time limit covers one whole request: connecting, sending and
//   receiving the response with its body. A request still running when it
//   passes fails with ErrorCode::unavailable and a message that starts with
//   "timed out". Other transport failures are ErrorCode::io_failed. A request
//   may carry a limit of its own in place of the client's.
// - start() splits a request at its head: wait_head() returns the status and
//   headers while the body waits (libcurl paused), so the caller can act on
//   the head before it reads the body, or drop the exchange unread. The
//   limit runs from start() to the end of the body, whatever the caller does
//   in between.
// - A header value holding a control character (0x00-0x1F but tab, or 0x7F)
//   fails the request before anything is sent: libcurl would put it on the
//   wire as it is.
// - A body over the request's cap fails as io_failed, naming the cap.
// - A streamed request body goes out under its declared Content-Length; a
//   source that fails or ends early fails the request.
// - Options: a resolve map ("host:port:address" entries, libcurl's form) that
//   sends named hosts elsewhere, tests' 127.0.0.1 stand-ins for service hosts,
//   and a CA file that replaces the system's trust for every request.
// - An HTTP error status is not a failure: the response carries it.
// - send() may be called from any thread, by any number of threads at once.
// - Redirects are followed only where a request asks for it (at most 10).
// - A request made on a thread of the task runtime ends, as unavailable with
//   a message that starts with "cancelled", as soon as the runtime stops
//   (core::current_stop_token), however long its limit.
// - A request may ask for a connect limit and a stall limit (no byte for that
//   long), so that a request without a total limit still cannot hang; a
//   timeout of zero means no total limit at all.
// - A failed request fills the request's `failure` detail, when it names one,
//   with libcurl's code and the operating system's error number, for callers
//   that must tell kinds of network failure apart.
// - A client may be given a stop token (the runtime's, so that the program's
//   end is not held up by a request): once it is asked to stop, every request
//   of the client still under way fails at once with ErrorCode::unavailable
//   and a message that starts with "cancelled", and new ones fail the same.
// - Everything else (TLS verification, proxy from the environment) stays at
//   libcurl's defaults.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora::state {

using HttpHeader = std::pair<std::string, std::string>;

// Fills `buffer` with up to `capacity` bytes of a streamed body: the count
// written (0 at its end), or none when the source cannot be read, which
// ends the request as a transport failure.
using HttpBodySource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

// libcurl's result code (CURLcode) and CURLINFO_OS_ERRNO of a failed request.
struct HttpFailureDetail {
  int curl_code = 0;
  int os_errno = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // A body too large to hold (a recording), read while it is sent and
  // announced by its exact length; in place of `body` when set.
  HttpBodySource body_source;
  std::uint64_t body_source_length = 0;
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;  // none: the client's; zero: no limit
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;  // none: libcurl's
  std::optional<std::chrono::seconds> stall_timeout = std::nullopt;         // none: no stall limit
  HttpFailureDetail* failure = nullptr;
  std::optional<std::uint64_t> max_body_bytes = std::nullopt;        // none: no cap
  bool follow_redirects = false;  // the response is then the last one, its url the final address
};

struct HttpResponseHead {
  long status = 0;
  std::string url;                  // the URL that answered
  std::vector<HttpHeader> headers;  // names as the server sent them
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // names as the server sent them
  std::string body;
  std::string url;
};

// Chunks of the body as they arrive; false stops the transfer (an error).
using HttpBodySink = std::function<bool(std::string_view chunk)>;
// Bytes received so far and the announced length, when the server sent one.
using HttpProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// One request in flight. Dropping it ends the transfer.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual Result<HttpResponseHead> wait_head() = 0;
  // After wait_head(): the whole body into memory.
  virtual Result<std::string> read_body() = 0;
  // After wait_head(): the body through a sink, with progress after each chunk.
  virtual Result<void> stream_body(const HttpBodySink& sink, const HttpProgress& progress) = 0;
};

struct HttpClientOptions {
  std::vector<std::string> resolve;        // "host:port:address"
  std::optional<std::string> ca_file;      // PEM; none: the system's
  std::stop_token cancel{};                // none: requests run to their end
};

// The status as the three-digit code, one space and the standard reason
// phrase ("404 Not Found"), "<unknown status code>" for a code without one.
// Every message that quotes a response's status uses this one table.
std::string http_status_line(long status);

class HttpClient {
 public:
  static Result<HttpClient> create(std::chrono::milliseconds total_timeout, HttpClientOptions options = {});

  Result<HttpResponse> send(const HttpRequest& request) const;
  Result<std::unique_ptr<HttpExchange>> start(const HttpRequest& request) const;
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  struct Shared;
  HttpClient(std::shared_ptr<Shared> shared, std::chrono::milliseconds total_timeout)
      : shared_(std::move(shared)), total_timeout_(total_timeout) {}

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds total_timeout_;
};

}  // namespace velmora::state
