#include "state/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace velmora::state {
namespace {

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

// One mutex per kind of shared data, as curl's share interface asks.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  // A new status line (after a 100 Continue, say) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::size_t value_start = line.find_first_not_of(" \t", colon + 1);
  const std::size_t value_end = line.find_last_not_of("\r\n \t");
  std::string value;
  if (value_start != std::string::npos && value_end != std::string::npos && value_end >= value_start) {
    value = line.substr(value_start, value_end - value_start + 1);
  }
  headers->emplace_back(line.substr(0, colon), std::move(value));
  return size * count;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace

struct HttpClient::Shared {
  ShareLocks locks;
  CURLSH* share = nullptr;
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) {
    return make_error(ErrorCode::internal, std::string("curl_global_init: ") + curl_easy_strerror(global_init_result));
  }
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return make_error(ErrorCode::internal, "curl_share_init failed");
  const bool configured =
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->locks) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!configured) return make_error(ErrorCode::internal, "curl share handle cannot be configured");
  return HttpClient(std::move(shared), total_timeout);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  EasyHandle easy;
  if (easy.handle == nullptr) return make_error(ErrorCode::internal, "curl_easy_init failed");
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* handle = easy.handle;
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Several threads send at once: no signals for DNS time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(easy.headers, line.c_str());
    if (grown == nullptr) return make_error(ErrorCode::internal, "out of memory for request headers");
    easy.headers = grown;
  }
  if (easy.headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return make_error(ErrorCode::unavailable, "timed out after " + std::to_string(total_timeout_.count()) +
                                                  " ms: " + request.method + " " + request.url);
  }
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return make_error(ErrorCode::io_failed, request.method + " " + request.url + ": " + detail);
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace velmora::state
