/*
 * Starts a helper HTTP process, talks to it over loopback and checks that it ends when told to.
 * The first test follows one process from its reported port through an echo and a scripted answer
 * to its disappearance; the others cover a clean stop and a refused start.
 */
#include "tests/support/peer_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <string>

namespace velmora::test_support {
namespace {

TEST(PeerProcess, StartsAnswersEcho_AndIsGoneAfterDestructor) {
  pid_t pid = -1;
  int port = 0;
  {
    PeerProcess::Options options;
    options.routes = {"echo"};
    PeerProcess peer(options);
    ASSERT_TRUE(peer.ok()) << peer.error();
    // Kept outside the block, since the checks after it need pid and port once the peer object is
    // gone.
    pid = peer.pid();
    port = peer.port();
    EXPECT_TRUE(peer.running());
    EXPECT_EQ(peer.ws_url("/echo"), "ws://127.0.0.1:" + std::to_string(port) + "/echo");

    httplib::Client client(peer.base_url());
    const auto echoed = client.Post("/echo", "hello from C++", "text/plain");
    ASSERT_TRUE(echoed) << httplib::to_string(echoed.error());
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, "hello from C++");

    // The control API is reachable the same way: a scripted failure comes first.
    const auto scripted = client.Post(
        "/__control/script", R"({"method":"POST","path":"/echo","responses":[{"status":503}]})",
        "application/json");
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 200);
    EXPECT_EQ(client.Post("/echo", "x", "text/plain")->status, 503);
    const auto log = client.Get("/__control/requests?path=/echo");
    ASSERT_TRUE(log);
    EXPECT_NE(log->body.find(R"("body":"hello from C++")"), std::string::npos) << log->body;
  }
  // Signal 0 only asks whether the process exists. ESRCH shows that it was reaped too, as a zombie
  // would still be found.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/echo"));
}

TEST(PeerProcess, StopReturnsZero_WhenPeerEndsOnStdinClose) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(peer.stop(), 0);
  EXPECT_FALSE(peer.running());
  EXPECT_EQ(peer.stop(), 0);  // idempotent
}

TEST(PeerProcess, ReportsFailure_WhenPeerRefusesToStart) {
  PeerProcess::Options options;
  options.routes = {"no-such-service"};
  std::string error;
  // Wants exactly one failure from the block, so PeerProcess must report the refused start itself;
  // a failing inner check would add a second one and fail the test.
  EXPECT_NONFATAL_FAILURE(
      {
        PeerProcess peer(options);
        EXPECT_FALSE(peer.ok());
        EXPECT_FALSE(peer.running());
        error = peer.error();
      },
      "peer ended before printing PORT (exit code 2)");
  EXPECT_NE(error.find("exit code 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmora::test_support
