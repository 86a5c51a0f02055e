// The account request layer's figures, one "name value unit" line each, on
// the Qt backend (a virtual display of its own when there is none):
// - an account request (cookie read with its main-thread steps, send,
//   write-back, stage lines) against an in-process stand-in on 127.0.0.1,
//   beside the bare HTTP exchange of the same request; the overhead is the
//   difference of their medians and 99th percentiles;
// - cookie reads through the operation lock with an idle main thread.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_requests.h"
#include "account/cookie_bridge.h"
#include "account/session_guard.h"
#include "shell/qt/qt_shell.h"
#include "tests/support/local_http_server.h"

namespace {

using namespace velmora;
using clock_type = std::chrono::steady_clock;

// Times account requests and bare HTTP exchanges against a local server, then counts cookie reads,
// while the Qt event loop turns on the main thread. Without a display, main first replaces itself
// with a copy under xvfb-run. A worker thread takes the measurements through sample and figures,
// prints them and ends the loop with shell->exit, after which main joins it. Both request series
// use one HttpClient and one address, so their difference is the account layer's share.
struct Figures {
  double median_ms;
  double p99_ms;
};

// Takes its own copy, so sorting leaves the caller's series in run order. The series must not be
// empty, as size() - 1 would wrap around.
Figures figures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  // The index is cut down, not interpolated: of 1,000 samples, 0.5 gives 499.5 and picks element
  // 499, 0.99 gives 989.01 and picks 989.
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  return {at(0.5) / 1000.0, at(0.99) / 1000.0};
}

// Warm-up runs must succeed too but are not recorded, so the result holds exactly the asked number
// of samples.
std::vector<double> sample(int warm_up, int samples, const std::function<bool()>& run) {
  std::vector<double> micros;
  for (int index = 0; index < warm_up + samples; ++index) {
    const auto started = clock_type::now();
    if (!run()) {
      std::fprintf(stderr, "bench_account_requests: a run failed\n");
      // This runs on the worker thread while main sits in shell->run(), so the process ends at
      // once, without static destructors running under live threads.
      std::_Exit(1);
    }
    if (index >= warm_up) {
      micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
    }
  }
  return micros;
}

// Qt keeps using argc and argv while its application object lives, hence static storage and a null
// at the end.
int g_argc = 1;
char g_name[] = "bench_account_requests";
char* g_argv[] = {g_name, nullptr};

}  // namespace

int main(int argc, char** argv) {
  // The marker variable stops a second re-exec: a copy that still finds no DISPLAY goes on instead
  // of looping.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("VELMORA_BENCH_UNDER_XVFB") == nullptr) {
    ::setenv("VELMORA_BENCH_UNDER_XVFB", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    // Chromium does not start as root with its sandbox on. The last argument 0 keeps a value the
    // caller has set.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // execvp returns only on failure, so the two lines after it are the error path.
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0], nullptr};
    ::execvp("xvfb-run", args.data());
    std::perror("bench_account_requests: xvfb-run");
    return 1;
  }
  (void)argc;
  // Needed again for a run that already has a display and skips the branch above.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

  test_support::LocalHttpServer server;
  server.get("/login/acc/query/accountinfo", [](const httplib::Request&, httplib::Response& response) {
    // Gives the account request a cookie to write back.
    response.set_header("Set-Cookie", "acct=2; Path=/");
    response.set_content(R"({"code":0,"data":{"vmuserid":"42"}})", "application/json");
  });
  const std::string base = server.base_url();
  const std::string address = base + "/login/acc/query/accountinfo";

  shell::QtShellOptions options;
  options.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
  options.assets = shell::velmora_assets();
  // The process id keeps the folders of simultaneous runs apart.
  const auto folder = std::filesystem::temp_directory_path() / ("velmora-bench-account-" + std::to_string(::getpid()));
  options.web_data_dir = folder.string();
  int code = 0;
  {
    // Lives in an inner block, so the shell is gone before remove_all deletes its web data.
    auto shell = shell::make_qt_shell(g_argc, g_argv, options);
    shell::WindowDescription main;
    main.label = "main";
    main.url = "index.html";
    main.visible = false;
    main.size = {400, 300};
    (void)shell->create_window(main);

    account::SessionGuard guard;
    account::CookieBridge bridge(guard, shell->cookie_manager(), [&]() -> Result<std::string> { return base; });
    account::AccountRequestSeams seams;
    seams.account_service_url = [&]() -> Result<std::string> { return base; };
    seams.device_id = []() -> Result<std::string> { return std::string("device-1"); };
    const state::HttpClient client = state::HttpClient::create(std::chrono::seconds(5)).value();
    account::AccountRequests requests(guard, bridge, client, seams);

    // The cookie steps need the main thread's loop, so the measuring has to happen off it.
    std::thread work([&] {
      state::HttpRequest bare;
      bare.url = address;
      bare.headers = {{"Accept", "application/json"}, {"Cookie", "acct=2"}};
      const auto bare_runs = sample(50, 1000, [&] {
        auto response = client.send(bare);
        return response.has_value() && response.value().status == 200;
      });
      const auto account_runs = sample(50, 1000, [&] {
        auto response = requests.fetch_account_endpoint(address);
        return response.has_value() && account::AccountRequests::read_body_text(response.value()).has_value();
      });
      const Figures plain = figures(bare_runs);
      const Figures full = figures(account_runs);
      std::printf("account_request_median %.3f ms\n", full.median_ms);
      std::printf("account_request_p99 %.3f ms\n", full.p99_ms);
      std::printf("account_request_bare_http_median %.3f ms\n", plain.median_ms);
      std::printf("account_request_bare_http_p99 %.3f ms\n", plain.p99_ms);
      // A difference of two medians, not a median of paired differences: 0.9 ms and 0.4 ms give
      // 0.5 ms.
      std::printf("account_request_overhead_median %.3f ms\n", full.median_ms - plain.median_ms);
      std::printf("account_request_overhead_p99 %.3f ms\n", full.p99_ms - plain.p99_ms);

      const int reads = 5000;
      const auto started = clock_type::now();
      for (int index = 0; index < reads; ++index) {
        std::size_t count = 0;
        auto header = bridge.read_login_cookies(guard.current_generation(), address,
                                                clock_type::now() + std::chrono::seconds(5), count);
        if (!header.has_value()) {
          std::fprintf(stderr, "bench_account_requests: %s\n", header.error().message.c_str());
          code = 1;
          break;
        }
      }
      const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
      std::printf("cookie_reads_per_second %.0f reads/s\n", reads / seconds);
      std::fflush(stdout);
      // Comes after the last cookie read, since those reads depend on the loop this ends.
      shell->exit(0);
    });
    shell->run();
    // Joined while everything the thread captured still exists; it also makes its write to code
    // visible to the return below.
    work.join();
  }
  std::filesystem::remove_all(folder);
  return code;
}
