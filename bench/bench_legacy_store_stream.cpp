// Streaming a generated older store of about 200 MiB with 200,000 history
// records (half in three account profiles, half at the top level) into a
// counting sink, once per pass: collect mode files the profiles' records,
// top-level mode the top-level ones. Resident memory is sampled in the sink.
//
// Prints: legacy_stream_file_mib, legacy_stream_records, legacy_stream_collect_mib_per_s,
// legacy_stream_top_level_mib_per_s, legacy_stream_rss_growth_mib.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/byte_source.h"
#include "store/legacy_store.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures how fast read_legacy_store streams a large JSON file and how much resident memory grows
// meanwhile. main generates the file, takes a memory baseline, then reads the file twice through
// run_pass, once without a storage key and once with one. The sink only counts records and samples
// memory, and both passes raise the same peak value. Figures are printed only if both passes
// succeed and their counts add up to all the records.
constexpr int total_records = 200000;
constexpr std::size_t result_bytes = 880;  // makes each record about 1 KiB

// The prefix is six characters long, which is what substr(6) drops; stoull then skips the blanks
// and stops before the unit. Returns 0 if the line isn't found.
std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Writes one array element. The comma goes in front of each record but the first, so the caller
// needn't know which is last.
void write_record(std::FILE* file, int index, bool first) {
  std::string record = first ? "" : ",";
  record += R"({"id":"record-)" + std::to_string(index) +
            R"(","traceId":"trace","createdAt":"2025-06-01T10:00:00.000+00:00","mode":"dictate",)"
            R"("source":"hotkey","result":")";
  // The limit applies to the whole record so far, not to the result text alone. Each seventh step
  // adds a three-byte UTF-8 character, so the length ends between 880 and 882 bytes and the reader
  // also meets text that isn't ASCII.
  for (std::size_t i = 0; record.size() < result_bytes; ++i) record += i % 7 == 6 ? "\xE8\xAF\xAD" : "w";
  record += R"(","characterCount":800,"durationMs":5000,"audio":{"fileName":"a.flac","format":"flac",)"
            R"("durationMs":5000,"byteLength":60000,"pcmByteLength":160000,"pcmSha256":"00","createdAt":"c"}})";
  std::fwrite(record.data(), 1, record.size(), file);
}

// Writes record by record instead of building the JSON in memory, so generating the file needs
// little memory itself.
void generate(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fputs(R"({"deviceId":"legacy","settings":{"theme":"dark"},"login":{"loggedIn":false},"accountProfiles":{)", file);
  int index = 0;
  const char* profiles[] = {"guest", "account-0123456789abcdef0123456789abcdef", "account-fedcba9876543210fedcba9876543210"};
  for (int p = 0; p < 3; ++p) {
    std::fprintf(file, R"(%s"%s":{"bookedWords":"w","history":[)", p == 0 ? "" : ",", profiles[p]);
    // Multiplying before dividing makes the last bound exact: the profiles end at 33,333, 66,666
    // and 100,000. index runs on across them, so ids stay unique in the whole file.
    const int end = (p + 1) * (total_records / 2) / 3;
    for (bool first = true; index < end; first = false) write_record(file, index++, first);
    std::fputs("]}", file);
  }
  // Closes the profiles and starts the top-level history, which takes the remaining 100,000
  // records.
  std::fputs(R"(},"history":[)", file);
  for (bool first = true; index < total_records; first = false) write_record(file, index++, first);
  std::fputs("]}", file);
  std::fclose(file);
}

struct Pass {
  double seconds = 0;
  int records = 0;
  bool ok = false;
};

// Without a storage key the sink gets the profiles' records, with one the top-level records. A
// source that can't be opened leaves ok false. peak_growth_kib is only ever raised, so it carries
// over from one pass to the next.
Pass run_pass(const std::filesystem::path& path, const std::optional<std::string>& storage_key,
              std::uint64_t baseline_kib, std::uint64_t& peak_growth_kib) {
  Pass pass;
  auto source = velmora::json::FileByteSource::open(path);
  if (!source.has_value()) return pass;
  auto counting = [&](const std::string&, velmora::records::HistoryItem&&) -> Result<void> {
    // Reading /proc falls within the timed span, so it is done once per 1,000 records: 100 samples
    // in a pass of 100,000.
    if (++pass.records % 1000 == 0) {
      const std::uint64_t now = resident_kib();
      // The comparison comes first because the unsigned difference would wrap if memory fell below
      // the baseline.
      if (now > baseline_kib && now - baseline_kib > peak_growth_kib) peak_growth_kib = now - baseline_kib;
    }
    return {};
  };
  const auto start = Clock::now();
  pass.ok = velmora::store::read_legacy_store(*source.value(), counting, storage_key).has_value();
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

}  // namespace

int main() {
  // The random number keeps runs at the same time from sharing a file.
  const auto path =
      std::filesystem::temp_directory_path() / ("velmora-legacy-bench-" + std::to_string(std::random_device{}()) + ".json");
  generate(path);
  const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  // Taken after generating, so what that left resident isn't counted as growth.
  const std::uint64_t baseline_kib = resident_kib();
  std::uint64_t peak_growth_kib = 0;
  const Pass collect = run_pass(path, std::nullopt, baseline_kib, peak_growth_kib);
  const Pass top_level = run_pass(path, std::string("legacy:guest"), baseline_kib, peak_growth_kib);
  // Removed before the check, so a failed pass leaves no large file behind.
  std::filesystem::remove(path);
  if (!collect.ok || !top_level.ok || collect.records + top_level.records != total_records) {
    std::fprintf(stderr, "bench_legacy_store_stream: passes failed or miscounted (%d + %d)\n", collect.records,
                 top_level.records);
    return 1;
  }
  std::printf("legacy_stream_file_mib %.1f MiB\n", mib);
  std::printf("legacy_stream_records %d records\n", collect.records + top_level.records);
  // Both rates divide the size of the whole file by the pass's time, though each pass delivers
  // only half the records.
  std::printf("legacy_stream_collect_mib_per_s %.1f MiB/s\n", mib / collect.seconds);
  std::printf("legacy_stream_top_level_mib_per_s %.1f MiB/s\n", mib / top_level.seconds);
  std::printf("legacy_stream_rss_growth_mib %.1f MiB\n", static_cast<double>(peak_growth_kib) / 1024.0);
  return 0;
}
