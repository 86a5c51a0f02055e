/*
 * Exercises LocalHttpServer over real loopback sockets, with httplib clients, libcurl and a bare
 * TCP connect. A test builds its own server, adds handlers as needed, sends requests and checks
 * the replies, the recorded copies from requests(), or both. Servers are not shared between tests.
 * Where threads are involved, a promise or a join fixes the order before results are read.
 */
#include "tests/support/local_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;

// Opens a TCP connection and closes it without sending a byte, so a probe adds no entry to the
// request log: the keep-alive test below probes first and still counts 2. If socket() fails,
// connect() fails on -1 as well and the answer is false.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(LocalHttpServer, AnswersAndRecordsRequest_WhenHandlerMatches) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.post(R"(/v1/items/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_content("item " + request.matches[1].str() + ": " + request.body, "text/plain");
  });

  httplib::Client client(server.base_url());
  const auto result = client.Post("/v1/items/42?mode=fast&tag=a&tag=b", {{"X-Trace", "t1"}}, "payload",
                                  "application/octet-stream");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "item 42: payload");

  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/v1/items/42");
  EXPECT_EQ(recorded[0].target, "/v1/items/42?mode=fast&tag=a&tag=b");
  EXPECT_EQ(recorded[0].body, "payload");
  EXPECT_EQ(recorded[0].header("x-trace"), "t1");  // names compare case-insensitively
  EXPECT_EQ(recorded[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(recorded[0].header("absent"), "");
  EXPECT_EQ(recorded[0].query.count("tag"), 2u);
  EXPECT_EQ(recorded[0].query.find("mode")->second, "fast");
}

TEST(LocalHttpServer, ChoosesHandler_ByMethodPathAndRecency) {
  LocalHttpServer server;
  const auto answer = [](std::string text) {
    return [text](const httplib::Request&, httplib::Response& response) { response.set_content(text, "text/plain"); };
  };
  server.get("/thing", answer("first get"));
  server.get("/thing", answer("second get"));
  server.put("/thing", answer("put"));
  server.del("/thing", answer("delete"));
  server.get("/prefix/.*", answer("pattern"));

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // The /thingy row shows that a pattern must cover the whole path: "/thing" matches its first six
  // characters and is still refused. The POST row shows that a known path with another method
  // counts as unmatched.
  const std::vector<Case> cases{
      {"GET", "/thing", 200, "second get"},
      {"PUT", "/thing", 200, "put"},
      {"DELETE", "/thing", 200, "delete"},
      {"GET", "/prefix/a/b", 200, "pattern"},
      {"GET", "/thingy", 404, R"({"error":"not_found","message":"no handler for this path"})"},
      {"POST", "/thing", 404, R"({"error":"not_found","message":"no handler for this path"})"},
  };
  httplib::Client client(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    const auto result = client.send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
  EXPECT_EQ(server.request_count(), cases.size());  // unmatched requests are recorded too

  const auto head = client.Head("/thing");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The GET handler's body "second get" has 10 characters; HEAD reports that length without
  // sending the text.
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");
}

TEST(LocalHttpServer, FallbackAnswers_WhatNoRouteMatches) {
  LocalHttpServer server;
  server.get("/known", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.on_any([](const httplib::Request& request, httplib::Response& response) {
    response.status = 418;
    response.set_content(request.method + " " + request.path, "text/plain");
  });
  httplib::Client client(server.base_url());
  EXPECT_EQ(client.Get("/known")->status, 204);
  const auto other = client.Patch("/elsewhere", "x", "text/plain");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 418);
  EXPECT_EQ(other->body, "PATCH /elsewhere");
}

TEST(LocalHttpServer, RecordsMultipartParts_WhichHttplibKeepsOutOfBody) {
  LocalHttpServer server;
  server.post("/upload", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  httplib::Client client(server.base_url());
  // The length is given because the data has a zero byte at index 4: without it the string would
  // end there and hold 4 bytes instead of 7.
  const std::string audio("fLaC\0\x01\xff", 7);
  const httplib::MultipartFormDataItems items{
      {"file", audio, "clip.flac", "audio/flac"},
      {"model", "small", "", ""},
  };
  ASSERT_TRUE(client.Post("/upload", items));
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_EQ(recorded[0].files.count("file"), 1u);
  const auto& file = recorded[0].files.find("file")->second;
  EXPECT_EQ(file.content, audio);
  EXPECT_EQ(file.filename, "clip.flac");
  EXPECT_EQ(file.content_type, "audio/flac");
  EXPECT_EQ(recorded[0].files.find("model")->second.content, "small");
}

// libcurl is what velmora itself speaks with: a large body goes out with
// "Expect: 100-continue", and the server must answer it and keep every byte.
TEST(LocalHttpServer, ReceivesLargeLibcurlUpload_ByteForByte) {
  LocalHttpServer server;
  server.post("/big", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(std::to_string(request.body.size()), "text/plain");
  });
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // 31 and 251 share no factor, so the bytes run through 251 different values before repeating. A
  // block moved by a power of two, say 4096 bytes, therefore lands on different values (4096 % 251
  // = 80).
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string reply;
  const std::string url = server.base_url() + "/big";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and does not copy the data, so body must stay alive and unchanged
  // until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // The size must be set: body[0] is 0, so a length measured as for a C string would be 0.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Not curl's default form type, which httplib caps at 8 KiB (see the header).
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than size * count would make libcurl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Handle and header list are released before the assertions, since a failing ASSERT returns from
  // the test at once. The list goes last because the handle refers to it.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, std::to_string(body.size()));
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].header("expect"), "100-continue");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MB.
  EXPECT_TRUE(recorded[0].body == body);
}

TEST(LocalHttpServer, RecordsRequestBeforeHandlerAnswers_SoTestsCanWaitForIt) {
  LocalHttpServer server;
  std::promise<void> release;
  // A shared_future can be copied, which the handler needs because it is stored as a
  // std::function; a plain future can only be moved.
  auto released = release.get_future().share();
  server.get("/slow", [released](const httplib::Request&, httplib::Response& response) {
    released.wait();
    response.set_content("done", "text/plain");
  });
  auto reply = std::async(std::launch::async, [&] { return httplib::Client(server.base_url()).Get("/slow"); });
  // The handler is still blocked here, so a count of 1 proves that recording came first. These
  // checks are EXPECT and not ASSERT: returning early would skip set_value(), and the destructor
  // of reply would then wait on a request whose handler is still blocked.
  EXPECT_TRUE(server.wait_for_requests(1, 10s));
  EXPECT_FALSE(server.wait_for_requests(2, 50ms));
  release.set_value();
  const auto result = reply.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "done");
}

TEST(LocalHttpServer, RecordsEveryConcurrentRequest_AndClearForgetsThem) {
  LocalHttpServer server;
  server.post("/n", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "text/plain");
  });
  constexpr int kClients = 8;
  constexpr int kEach = 10;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client(server.base_url());
      for (int i = 0; i < kEach; ++i) {
        // With i below 100 each body is unique, up to 709 for client 7 and i 9, so a reply that
        // went to the wrong client is not counted.
        const std::string body = std::to_string(c * 100 + i);
        const auto result = client.Post("/n", body, "text/plain");
        if (result && result->body == body) ++answered;
      }
    });
  }
  // Handlers added while clients are busy must neither crash nor be missed.
  for (int i = 0; i < 20; ++i) {
    server.get("/late/" + std::to_string(i), [](const httplib::Request&, httplib::Response&) {});
  }
  // After the join no client is left, so both totals must be exactly 8 * 10 = 80. The /late/19
  // request follows the count, as it would make it 81.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(httplib::Client(server.base_url()).Get("/late/19")->status, 200);

  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(LocalHttpServer, TwoServersGetTheirOwnPorts) {
  LocalHttpServer first;
  LocalHttpServer second;
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.base_url(), "http://127.0.0.1:" + std::to_string(first.port()));
}

// A client holding an idle keep-alive connection is what velmora's pooled
// handles do; the destructor must still return (ctest's timeout is the guard).
TEST(LocalHttpServer, DestructorStopsServer_EvenWithIdleKeepAliveClient) {
  int port = 0;
  std::unique_ptr<httplib::Client> keep_alive;  // outlives the server, connection open
  {
    LocalHttpServer server;
    port = server.port();
    ASSERT_TRUE(accepts_connections(port));
    server.get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("pong", "text/plain");
    });
    keep_alive = std::make_unique<httplib::Client>(server.base_url());
    keep_alive->set_keep_alive(true);
    ASSERT_TRUE(keep_alive->Get("/ping"));
    // Two requests in a row use the kept connection, which is then idle when the block ends.
    ASSERT_TRUE(keep_alive->Get("/ping"));
    EXPECT_EQ(server.request_count(), 2u);
  }
  EXPECT_FALSE(accepts_connections(port));
  // The kept connection is dead and a new one finds no listener, so the result holds no response
  // and converts to false.
  EXPECT_FALSE(keep_alive->Get("/ping"));
}

}  // namespace
}  // namespace velmora::test_support
