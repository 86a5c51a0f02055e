// Figures of the updater:
//   updates_minisign_verify_100mib_ms   median of 3 verifications of a 100 MiB installer, prehashed
//   updates_download_100mib_mib_per_s   download of 100 MiB from a local server into memory
//   updates_download_rss_growth_mib     peak resident growth over that download

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <random>

#include "common/base64.h"

#include "tests/support/local_http_server.h"
#include "tests/updates/minisign_keys.h"
#include "updates/minisign.h"
#include "updates/update_road.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 100u * 1024 * 1024;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Finds the line that starts with `field`, which must include the colon, and reads the number
// after it: stol skips the leading blanks and stops before the "kB" unit. Answers 0 when the file
// cannot be read or has no such line.
long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// On Linux, writing 5 here sets the peak (VmHWM) back to the present resident size. The stream is
// a temporary, so it is flushed and closed by the end of the statement.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  std::string installer(kSize, '\0');
  // The fixed seed gives the same bytes on every run of the program. Words of 8 bytes fill the
  // buffer to its end, as kSize is a multiple of 8.
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= installer.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(installer.data() + i, &word, 8);
  }
  installer[0] = 'M';
  installer[1] = 'Z';

  {
    updates_test::MinisignKeys keys;
    if (!keys.ok()) return 1;
    // Signing and key parsing happen once, outside the timed part.
    const std::string signature = keys.sign(installer);
    const auto key = updates::parse_minisign_public_key(keys.public_key_base64()).value();
    std::vector<double> times;
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      if (!updates::verify_minisign(key, signature, installer).has_value()) return 1;
      times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("updates_minisign_verify_100mib_ms %.1f ms\n", times[1]);
  }

  test_support::LocalHttpServer server;
  server.get("/download", [&installer](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(installer.size(), "application/octet-stream",
                                  [&installer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    // Hands over at most 1 MiB a call; httplib calls again with a
                                    // later offset until the whole length is sent. The installer
                                    // is captured by reference and is declared before the server,
                                    // so it outlives it.
                                    sink.write(installer.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                    return true;
                                  });
  });
  auto component = updates::UpdaterComponent::create(
      base64::encode("untrusted comment: bench\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"), "1.1.0");
  if (!component.has_value()) return 1;
  updates::UpdatesHost host;
  host.updater = &component.value();
  updates::Update update;
  update.download_url = server.base_url() + "/download";
  std::uint64_t events = 0;
  // The peak is reset before the baseline is read, with the installer already in memory, so the
  // growth leaves that buffer out. Both readings cover the whole process, so memory the serving
  // side takes during the transfer counts too.
  reset_peak();
  const long before = resident_kib("VmRSS:");
  const auto start = Clock::now();
  auto downloaded = updates::download_update(host, update, [&events](const std::string&) { ++events; });
  const double elapsed = ms_since(start);
  const long peak = resident_kib("VmHWM:");
  if (!downloaded.has_value() || downloaded.value().size() != kSize) return 1;
  // The elapsed time is in milliseconds: 250 ms would give 400 MiB/s.
  std::printf("updates_download_100mib_mib_per_s %.0f MiB/s\n", 100.0 / (elapsed / 1000.0));
  std::printf("updates_download_rss_growth_mib %.1f MiB\n", (peak - before) / 1024.0);
  // A download that reported no event at all counts as a failed run.
  return events > 0 ? 0 : 1;
}
