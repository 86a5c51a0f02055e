#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "state/http_client.h"
#include "tests/support/local_http_server.h"

namespace {

using velmora::state::HttpClient;
using velmora::state::HttpRequest;
using velmora::test_support::LocalHttpServer;

TEST(HttpClient, SendsTheRequestAndReturnsStatusHeadersAndBody_ErrorStatusIncluded) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 418;
    response.set_header("X-Seen", request.get_header_value("X-Trace"));
    response.set_content("got " + request.body, "text/plain");
  });
  auto client = HttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value());

  HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/echo";
  request.headers = {{"X-Trace", "t-1"}, {"Content-Type", "text/plain"}};
  request.body = "hello";
  auto response = client.value().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response.value().status, 418);
  EXPECT_EQ(response.value().body, "got hello");
  bool seen = false;
  for (const auto& [name, value] : response.value().headers) seen = seen || (name == "X-Seen" && value == "t-1");
  EXPECT_TRUE(seen);
}

TEST(HttpClient, FailsWithATimeOut_WhenTheWholeRequestTakesLongerThanItsLimit) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  // Headers come at once; the body trickles, so only a limit over the whole
  // request (not a connect or first-byte limit) catches it.
  server.get("/slow", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sink.write("x", 1);
      return true;
    });
  });
  auto client = HttpClient::create(std::chrono::milliseconds(400));
  ASSERT_TRUE(client.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto response = client.value().send({"GET", server.base_url() + "/slow", {}, {}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, ErrorCode::unavailable);
  EXPECT_EQ(response.error().message.rfind("timed out", 0), 0u) << response.error().message;
  EXPECT_LT(took, std::chrono::milliseconds(1'500));
  EXPECT_GE(took, std::chrono::milliseconds(350));
  server.stop();
}

TEST(HttpClient, CopiesShareOneConnectionPool) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  std::mutex mutex;
  std::set<int> client_ports;
  server.get("/who", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    client_ports.insert(request.remote_port);
    response.set_content("ok", "text/plain");
  });
  auto client = HttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value());
  const HttpClient first = client.value();
  const HttpClient second = first;
  ASSERT_TRUE(first.send({"GET", server.base_url() + "/who", {}, {}}).has_value());
  ASSERT_TRUE(second.send({"GET", server.base_url() + "/who", {}, {}}).has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(client_ports.size(), 1u) << "the second request opened a connection of its own";
}

TEST(HttpClient, ReportsATransportFailure_AsAnIoError) {
  auto client = HttpClient::create(std::chrono::seconds(2));
  ASSERT_TRUE(client.has_value());
  // A port nobody listens on: the kernel refuses at once.
  LocalHttpServer server;
  const std::string url = server.base_url() + "/gone";
  server.stop();
  auto response = client.value().send({"GET", url, {}, {}});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, ErrorCode::io_failed);
}

}  // namespace
