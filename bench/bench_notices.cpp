// The tray, island notice and launch pop-up figures.
// - In-process: one island tick with no notice and nothing pending.
// - get_app_launch_popup against an in-process HTTPS stand-in serving a
//   200 KiB body, with the bare HTTPS GET of the same body beside it.
// - On the Qt backend (a display is needed; without one the program starts
//   itself again under xvfb-run): a tray refresh, menu rebuilt and set.
// Prints "name value unit" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/median.h"
#include "bench/qt_display.h"
#include "campaigns/campaigns.h"
#include "campaigns/launch_popup.h"
#include "context/context.h"
#include "shell/headless_shell.h"
#include "shell/qt/qt_shell.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"
#include "tray/tray.h"
#include "windows/island_notice.h"

namespace {

using namespace velmora;
using clock_type = std::chrono::steady_clock;

using velmora::bench::median;

// Runs work once on the calling thread and gives its wall time in fractional milliseconds. The
// steady clock is used because a change of the system time cannot move it. Whatever work returns
// is dropped, so a caller that needs the outcome has to keep it in a captured variable, as the
// tray figure does with created.
template <typename F>
double elapsed_ms(F&& work) {
  const auto started = clock_type::now();
  work();
  return std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
}

// A single idle tick is too short to time against the cost of reading the clock, so each of the
// 300 samples times a batch of 10,000 ticks and divides.
void island_tick_idle() {
  shell::HeadlessShell shell;
  windows::IslandNeighbours neighbours;
  neighbours.signed_in = [] { return true; };
  neighbours.session_busy = [] { return false; };
  neighbours.settings = [] { return windows::NoticeSettings{}; };
  neighbours.typing_hint_facts = [] { return windows::TypingHintFacts{}; };
  neighbours.pending_update_version = []() -> std::optional<std::string> { return std::nullopt; };
  neighbours.now = [] { return clock_type::now(); };
  neighbours.now_unix_ms = [] { return std::int64_t{0}; };
  windows::IslandNotices notices(shell, neighbours);
  constexpr int kBatch = 10'000;
  std::vector<double> per_tick;
  for (int sample = 0; sample < 300; ++sample) {
    const double ms = elapsed_ms([&] {
      for (int i = 0; i < kBatch; ++i) notices.tick();
    });
    // Milliseconds become microseconds before the division by the batch: a batch of 2 ms is
    // recorded as 2 * 1000 / 10,000 = 0.2 us per tick.
    per_tick.push_back(ms * 1000.0 / kBatch);
  }
  std::printf("island_tick_idle_median %.4f us\n", median(per_tick));
}

// Pads a valid pop-up answer to an exact size. The length without padding is measured first, then
// the 13 bytes of the extra member's comma, name, colon and quotes are added, and the rest is
// filled with x, which JSON writes unescaped as one byte each. For 204,800 bytes the dump is
// 204,800 bytes long. A size below the base gives empty padding and a body longer than asked for.
std::string popup_body_of_size(std::size_t bytes) {
  nlohmann::json body = nlohmann::json::parse(R"({"success":true,"data":{"schemaVersion":1,"placements":{
    "desktop-client":{"enabled":true,"campaignId":"bench","frequency":{"mode":"maxDisplays","value":1000000},
    "linkUrl":"https://example.com/promo","imageUrl":"https://cdn.example.com/p.png"}}}})");
  const std::size_t base = body.dump().size() + std::string(R"(,"padding":"")").size();
  body["data"]["padding"] = std::string(bytes > base ? bytes - base : 0, 'x');
  return body.dump();
}

int launch_popup_over_https() {
  test_support::TestCa ca({"localhost"});
  test_support::LocalHttpServer::Options options;
  options.tls_cert_file = ca.cert_file();
  options.tls_key_file = ca.key_file();
  test_support::LocalHttpServer server(options);
  if (!ca.ok() || !server.ok()) {
    std::fprintf(stderr, "bench_notices: the HTTPS stand-in could not start\n");
    return 1;
  }
  const std::string body = popup_body_of_size(200 * 1024);
  server.get("/api/v1/runtime/projects/velmora/items", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/json");
  });
  state::HttpClientOptions client;
  // The server's certificate comes from the bench's own CA, so the client has to be given that CA
  // file to accept the connection.
  client.ca_file = ca.ca_file();
  auto http = state::HttpClient::create(std::chrono::seconds(30), client).value();

  campaigns::LaunchPopupNeighbours neighbours;
  neighbours.is_active_main_window = [](const std::string& label) { return label == "main"; };
  neighbours.test_mode_enabled = [] { return false; };
  neighbours.login_snapshot = [] {
    records::LoginState login;
    login.logged_in = true;
    return std::optional<records::LoginState>(login);
  };
  neighbours.environment = [] { return std::optional<std::string>("production"); };
  // Fetches through the same client and server as the bare request below, so the gap between the
  // two figures comes from the pop-up's own work and not from a different connection setup.
  neighbours.fetch = [&](const std::string&) {
    return campaigns::fetch_runtime_text(http, server.base_url(), "app-launch-popup", campaigns::kLaunchPopupBodyCap);
  };
  // The counters find no earlier display and keep no new one, so every get sees the same empty
  // display history, however often the loop repeats.
  neighbours.with_store = [](const std::function<void(const campaigns::DisplayCounters&)>& use) {
    campaigns::DisplayCounters counters;
    counters.record = [](const std::string&) { return std::optional<store::LaunchPopupDisplayRecord>(); };
    counters.count = [](const std::string&, std::int64_t) -> Result<void> { return {}; };
    use(counters);
    return true;
  };
  neighbours.now_unix_ms = [] { return std::int64_t{1'767'574'800'000}; };
  neighbours.new_token = [] { return std::string("00000000-0000-4000-8000-000000000000"); };
  neighbours.open_link = [](const std::string&) -> Result<void> { return {}; };
  campaigns::LaunchPopupState popup(neighbours);

  state::HttpRequest bare;
  bare.url = server.base_url() + "/api/v1/runtime/projects/velmora/items?key=app-launch-popup";
  bare.headers = {{"Accept", "application/json"}};
  // One untimed call proves that the body is accepted. If it were refused, the loop would time the
  // refusal instead of a full answer. It also keeps first-call costs out of the samples.
  if (popup.get("main", false) == "null") {
    std::fprintf(stderr, "bench_notices: the stand-in's pop-up was refused\n");
    return 1;
  }
  std::vector<double> popup_ms, bare_ms;
  for (int sample = 0; sample < 200; ++sample) {
    // The bare and the pop-up request take turns in one loop, so a slow spell of the machine
    // weighs on both medians and disturbs their ratio less.
    bare_ms.push_back(elapsed_ms([&] { (void)http.send(bare); }));
    popup_ms.push_back(elapsed_ms([&] { (void)popup.get("main", false); }));
  }
  const double popup_median = median(popup_ms);
  const double bare_median = median(bare_ms);
  std::printf("launch_popup_get_200k_median %.2f ms\n", popup_median);
  std::printf("launch_popup_bare_https_get_200k_median %.2f ms\n", bare_median);
  // Medians of 3 ms and 2 ms would print 1.50: the pop-up call takes one and a half times as long
  // as the bare request.
  std::printf("launch_popup_get_200k_ratio %.2f x\n", popup_median / bare_median);
  return 0;
}

int tray_refresh_on_qt(int argc, char** argv) {
  context::AppContext context = context::make_app_context();
  shell::QtShellOptions options;
  options.identity = context.identity();
  options.assets = context.assets;
  auto shell = shell::make_qt_shell(argc, argv, options);

  tray::TrayNeighbours neighbours;
  neighbours.recorder_status = [] { return records::RecorderStatus::idle; };
  neighbours.active_mode = [] { return records::AssistantMode::dictate; };
  neighbours.settings = []() -> Result<tray::TrayInputs> {
    tray::TrayInputs inputs;
    inputs.polish_hotkeys = {"Ctrl+Alt+Space"};
    inputs.translate_hotkeys = {"Ctrl+Alt+T", "F9"};
    return inputs;
  };
  neighbours.signed_in = [] { return true; };
  neighbours.version = "1.0.0";
  tray::Tray subject(*shell, neighbours);

  std::vector<double> refresh_ms;
  // Both variables are filled inside the callback and read after beside_the_loop, so that call
  // must not return before the callback has ended.
  bool created = false;
  bench::beside_the_loop(*shell, [&] {
    created = subject.create().has_value();
    // Leaving here keeps refresh_ms empty, and the check below then returns before a median of no
    // samples is asked for.
    if (!created) return;
    for (int sample = 0; sample < 200; ++sample) refresh_ms.push_back(elapsed_ms([&] { subject.refresh(); }));
  });
  if (!created || refresh_ms.empty()) {
    std::fprintf(stderr, "bench_notices: the tray could not be made\n");
    return 1;
  }
  std::printf("tray_refresh_qt_median %.3f ms\n", median(refresh_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come first: it may start the program again under xvfb-run, and figures taken
  // before it would be measured and printed twice.
  bench::ensure_display(argv, "bench_notices");
  island_tick_idle();
  if (launch_popup_over_https() != 0) return 1;
  return tray_refresh_on_qt(argc, argv);
}
