#include "crash_reporting/http_transport.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::crash_reporting {
namespace {

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Each envelope goes out through a multi handle, so that the stop can wake
// the transfer under way and end it: the program's end never waits out a
// service that took a report and does not answer.
class HttpTransport final : public EnvelopeTransport {
 public:
  HttpTransport(CURL* handle, CURLM* multi, Dsn dsn, std::string user_agent)
      : handle_(handle), multi_(multi), dsn_(std::move(dsn)), user_agent_(std::move(user_agent)) {
    worker_ = std::thread([this] { run(); });
  }

  ~HttpTransport() override {
    shutdown();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(handle_);
  }

  void send(std::string envelope) override {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(envelope));
    wake_.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !in_flight_; });
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      wake_.notify_all();
    }
    // Ends the poll of a transfer under way; one that starts after this
    // sees the flag before it polls.
    curl_multi_wakeup(multi_);
    std::call_once(joined_, [this] { worker_.join(); });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      std::string envelope = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
      lock.unlock();
      post(envelope);
      lock.lock();
      in_flight_ = false;
      idle_.notify_all();
    }
    in_flight_ = false;
    idle_.notify_all();
  }

  // One attempt per envelope: a failed delivery is dropped, as the client's
  // contract says.
  void post(const std::string& envelope) {
    const std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + user_agent_ +
                             ", sentry_key=" + dsn_.public_key;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, dsn_.envelope_url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // A stalled service must not hold the queue for ever.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 30000L);
    if (curl_multi_add_handle(multi_, handle_) == CURLM_OK) {
      int running = 1;
      while (running > 0 && !stopping_.load()) {
        if (curl_multi_perform(multi_, &running) != CURLM_OK || running == 0) break;
        if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
      curl_multi_remove_handle(multi_, handle_);
    }
    curl_slist_free_all(headers);
  }

  CURL* handle_;
  CURLM* multi_;
  Dsn dsn_;
  std::string user_agent_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  // Written under the mutex (the worker's wait watches it), read without it
  // by the transfer loop.
  std::atomic<bool> stopping_{false};
  std::thread worker_;
  std::once_flag joined_;
};

}  // namespace

Result<std::unique_ptr<EnvelopeTransport>> make_http_transport(const Dsn& dsn, std::string user_agent) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return make_error(ErrorCode::unavailable, curl_easy_strerror(global));
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return make_error(ErrorCode::unavailable, "curl_easy_init failed");
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(handle);
    return make_error(ErrorCode::unavailable, "curl_multi_init failed");
  }
  return std::unique_ptr<EnvelopeTransport>(std::make_unique<HttpTransport>(handle, multi, dsn, std::move(user_agent)));
}

}  // namespace velmora::crash_reporting
