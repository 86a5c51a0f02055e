/*
 * Sends HTTP requests through libcurl, one CurlExchange per request, on the thread that waits for
 * the answer. HttpClient::start only prepares the exchange; wait_head then drives the transfer
 * until the final head is in, and read_body or stream_body drives it to its end. Both go through
 * drive, which watches the deadline and the stop tokens while libcurl calls back into on_header
 * and on_body. The exchanges of one client share connections, DNS entries and TLS sessions through
 * a share handle whose locks live in HttpClient::Shared.
 */
#include "state/http_client.h"

#include "common/text.h"
#include "core/runtime.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velmora::state {
namespace {

// curl_global_init runs once for the process. Its result is kept, so that each later create
// reports the same failure instead of trying again.
std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

// One mutex per kind of shared data, as curl's share interface asks.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

// The kind of access is ignored: readers of one kind of data also exclude each other, which a
// plain mutex makes simple and which unlock_share, not being told the kind, relies on.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
}

// libcurl sends a header value as it is: a line feed in it would start a
// header (or a request) of its own.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab is let through as ordinary white space within a value, and so are bytes from 0x80 up.
    // Other control bytes and DEL are refused.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Only visible ASCII without a colon passes. A colon would end the name early and turn the
    // rest of it into the value.
    if (byte <= 0x20 || byte >= 0x7F || c == ':') return false;
  }
  return true;
}

// Reads the three digits after the first space: "HTTP/1.1 404 Not Found" has its space at index 8,
// so indexes 9 to 11 give 404. The reason text may be missing, as in HTTP/2. Nothing is returned
// for an ordinary header line, which is how on_header tells the two apart.
std::optional<long> status_of_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return std::nullopt;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

struct HttpClient::Shared {
  ShareLocks locks;
  CURLSH* share = nullptr;
  HttpClientOptions options;
  curl_slist* resolve = nullptr;
  ~Shared() {
    curl_slist_free_all(resolve);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Not to be moved once begin has run: libcurl holds its address for the callbacks, and the
// addresses of its error buffer and body text too. The deadline starts at construction and covers
// head and body together, including any time the caller lets pass between them. A limit of zero or
// less means no deadline.
class CurlExchange final : public HttpExchange {
 public:
  CurlExchange(std::string method, std::string url, std::chrono::milliseconds limit,
               std::optional<std::uint64_t> cap, std::stop_token cancel)
      : method_(std::move(method)), url_(std::move(url)), limit_(limit), cap_(cap), cancel_(std::move(cancel)),
        deadline_(limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max()) {
    // Messages name the request without its query, which may carry signed
    // parameters and device identifiers.
    named_ = method_ + " " + url_.substr(0, url_.find_first_of("?#"));
  }

  ~CurlExchange() override {
    // The easy handle leaves the multi handle before either is cleaned up, as libcurl requires.
    // The header list goes last because the easy handle refers to it until then.
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  Result<void> begin(const HttpRequest& request, CURLSH* share, curl_slist* resolve, const std::optional<std::string>& ca_file) {
    // Kept as a member because CURLOPT_POSTFIELDS stores only the pointer; the caller's request
    // need not outlive begin for the sake of its body text.
    body_text_ = request.body;
    body_source_ = request.body_source;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return make_error(ErrorCode::internal, "curl handles cannot be made");
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A backstop: our own deadline decides, also while the transfer is paused.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    if (request.connect_timeout.has_value()) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    }
    if (request.stall_timeout.has_value()) {
      // Below one byte per second for the whole span counts as stalled.
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    failure_ = request.failure;
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlExchange::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (resolve != nullptr) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve);
    if (ca_file.has_value()) {
      // The file takes the place of the default bundle, and clearing the path keeps a default
      // certificate directory from being used beside it.
      curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file->c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    if (request.follow_redirects) {
      // Remembered for on_header, which must know whether a 3xx head is the answer or just a step
      // on the way.
      follow_redirects_ = true;
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    }
    if (method_ == "HEAD") {
      // HEAD comes first, so a body given with it is not sent.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (body_source_) {
      // The POST option selects sending a body through the read callback; for another method, such
      // as PUT, the custom request below changes only the word in the request line. The length is
      // told in advance.
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlExchange::on_body_source);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source_length));
      if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ != "GET" || !body_text_.empty()) {
      // Taken by every remaining method except a GET without a body, so a DELETE with no text goes
      // out with length 0. A GET that has text comes here too and keeps its name through the
      // custom request.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_text_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text_.size()));
      if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_name(name)) {
        return make_error(ErrorCode::invalid_argument, "invalid header name: " + name);
      }
      if (!valid_header_value(value)) {
        return make_error(ErrorCode::invalid_argument, "invalid value of the header " + name);
      }
      // libcurl reads "Name:" with nothing after it as an order to leave that header out; "Name;"
      // is its way to send the header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(headers_, line.c_str());
      // A failed append leaves the old list as it was, and headers_ still points to it for the
      // destructor to free.
      if (grown == nullptr) return make_error(ErrorCode::internal, "out of memory for request headers");
      headers_ = grown;
    }
    if (headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // Nothing is sent yet: the transfer moves only when drive calls curl_multi_perform.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return make_error(ErrorCode::internal, "curl_multi_add_handle failed");
    }
    return {};
  }

  Result<HttpResponseHead> wait_head() override {
    // Ends at the blank line after the final head, or at the end of the transfer if that comes
    // first. A body that has begun to arrive stays paused in on_body.
    if (auto driven = drive([this] { return head_done_; }); !driven.has_value()) return std::move(driven).error();
    HttpResponseHead head;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head.status);
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : url_;
    head.headers = headers_in_;
    return head;
  }

  Result<std::string> read_body() override {
    std::string body;
    // The sink never refuses, so the cap of the request is the only bound on how much is gathered
    // in memory.
    auto streamed = stream_body([&body](std::string_view chunk) {
      body.append(chunk);
      return true;
    }, nullptr);
    if (!streamed.has_value()) return std::move(streamed).error();
    return body;
  }

  Result<void> stream_body(const HttpBodySink& sink, const HttpProgress& progress) override {
    // Set before the transfer is resumed, since curl_easy_pause may deliver the waiting chunk from
    // within its own call. Both pointers borrow the caller's objects and are cleared once drive
    // returns.
    sink_ = &sink;
    progress_ = progress ? &progress : nullptr;
    body_open_ = true;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    // Never done by itself: drive returns when the transfer finishes, fails, times out or is
    // stopped.
    auto driven = drive([] { return false; });
    sink_ = nullptr;
    progress_ = nullptr;
    return driven;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    const std::string_view line(data, size * count);
    if (auto status = status_of_line(line)) {
      // A new status line (after a 100 Continue, say) starts a new block.
      self->headers_in_.clear();
      self->block_status_ = *status;
      self->block_location_ = false;
      return size * count;
    }
    if (line == "\r\n" || line == "\n") {
      // A redirect being followed is not the answer: its head is skipped.
      const bool followed = self->follow_redirects_ && self->block_status_ >= 300 && self->block_status_ < 400 &&
                            self->block_location_;
      // Blocks below 200, such as 100 Continue, are not the answer either. With redirects on, a
      // 302 with a Location is passed over, while a 304 or a 302 without one ends the wait.
      if (self->block_status_ >= 200 && !followed) self->head_done_ = true;
      return size * count;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    const std::size_t value_start = line.find_first_not_of(" \t", colon + 1);
    const std::size_t value_end = line.find_last_not_of("\r\n \t");
    std::string value;
    // For "X: " and its line end, the first search stops at the carriage return and the last one
    // at the colon. The end then lies before the start, and the value stays empty.
    if (value_start != std::string_view::npos && value_end != std::string_view::npos && value_end >= value_start) {
      value = std::string(line.substr(value_start, value_end - value_start + 1));
    }
    if (text::ascii_lower(line.substr(0, colon)) == "location") self->block_location_ = true;
    if (line.substr(0, colon) == "Content-Length" || line.substr(0, colon) == "content-length") {
      self->announced_ = std::strtoull(value.c_str(), nullptr, 10);
    }
    self->headers_in_.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    return size * count;
  }

  static std::size_t on_body_source(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    auto filled = self->body_source_(buffer, size * count);
    // Stops the transfer when the source fails. A count of 0 is libcurl's sign that the body has
    // ended.
    if (!filled.has_value()) return CURL_READFUNC_ABORT;
    return *filled;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    const std::size_t bytes = size * count;
    // The head is the caller's first: the body waits in libcurl until asked for.
    if (!self->body_open_) return CURL_WRITEFUNC_PAUSE;
    self->received_ += bytes;
    // Checked before the sink sees the chunk: with a cap of 10 and 8 bytes received, a chunk of 4
    // makes 12 and is refused whole. Returning 0 makes libcurl fail with a plain write error, and
    // the flag tells drive the real cause.
    if (self->cap_.has_value() && self->received_ > *self->cap_) {
      self->over_cap_ = true;
      return 0;
    }
    if (self->sink_ != nullptr && !(*self->sink_)(std::string_view(data, bytes))) {
      self->sink_refused_ = true;
      return 0;
    }
    if (self->progress_ != nullptr) (*self->progress_)(self->received_, self->announced_);
    return bytes;
  }

  Error timed_out() const {
    note_failure(CURLE_OPERATION_TIMEDOUT);
    if (limit_.count() <= 0) return make_error(ErrorCode::unavailable, "timed out (no connection or no data): " + named_);
    return make_error(ErrorCode::unavailable,
                      "timed out after " + std::to_string(limit_.count()) + " ms: " + named_);
  }

  void note_failure(CURLcode code) const {
    // The detail belongs to the caller and is optional. It is written when the exchange fails, so
    // it must stay alive as long as the exchange is driven.
    if (failure_ == nullptr) return;
    failure_->curl_code = static_cast<int>(code);
    long os_errno = 0;
    if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    failure_->os_errno = static_cast<int>(os_errno);
  }

  Error cancelled() const {
    note_failure(CURLE_ABORTED_BY_CALLBACK);
    return make_error(ErrorCode::unavailable, "cancelled, the program is ending: " + named_);
  }

  // Runs the transfer on the calling thread until done() holds, the transfer ends, or a stop or
  // the deadline cuts it short. It can be called again to go on from where it left off, which is
  // how the body follows the head. Stops are looked at before each round of work and the deadline
  // after it, so data that has already arrived is handled first.
  template <class Done>
  Result<void> drive(Done done) {
    // The runtime's stop breaks the poll at once, so that the thread waiting
    // here comes free within the stop's bound instead of at the request's
    // limit: the stop of the runtime whose thread this is, or the one the
    // client was given.
    const std::stop_token stop = core::current_stop_token();
    // These callbacks run on the thread that asks for the stop; curl_multi_wakeup is the multi
    // call libcurl allows from another thread. Both are unregistered when drive returns, so
    // neither can reach multi_ afterwards.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
    std::stop_callback wake_on_cancel(cancel_, [this] { curl_multi_wakeup(multi_); });
    while (!done()) {
      // The transfer may have ended during wait_head already, as with an empty body. Its stored
      // result is then judged below without another perform.
      if (finished_) break;
      if (stop.stop_requested() || cancel_.stop_requested()) return cancelled();
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        return make_error(ErrorCode::io_failed, named_ + ": curl_multi_perform failed");
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = message->data.result;
        }
      }
      if (finished_) break;
      // Asked again right after the work, so a head that has just arrived is not held up by the
      // poll.
      if (done()) return {};
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (remaining.count() <= 0) return timed_out();
      // Waits no longer than the time left: 250 ms before the deadline it polls for 250 ms,
      // otherwise for a second at most. With no deadline the remainder is enormous, and the bound
      // also keeps it within an int.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long long>(remaining.count(), 1000)), nullptr);
    }
    if (finished_ && result_ != CURLE_OK) {
      // The two refusals come before the general case because libcurl reports both as the same
      // write error, which would hide the reason.
      if (over_cap_) {
        return make_error(ErrorCode::io_failed, named_ + ": the body exceeds " + std::to_string(*cap_) + " bytes");
      }
      if (sink_refused_) return make_error(ErrorCode::io_failed, named_ + ": the body was refused");
      // libcurl's own limits, for connecting or for a stalled transfer, are reported in the same
      // form as our deadline.
      if (result_ == CURLE_OPERATION_TIMEDOUT) return timed_out();
      note_failure(result_);
      const std::string detail = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result_);
      return make_error(ErrorCode::io_failed, named_ + ": " + detail);
    }
    // Reached unfinished only when done() held on entry, as in a second wait_head. The deadline
    // counts even then.
    if (Clock::now() > deadline_ && !finished_) return timed_out();
    return {};
  }

  std::string method_;
  std::string url_;
  std::string named_;
  std::chrono::milliseconds limit_;
  std::optional<std::uint64_t> cap_;
  std::stop_token cancel_;
  Clock::time_point deadline_;
  std::string body_text_;
  HttpBodySource body_source_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {0};
  std::vector<HttpHeader> headers_in_;
  // Status and Location of the header block now being read; a new status line resets both, so a
  // redirect's values do not reach the next answer.
  long block_status_ = 0;
  bool block_location_ = false;
  bool follow_redirects_ = false;
  bool head_done_ = false;
  bool body_open_ = false;
  bool finished_ = false;
  bool over_cap_ = false;
  bool sink_refused_ = false;
  CURLcode result_ = CURLE_OK;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> announced_;
  const HttpBodySink* sink_ = nullptr;
  const HttpProgress* progress_ = nullptr;
  HttpFailureDetail* failure_ = nullptr;
};

}  // namespace

std::string http_status_line(long status) {
  static const std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  // Stays when the table has no entry: 404 gives "404 Not Found", 599 gives "599 <unknown status
  // code>".
  std::string_view reason = "<unknown status code>";
  for (const auto& [code, text] : kReasons) {
    if (code == status) reason = text;
  }
  char code[8];
  // Pads to three digits, so 0 is written "000".
  std::snprintf(code, sizeof code, "%03ld", status);
  return std::string(code) + " " + std::string(reason);
}

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout, HttpClientOptions options) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) {
    return make_error(ErrorCode::internal, std::string("curl_global_init: ") + curl_easy_strerror(global_init_result));
  }
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return make_error(ErrorCode::internal, "curl_share_init failed");
  // The lock functions and their data are set before any sharing is switched on. The locks sit in
  // the same heap object as the share handle, so their address holds when the client is moved.
  const bool configured =
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->locks) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!configured) return make_error(ErrorCode::internal, "curl share handle cannot be configured");
  for (const std::string& entry : options.resolve) {
    curl_slist* grown = curl_slist_append(shared->resolve, entry.c_str());
    // The early return frees what was gathered so far, as Shared owns both the list and the share
    // handle.
    if (grown == nullptr) return make_error(ErrorCode::internal, "out of memory for the resolve map");
    shared->resolve = grown;
  }
  shared->options = std::move(options);
  return HttpClient(std::move(shared), total_timeout);
}

Result<std::unique_ptr<HttpExchange>> HttpClient::start(const HttpRequest& request) const {
  // A timeout in the request replaces the client's total limit instead of adding to it.
  auto exchange = std::make_unique<CurlExchange>(request.method, request.url, request.timeout.value_or(total_timeout_),
                                                 request.max_body_bytes, shared_->options.cancel);
  if (auto begun = exchange->begin(request, shared_->share, shared_->resolve, shared_->options.ca_file); !begun.has_value()) return std::move(begun).error();
  return std::unique_ptr<HttpExchange>(std::move(exchange));
}

// The whole exchange in one call, with the body gathered in memory. An error means the exchange
// itself failed: a 404 or 500 comes back as an ordinary response, and its status is for the caller
// to check.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto exchange = start(request);
  if (!exchange.has_value()) return std::move(exchange).error();
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return std::move(head).error();
  auto body = exchange.value()->read_body();
  if (!body.has_value()) return std::move(body).error();
  HttpResponse response;
  response.status = head.value().status;
  response.headers = std::move(head.value().headers);
  response.url = std::move(head.value().url);
  response.body = std::move(body).value();
  return response;
}

}  // namespace velmora::state
