/*
 * Runs the HTTP client against a local server in the same process and checks what a caller sees of
 * replies, limits, cancellation and refused input. A request goes either through send, which
 * returns the whole response, or through start, which gives an exchange: first wait_head, then
 * read_body or stream_body. Handlers run on the server's side while the test thread waits, so
 * gates, atomics and mutexes tie the two together. Failures come back as results with a code and a
 * message, and the tests match the beginning of the message to tell a time-out from a
 * cancellation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "core/runtime.h"
#include "state/http_client.h"
#include "tests/support/gate.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace {

using velmora::state::HttpClient;
using velmora::state::HttpRequest;
using velmora::state::HttpClientOptions;
using velmora::test_support::LocalHttpServer;

TEST(HttpClient, SendsTheRequestAndReturnsStatusHeadersAndBody_ErrorStatusIncluded) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 418;
    // The request's header is echoed under another name, so one reply proves that headers travel
    // in both directions.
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
  // An error status is still a successful result: the call fails when no complete response could
  // be had, not when the server answers 418.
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
      // One byte goes out about every 100 ms, so a few of them arrive within the 400 ms limit and
      // the transfer is never idle for long.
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
  // The body never ends, so only the limit ends the request; how soon after it
  // a busy machine gets back to this thread is not for this test to say.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The lower bound lies 50 ms under the 400 ms limit. It rules out a request that failed early
  // for some other reason, while leaving room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  server.stop();
}

// The program's end asks the client's stop token to stop: a request that waits for its answer
// gives up at once, not at its limit, and every later request fails the same way.
TEST(HttpClient, ARequestUnderWayGivesUpAtOnce_WhenTheClientsStopTokenIsAskedToStop) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  velmora::test_support::Gate reply;
  // Set on the server's thread and polled by the test thread, hence atomic. It marks the moment
  // when the request has reached the handler and is truly waiting for its answer.
  std::atomic<bool> asked{false};
  server.get("/held", [&](const httplib::Request&, httplib::Response& response) {
    asked.store(true);
    reply.wait();
    response.set_content("late", "text/plain");
  });
  std::stop_source stopping;
  // The options are given in field order: no resolve entries, no CA file, then the stop token. The
  // client keeps the token, while the test keeps the source that triggers it.
  auto client = HttpClient::create(std::chrono::seconds(30), HttpClientOptions{{}, std::nullopt, stopping.get_token()});
  ASSERT_TRUE(client.has_value());
  std::optional<Result<velmora::state::HttpResponse>> answer;
  // The request blocks its thread, so it needs one of its own; the test thread must stay free to
  // ask for the stop. The answer is read after join, which makes the access to it orderly without
  // a lock.
  std::thread sending([&] { answer.emplace(client.value().send({"GET", server.base_url() + "/held", {}, {}})); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!asked.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Stopping before the handler was entered would test a request that had not yet begun to wait,
  // so the test goes no further without this sign.
  ASSERT_TRUE(asked.load());
  const auto stopped_at = std::chrono::steady_clock::now();
  stopping.request_stop();
  sending.join();
  // Well inside the 30 s limit, which a request that did not give up would wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(15));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, ErrorCode::unavailable);
  EXPECT_EQ(answer->error().message.rfind("cancelled", 0), 0u) << answer->error().message;

  auto later = client.value().send({"GET", server.base_url() + "/held", {}, {}});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message.rfind("cancelled", 0), 0u) << later.error().message;
  // The first request's handler is still parked on the gate although its client has gone. It must
  // be let go so that it can return when the server stops.
  reply.release();
  server.stop();
}

TEST(HttpClient, CopiesShareOneConnectionPool) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  std::mutex mutex;
  // The client's port tells connections apart. A set keeps distinct values, so two requests over
  // one kept-alive connection leave one entry, and a second connection would add another.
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
  // The handler writes the set on a server thread, so the test takes the same mutex before it
  // reads the size.
  std::lock_guard lock(mutex);
  EXPECT_EQ(client_ports.size(), 1u) << "the second request opened a connection of its own";
}

TEST(HttpClient, ReportsATransportFailure_AsAnIoError) {
  auto client = HttpClient::create(std::chrono::seconds(2));
  ASSERT_TRUE(client.has_value());
  // A port nobody listens on: the kernel refuses at once.
  LocalHttpServer server;
  // The address is taken while the server still runs, because its port is what the request must
  // aim at once nothing listens there any more.
  const std::string url = server.base_url() + "/gone";
  server.stop();
  auto response = client.value().send({"GET", url, {}, {}});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, ErrorCode::io_failed);
}

// A body the handler holds back until the test lets it go.
// The update download and the attribution report both quote a status by
// this table; the codes below are those one of two earlier tables lacked.
TEST(HttpStatusLine, WritesTheCodeAndTheStandardReasonPhrase) {
  const std::pair<long, std::string_view> cases[] = {
      {200, "200 OK"},
      {102, "102 Processing"},
      {207, "207 Multi-Status"},
      {208, "208 Already Reported"},
      {226, "226 IM Used"},
      {305, "305 Use Proxy"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {42, "042 <unknown status code>"},
  };
  // The code is written with at least three digits, so 42 becomes "042", and a code without a
  // known phrase still gives a full line: 599 yields "599 <unknown status code>".
  for (const auto& [status, line] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(velmora::state::http_status_line(status), line);
  }
}

// A one-way latch between a server handler and the test: once released it stays open, so a later
// wait returns at once. The flag is read and written under the mutex.
struct HeldBody {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Returns true when released and false when the limit passes first. The predicate covers a
  // release that came before the wait as well as a spurious wake-up; the limit keeps a handler
  // from hanging when a test ends early without releasing.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return released; });
  }
};

TEST(HttpExchange, HeadArrivesBeforeTheBodyIsRead_AndTheLimitRunsOnIntoTheBody) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  HeldBody held;
  server.get("/split", [&](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "a=1");
    response.set_header("Set-Cookie", "b=2");
    response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // The head goes out before this provider has written anything. That lets the test see a
      // finished wait_head while the body is provably still held back.
      held.wait(std::chrono::seconds(5));
      // The length is counted by hand and must match the text: {"ok":true} has 11 characters.
      sink.write("{\"ok\":true}", 11);
      sink.done();
      return true;
    });
  });
  auto client = HttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value());
  HttpRequest request{"GET", server.base_url() + "/split", {}, {}};
  auto exchange = client.value().start(request);
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  auto head = exchange.value()->wait_head();
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head.value().status, 200);
  EXPECT_EQ(head.value().url, request.url);
  int cookies = 0;
  // Two headers share one name, so they must arrive as separate entries; a map keyed by name would
  // keep one and lose a cookie.
  for (const auto& [name, value] : head.value().headers) cookies += name == "Set-Cookie" ? 1 : 0;
  EXPECT_EQ(cookies, 2);
  // Must come after the head was checked and before read_body. Otherwise the body would wait for
  // the handler's own 5 s, as long as the client's whole limit.
  held.release();
  auto body = exchange.value()->read_body();
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(body.value(), "{\"ok\":true}");

  // A request's own limit covers the time the caller spends between head and body.
  // Long enough that the head comes within it however busy the machine; the
  // caller then waits it out.
  request.timeout = std::chrono::seconds(3);
  server.get("/quick", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(64, 'x'), "text/plain");
  });
  request.url = server.base_url() + "/quick";
  const auto asked = std::chrono::steady_clock::now();
  auto paused = client.value().start(request);
  ASSERT_TRUE(paused.has_value());
  ASSERT_TRUE(paused.value()->wait_head().has_value());
  // The clock was read before start, so waking at 3 s + 100 ms after it is near or past the end of
  // the request's limit. The reply is a mere 64 bytes, so a slow transfer is not what makes the
  // read fail.
  std::this_thread::sleep_until(asked + *request.timeout + std::chrono::milliseconds(100));
  auto late = paused.value()->read_body();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, ErrorCode::unavailable);
}

TEST(HttpExchange, AStalledHeadTimesOutAtTheRequestsOwnLimit) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  HeldBody held;
  server.get("/stall", [&](const httplib::Request&, httplib::Response& response) {
    held.wait(std::chrono::seconds(5));
    response.set_content("late", "text/plain");
  });
  auto client = HttpClient::create(std::chrono::seconds(30));
  ASSERT_TRUE(client.has_value());
  // The query carries values that have no place in an error text, which is why the message is
  // checked to end at the path.
  HttpRequest request{"GET", server.base_url() + "/stall?sign=abc&imei=device", {}, {}};
  request.timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto exchange = client.value().start(request);
  ASSERT_TRUE(exchange.has_value());
  auto head = exchange.value()->wait_head();
  // Released before the assertions, so that a failing one, which leaves the test at once, does not
  // keep the handler waiting for its full 5 s.
  held.release();
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().message.starts_with("timed out after 200 ms")) << head.error().message;
  // The message names the request without its query.
  EXPECT_TRUE(head.error().message.ends_with("GET " + server.base_url() + "/stall")) << head.error().message;
  // Well inside the client's 30 s, which the request's own limit replaces.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(HttpExchange, BodyCapStreamedSinkAndProgress) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  server.get("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(100'000, 'b'), "application/octet-stream");
  });
  auto client = HttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value());
  HttpRequest request{"GET", server.base_url() + "/big", {}, {}};
  // One byte less than the body of 100,000: the cap must refuse it. The same request with a cap of
  // exactly 100,000 passes below, so the cap is inclusive.
  request.max_body_bytes = 99'999;
  auto capped = client.value().send(request);
  ASSERT_FALSE(capped.has_value());
  EXPECT_NE(capped.error().message.find("exceeds 99999 bytes"), std::string::npos) << capped.error().message;

  request.max_body_bytes = 100'000;
  auto exchange = client.value().start(request);
  ASSERT_TRUE(exchange.has_value());
  ASSERT_TRUE(exchange.value()->wait_head().has_value());
  std::uint64_t streamed = 0;
  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> total;
  auto done = exchange.value()->stream_body(
      [&](std::string_view chunk) {
        // Chunk sizes are up to the transport, so the test adds them up and does not expect a
        // certain number of calls.
        streamed += chunk.size();
        return true;
      },
      [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        // The received count is a running sum, not the size of the latest chunk: it may repeat but
        // never fall, and it ends at 100,000. The total is optional because a server need not
        // announce a length; this one does.
        EXPECT_GE(received, last_received);
        last_received = received;
        total = announced;
      });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(streamed, 100'000u);
  EXPECT_EQ(last_received, 100'000u);
  EXPECT_EQ(total, 100'000u);
}

TEST(HttpExchange, HeaderValuesWithControlCharactersNeverReachTheWire) {
  // The server has no routes, so the last request, with the tab, is answered with an error status.
  // That still counts as a response and shows that the value was accepted.
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  auto client = HttpClient::create(std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value());
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone, the
  // value would end after "a". The other rows cover CR LF, a bare LF and the DEL character.
  for (const std::string value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                  std::string("a\x7f")}) {
    auto sent = client.value().send({"GET", server.base_url() + "/x", {{"Cookie", value}}, {}});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code, ErrorCode::invalid_argument);
  }
  // The refusal happens inside the client: the error code alone would not show that, so the
  // server's count confirms that no request arrived.
  EXPECT_EQ(server.request_count(), 0u);
  // A tab is allowed inside a value.
  EXPECT_TRUE(client.value().send({"GET", server.base_url() + "/x", {{"X-T", "a\tb"}}, {}}).has_value());
}

TEST(HttpExchange, NamedHostsOverTlsReachTheStandInThroughTheResolveMapAndTheTestCa) {
  // The certificate is issued for this one name. The three clients below differ in the name they
  // ask for or in the CA they know, so each refusal has a single cause.
  velmora::test_support::TestCa ca({"api.service.example"});
  ASSERT_TRUE(ca.ok());
  LocalHttpServer server(LocalHttpServer::tls_options(ca));
  ASSERT_TRUE(server.ok());
  server.get("/hello", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("host=" + request.get_header_value("Host"), "text/plain");
  });
  const std::string port = std::to_string(server.port());
  velmora::state::HttpClientOptions client_options;
  // An entry has the form host:port:address, and the port must be the one in the URL. The name
  // then leads to the loopback address without a DNS lookup.
  client_options.resolve = {"api.service.example:" + port + ":127.0.0.1"};
  client_options.ca_file = ca.ca_file();
  auto client = HttpClient::create(std::chrono::seconds(5), client_options);
  ASSERT_TRUE(client.has_value());
  auto response = client.value().send({"GET", "https://api.service.example:" + port + "/hello", {}, {}});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response.value().body, "host=api.service.example:" + port);
  // The same server under a name its certificate does not carry is refused.
  auto refused_client = HttpClient::create(
      std::chrono::seconds(5), {{"other.service.example:" + port + ":127.0.0.1"}, ca.ca_file()});
  ASSERT_TRUE(refused_client.has_value());
  EXPECT_FALSE(refused_client.value().send({"GET", "https://other.service.example:" + port + "/hello", {}, {}}).has_value());
  // Without the test CA, the system's trust does not know the server.
  auto untrusting = HttpClient::create(std::chrono::seconds(5), {{"api.service.example:" + port + ":127.0.0.1"}, {}});
  ASSERT_TRUE(untrusting.has_value());
  EXPECT_FALSE(untrusting.value().send({"GET", "https://api.service.example:" + port + "/hello", {}, {}}).has_value());
}

TEST(HttpExchange, WithoutATotalLimitAStalledBodyStillEndsAndTheFailureNamesItsKind) {
  LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  // The head, then no byte of the body for longer than the stall limit.
  server.get("/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      // 2.5 s of silence against a stall limit of 1 s: the client must give up well before the
      // handler finishes the body properly.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      sink.done();
      return true;
    });
  });
  // Zero means no limit on the whole request, which leaves the stall limit as the one thing that
  // can end the first request early.
  auto client = HttpClient::create(std::chrono::milliseconds(0));
  ASSERT_TRUE(client.has_value());
  HttpRequest request;
  request.url = server.base_url() + "/stall";
  request.stall_timeout = std::chrono::seconds(1);
  velmora::state::HttpFailureDetail failure;
  // The request holds a plain pointer, so the detail object must outlive the send. It is filled in
  // beside the returned error and gives the transport's own code.
  request.failure = &failure;
  auto response = client.value().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(failure.curl_code, 28);  // CURLE_OPERATION_TIMEDOUT

  LocalHttpServer closed;
  const std::string refused = closed.base_url() + "/";
  closed.stop();
  request.url = refused;
  // The request object is used again, so the stall limit is taken off and a connect limit set; the
  // second failure must come from connecting.
  request.stall_timeout.reset();
  request.connect_timeout = std::chrono::milliseconds(500);
  // Cleared so that the 28 from the first failure cannot be mistaken for the outcome of the
  // second.
  failure = {};
  ASSERT_FALSE(client.value().send(request).has_value());
  EXPECT_EQ(failure.curl_code, 7);  // CURLE_COULDNT_CONNECT
  // The system's error number separates a refused connection from other ways of failing to
  // connect, which share curl code 7.
  EXPECT_EQ(failure.os_errno, ECONNREFUSED);
}

// A peer that never answers holds a request to its own (long) limit; the
// runtime's stop must end it at once, so that the thread waiting on it can be
// joined within the stop's bound: on the runtime's own threads, and on a
// thread that took over the runtime's stop.
TEST(HttpClient, ARequestOnARuntimeThreadEndsWhenTheRuntimeStops_WaitingForItsHeadOrItsBody) {
  // A row picks the phase in which the request hangs, through the path, and the kind of thread
  // that sends it.
  struct Case {
    const char* name;
    const char* path;
    bool own_thread;
  };
  for (const Case& row : {Case{"head, on a network lane", "/silent", false},
                          Case{"body, on a thread of its own", "/trickle", true}}) {
    SCOPED_TRACE(row.name);
    // Declared before the server, so it is destroyed after it: the handlers refer to this gate and
    // may use it until the server is gone.
    velmora::test_support::Gate answer;
    LocalHttpServer server;
    ASSERT_TRUE(server.ok());
    server.get("/silent", [&](const httplib::Request&, httplib::Response& response) {
      answer.wait();
      response.set_content("late", "text/plain");
    });
    server.get("/trickle", [&](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
        // The first call, at offset 0, sends one byte straight away, so the client has the head
        // and is reading the body. The next call comes at offset 1 and blocks at the gate.
        if (offset > 0) answer.wait();
        sink.write("x", 1);
        if (offset > 0) sink.done();
        return true;
      });
    });
    auto client = HttpClient::create(std::chrono::seconds(60));
    ASSERT_TRUE(client.has_value());
    struct Outcome {
      std::mutex mutex;
      std::optional<Result<velmora::state::HttpResponse>> response;
    };
    // Shared ownership, because the sending thread writes the result and may still hold it if it
    // outlasts this round. The mutex inside orders that write against the check below.
    auto outcome = std::make_shared<Outcome>();
    auto send = [outcome, client = client.value(), url = server.base_url() + row.path] {
      auto response = client.send({"GET", url, {}, {}});
      std::lock_guard lock(outcome->mutex);
      outcome->response = std::move(response);
    };
    std::thread own;
    {
      velmora::core::Runtime runtime({2, 1, 1});
      if (row.own_thread) {
        runtime.spawn_network(velmora::core::NetworkLane::account, [send, &own] {
          // The token is read in the capture, on the lane's thread, where the runtime's token is
          // current. Read inside the new thread's body it would not be that token, and the
          // runtime's stop would not reach the request.
          own = std::thread([send, token = velmora::core::current_stop_token()] {
            // Makes the token current for the new thread while send runs; the request is given no
            // token directly and has to find it there.
            velmora::core::ScopedStopToken scope(token);
            send();
          });
        });
      } else {
        runtime.spawn_network(velmora::core::NetworkLane::reporting, send);
      }
      // The stop must come after the request has reached the server. Otherwise the row could pass
      // without a request ever hanging on its peer.
      ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
      // Far below the client's 60 s: long enough for a busy machine to run the
      // lane's thread to its end once the stop has cut the request.
      runtime.stop(std::chrono::seconds(20));
      // In the own-thread row the lane's task merely starts the thread and returns, so the runtime
      // does not wait for the request; this join does. In the other row no thread was started and
      // there is nothing to join.
      if (own.joinable()) own.join();
      std::lock_guard lock(outcome->mutex);
      ASSERT_TRUE(outcome->response.has_value()) << "the request still waits on its peer";
      ASSERT_FALSE(outcome->response->has_value());
      EXPECT_EQ(outcome->response->error().code, ErrorCode::unavailable);
      EXPECT_EQ(outcome->response->error().message.rfind("cancelled", 0), 0u) << outcome->response->error().message;
    }
    // Lets the blocked handler return before the server is destroyed at the end of the round.
    answer.release();
  }
}

}  // namespace
