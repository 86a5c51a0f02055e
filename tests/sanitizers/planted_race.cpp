// planted_race pulse|httplib: a data race of our own, both of its accesses in
// functions of this program, one (pulse) or both (httplib) of them called by
// the library on a thread of its own. Under ThreadSanitizer every run reports
// it: the thread layer's suppressions must not hide it.

#include <pulse/thread-mainloop.h>

#include <httplib.h>

#include "tests/support/local_http_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace velmora {
namespace {

int planted = 0;  // written without a lock on two threads: the race
std::atomic<int> arrived{0};

// The accesses are kept apart from their callers, so that the report names them.
[[gnu::noinline]] void planted_write() { planted = planted + 1; }

// Both parties are inside before either goes on; relaxed, so that nothing
// orders the writes before and after it.
void meet(int parties) {
  arrived.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load(std::memory_order_relaxed) < parties && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// The library's event loop thread calls a deferred event of ours; the main
// thread writes too, after it, unordered.
void on_deferred(pa_mainloop_api* api, pa_defer_event* event, void*) {
  api->defer_enable(event, 0);
  planted_write();
  meet(2);
}

int through_pulse() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return 2;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  pa_threaded_mainloop_lock(loop);
  pa_defer_event* event = api->defer_new(api, &on_deferred, nullptr);
  if (pa_threaded_mainloop_start(loop) < 0) return 2;
  pa_threaded_mainloop_unlock(loop);
  meet(2);
  planted_write();
  pa_threaded_mainloop_lock(loop);
  api->defer_free(event);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  return 0;
}

// Two requests at once: the server's worker threads each call our handler.
int through_httplib() {
  // As every stand-in does: the library's own first-use race is not the one planted here.
  test_support::serve_a_first_request_alone();
  httplib::Server server;
  server.Get("/planted", [](const httplib::Request&, httplib::Response& response) {
    planted_write();
    meet(2);
    planted_write();
    response.set_content("planted", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  std::thread listening([&] { server.listen_after_bind(); });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      if (auto result = client.Get("/planted"); result && result->status == 200) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  server.stop();
  listening.join();
  return answered == 2 ? 0 : 2;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "pulse") == 0) return velmora::through_pulse();
  if (argc == 2 && std::strcmp(argv[1], "httplib") == 0) return velmora::through_httplib();
  std::fprintf(stderr, "usage: planted_race pulse|httplib\n");
  return 2;
}
