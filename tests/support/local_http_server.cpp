#include "tests/support/local_http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <utility>

#include "tests/support/test_ca.h"

namespace velmora::test_support {
namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(1);

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LocalHttpServer::Options LocalHttpServer::tls_options(const TestCa& ca) {
  Options options;
  options.tls_cert_file = ca.cert_file();
  options.tls_key_file = ca.key_file();
  return options;
}

void serve_a_first_request_alone() {
#if defined(__SANITIZE_THREAD__)
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread listening([&] { server.listen_after_bind(); });
    // A stop before the listening began would leave it listening for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    {
      httplib::Client client("127.0.0.1", port);
      (void)client.Get("/?first=1");
    }
    server.stop();
    listening.join();
  });
#endif
}

LocalHttpServer::LocalHttpServer() : LocalHttpServer(Options{}) {}

namespace {

std::unique_ptr<httplib::Server> make_server(const LocalHttpServer::Options& options) {
  if (options.tls_cert_file.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(options.tls_cert_file.c_str(), options.tls_key_file.c_str());
}

}  // namespace

LocalHttpServer::LocalHttpServer(Options options)
    : owned_server_(make_server(options)), server_(*owned_server_), tls_(!options.tls_cert_file.empty()) {
  serve_a_first_request_alone();
  if (tls_ && !owned_server_->is_valid()) {
    ADD_FAILURE() << "the TLS server cannot load " << options.tls_cert_file;
    return;
  }
  server_.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_timeout.count()));
  // An answer's head and body go out as separate writes: without this the
  // body waits on the client's delayed acknowledgement (some 40 ms).
  server_.set_tcp_nodelay(true);

  // httplib's tables are filled once, before listening; everything a test adds
  // later goes through dispatch() and our own locked table.
  Handler dispatch_all = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server_.Get(".*", dispatch_all);
  server_.Post(".*", dispatch_all);
  server_.Put(".*", dispatch_all);
  server_.Patch(".*", dispatch_all);
  server_.Delete(".*", dispatch_all);
  server_.Options(".*", dispatch_all);

  socket_t listen_socket = -1;
  server_.set_socket_options([&listen_socket](socket_t socket) {
    httplib::default_socket_options(socket);
    listen_socket = socket;
  });
  const int port = server_.bind_to_any_port("127.0.0.1");
  server_.set_socket_options(httplib::default_socket_options);
  if (port <= 0) {
    ADD_FAILURE() << "LocalHttpServer: cannot bind 127.0.0.1";
    return;
  }
  // httplib listens with a backlog of 5: a sixth client connecting at once has
  // its SYN dropped and retries a second later. Listening again only raises it.
  ::listen(listen_socket, SOMAXCONN);

  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_returned_.store(true);
  });

  // stop() is a no-op until the accept loop has started, so a server stopped
  // earlier would never end its thread: wait for is_running() here. The loop
  // starts at once or fails at once; there is nothing to time out on.
  while (!server_.is_running() && !listen_returned_.load()) std::this_thread::sleep_for(kStartPoll);
  if (!server_.is_running()) {
    thread_.join();
    ADD_FAILURE() << "LocalHttpServer: server on port " << port << " did not start listening";
    return;
  }
  port_ = port;
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string LocalHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

LocalHttpServer& LocalHttpServer::get(const std::string& path_pattern, Handler handler) {
  return on("GET", path_pattern, std::move(handler));
}
LocalHttpServer& LocalHttpServer::post(const std::string& path_pattern, Handler handler) {
  return on("POST", path_pattern, std::move(handler));
}
LocalHttpServer& LocalHttpServer::put(const std::string& path_pattern, Handler handler) {
  return on("PUT", path_pattern, std::move(handler));
}
LocalHttpServer& LocalHttpServer::patch(const std::string& path_pattern, Handler handler) {
  return on("PATCH", path_pattern, std::move(handler));
}
LocalHttpServer& LocalHttpServer::del(const std::string& path_pattern, Handler handler) {
  return on("DELETE", path_pattern, std::move(handler));
}
LocalHttpServer& LocalHttpServer::options(const std::string& path_pattern, Handler handler) {
  return on("OPTIONS", path_pattern, std::move(handler));
}

LocalHttpServer& LocalHttpServer::on(const std::string& method, const std::string& path_pattern,
                                     Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{method, std::regex(path_pattern), std::move(handler)});
  return *this;
}

LocalHttpServer& LocalHttpServer::on_any(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
  return *this;
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LocalHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LocalHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LocalHttpServer::record(const httplib::Request& request) {
  RecordedRequest recorded{
      .method = request.method,
      .path = request.path,
      .target = request.target,
      .query = request.params,
      .headers = request.headers,
      .body = request.body,
      .files = request.files,
  };
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
  }
  request_arrived_.notify_all();
}

LocalHttpServer::Handler LocalHttpServer::find_handler(httplib::Request& request) const {
  // httplib hands HEAD to the GET table; a GET route answers it unless a test
  // routed HEAD itself.
  std::vector<std::string> methods{request.method};
  if (request.method == "HEAD") methods.emplace_back("GET");
  std::lock_guard lock(mutex_);
  for (const auto& method : methods) {
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == method && std::regex_match(request.path, request.matches, it->pattern)) {
        return it->handler;
      }
    }
  }
  return fallback_;
}

void LocalHttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  record(request);
  // httplib owns this Request as a non-const local and passes it on as const;
  // writing our own route's groups into `matches` is what its router does too.
  auto& routed = const_cast<httplib::Request&>(request);
  Handler handler = find_handler(routed);
  if (!handler) {
    response.status = 404;
    // The path stays out of the body: it may hold characters JSON must escape,
    // and the recorded request already says what came.
    response.set_content(R"({"error":"not_found","message":"no handler for this path"})", "application/json");
    return;
  }
  handler(request, response);
}

}  // namespace velmora::test_support
