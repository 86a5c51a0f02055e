// The speech service client's figures, one "name value unit" line each:
// - get_realtime_ticket against a stand-in on 127.0.0.1 (local profile, the
//   connection kept alive, the cookie bridge answering at once), and a bare
//   libcurl request to the same stand-in beside it;
// - the signing context command's body and the host signer;
// - decode, check and write of a ticket answer and of speech statistics with
//   366 daily entries.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "realtime/realtime_service.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/local_http_server.h"
#include "usage/usage_records.h"

namespace {

using namespace velmora;
using clock_type = std::chrono::steady_clock;

// Both values are in microseconds.
struct Figures {
  double median;
  double p99;
};

// Runs the work warm_up + samples times and keeps only the times after the warm-up, so first
// connections and cold caches stay out. One failed run ends the program with status 1, so no
// figure rests on failed calls. At least one sample is needed, since the results are picked by
// index: of 3,000 sorted samples the median is index 1500 and the p99 is index 2970.
Figures measure(int warm_up, int samples, const std::function<bool()>& run) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(samples));
  for (int index = 0; index < warm_up + samples; ++index) {
    const auto started = clock_type::now();
    if (!run()) {
      std::fprintf(stderr, "bench_speech_client: a run failed\n");
      std::exit(1);
    }
    if (index >= warm_up) {
      micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Serves both as the server's answer and as direct input of the decode figure, so it must pass the
// ticket check. The audio values agree with each other: 40 ms at 16,000 samples of 2 bytes are
// 1,280 bytes, and 300,000 ms are 9,600,000 bytes.
std::string ticket_answer() {
  return R"({"code":0,"msg":"ok","data":{"websocketUrl":"wss://rt.example/ws?ticket=t-1","ticket":"t-1",)"
         R"("ticketExpiresAt":"2026-01-01T00:00:00Z","protocolVersion":1,)"
         R"("connectionPolicy":{"heartbeatIntervalMs":15000,"heartbeatTimeoutMs":5000,"idleTimeoutMs":60000,"maxLifetimeMs":600000},)"
         R"("audioPolicy":{"encoding":"PCM_S16LE","sampleRateHz":16000,"channels":1,"recommendedFrameDurationMs":40,)"
         R"("maxAudioFrameBytes":1280,"maxRecordingDurationMs":300000,"maxAudioBytes":9600000},)"
         R"("limits":{"maxActiveRecordings":1,"maxInFlightGenerations":2},)"
         R"("capabilities":{"generationStreaming":true,"segmentResumeV1":true}}})";
}

// The totals are the daily values times 366: 1234 * 366 = 451,644 characters and 12 * 366 = 4,392
// records. Whoever changes a daily value or the number of days has to change the totals with it to
// keep the answer consistent.
std::string statistics_answer() {
  std::string daily;
  for (int day = 0; day < 366; ++day) {
    if (!daily.empty()) daily += ",";
    daily += R"({"date":"2026-01-)" + std::to_string(day) + R"(","polishAsrChars":1234,"translateAsrChars":567,)"
             R"("polishSpeechDurationMs":890123,"translateSpeechDurationMs":45678,"polishRecordCount":12,"translateRecordCount":3})";
  }
  return R"({"code":0,"msg":"","data":{"polishAsrChars":451644,"translateAsrChars":207522,"polishSpeechDurationMs":325785018,)"
         R"("translateSpeechDurationMs":16718148,"totalSpeechDurationMs":342503166,"polishRecordCount":4392,)"
         R"("translateRecordCount":1098,"daily":[)" + daily + "]}}";
}

// libcurl takes any other count than the one it passed in as a write error, so the full size is
// returned. Without this callback the body would go to standard output, in among the figures.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main() {
  test_support::LocalHttpServer::Options options;
  options.keep_alive_timeout = std::chrono::seconds(5);
  test_support::LocalHttpServer server(options);
  if (!server.ok()) return 1;
  const std::string answer = ticket_answer();
  server.post("/api/v1/realtime/tickets", [&answer](const httplib::Request&, httplib::Response& response) {
    response.set_content(answer, "application/json");
  });

  realtime::testing::HostScript script;
  script.variables = {{"NIMBRA_APP_ENV", "test"},
                      {"NIMBRA_SERVER_BASE_URL", server.base_url()},
                      {"NIMBRA_SERVER_PROFILE", "local"},
                      {"VITE_NIMBRA_SERVER_KEY_ID", "kid"},
                      {"VITE_NIMBRA_SERVER_SECRET_KEY", "secret"}};
  realtime::testing::ScriptedLoginSession session;
  session.cookie_text = "sid=1";
  auto http = state::HttpClient::create(std::chrono::seconds(5)).value();
  const realtime::ServiceHost host = realtime::testing::make_host(script, http, session);
  // The parameters are signed once, ahead of the loop, so this signing is not part of the ticket
  // figure; the signer has its own figure below.
  const auto params = realtime::sign_with_keys(
      realtime::assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"), "kid", "secret", 1);

  // The stand-in's requests are kept in memory: clear them now and then.
  int calls = 0;
  const Figures ticket = measure(200, 3'000, [&] {
    // Clearing falls inside the timed run, but only in 6 of the 3,000 kept samples. The p99 leaves
    // 29 samples above it, so these few cannot decide it by themselves.
    if (++calls % 500 == 0) server.clear_requests();
    return !realtime::service_error_of(realtime::get_realtime_ticket(host, params));
  });
  std::printf("get_realtime_ticket_median %.1f us\n", ticket.median);
  std::printf("get_realtime_ticket_p99 %.1f us\n", ticket.p99);

  // One handle serves all runs, which lets libcurl reuse the connection as the service client
  // does. The options are set once and hold for each perform.
  CURL* curl = curl_easy_init();
  const std::string url = server.base_url() + "/api/v1/realtime/tickets";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Setting a body also turns the request into a POST, the method the server answers here. libcurl
  // keeps only the pointer, so the text must live until the last request, which a literal does.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const Figures bare = measure(200, 3'000, [&] {
    // The counter goes on from the 3,200 ticket runs, so the first clearing in this loop comes at
    // call 3,500.
    if (++calls % 500 == 0) server.clear_requests();
    return curl_easy_perform(curl) == CURLE_OK;
  });
  curl_easy_cleanup(curl);
  std::printf("bare_libcurl_request_median %.1f us\n", bare.median);
  std::printf("bare_libcurl_request_p99 %.1f us\n", bare.p99);

  // From here on no figure uses the HTTP server. These calls are much shorter than a request, so
  // they get more warm-up runs and samples.
  const Figures context = measure(1'000, 20'000, [&] {
    return !realtime::service_error_of(realtime::signing_context_for_ui(host));
  });
  std::printf("get_realtime_ticket_signing_context_median %.2f us\n", context.median);
  const Figures signer = measure(1'000, 20'000, [&] {
    return !realtime::service_error_of(realtime::sign_service_request(host));
  });
  std::printf("sign_service_request_median %.2f us\n", signer.median);

  const Figures decode_ticket = measure(1'000, 50'000, [&] {
    auto read = realtime::read_ticket_answer(200, answer, std::nullopt);
    // The pointer is null when the answer was refused, which makes the run fail. Otherwise it
    // points into read and is valid only as long as read lives.
    const auto* value = std::get_if<realtime::RealtimeTicketResponse>(&read);
    return value != nullptr && !realtime::write_ticket_info_json(*value).empty();
  });
  std::printf("ticket_decode_check_write_median %.2f us\n", decode_ticket.median);
  const std::string statistics = statistics_answer();
  // Each run handles 366 daily entries, so far fewer runs are made than for the small ticket
  // answer.
  const Figures decode_statistics = measure(20, 500, [&] {
    auto read = usage::check_speech_statistics_response(200, statistics);
    const auto* value = std::get_if<usage::SpeechStatistics>(&read);
    return value != nullptr && !usage::speech_statistics_to_json(*value).empty();
  });
  std::printf("speech_statistics_366_days_decode_check_write_median %.1f us\n", decode_statistics.median);
  return 0;
}
