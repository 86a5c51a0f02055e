// Prints `name value unit` lines for scripts/bench: time and resident memory
// growth of one DOCX export of 1,000 records.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history_export/history_docx.h"
#include "common/atomic_file.h"

namespace {

// Measures the time, peak memory growth and size of one DOCX export of 1,000 entries. main builds
// the entries first and only then samples resident memory, so their own memory isn't counted as
// growth. It then builds, packs and writes the document inside the timed span. status_kib finds a
// line of /proc/self/status by its prefix and returns the number after it, or 0 if there is no
// such line; the key must be six characters long, colon included, since substr(6) skips it.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  using namespace velmora::history_export;
  std::vector<HistoryExportEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    // One line is 44 bytes, so 11 copies make 484. The tab, line breaks, ampersand and angle
    // brackets make the export handle characters that XML treats specially.
    std::string text;
    while (text.size() < 480) text += "会议记录 meeting notes\tdraft & <review>\n";
    entries.push_back({"rec-" + std::to_string(i), "2024-05-01T10:00:00+08:00", i % 4 == 0 ? "translate" : "dictate",
                       text, text, i % 10 == 0 ? std::optional<std::string>("x") : std::nullopt,
                       i % 10 == 0 ? std::optional<std::string>("AUDIO_EMPTY") : std::nullopt, i % 7 == 0});
  }
  const auto folder = std::filesystem::temp_directory_path() / "velmora-bench-export";
  std::filesystem::create_directories(folder);
  const long before_kib = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  auto bytes = pack_history_docx(build_history_docx(entries, ExportLanguage::zh));
  // A failed pack short-circuits, so the value is read only when there is one.
  if (!bytes.has_value() || !velmora::atomic_file::write_file(folder / "export.docx", bytes.value(), {}).has_value()) {
    std::fprintf(stderr, "bench_history_export: export failed\n");
    return 1;
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The peak, not what is left after the buffers were freed.
  const long after_kib = status_kib("VmHWM:");
  std::printf("history_export_docx_1000_ms %.1f ms\n", elapsed_ms);
  std::printf("history_export_docx_1000_rss_growth %.1f MiB\n", (after_kib - before_kib) / 1024.0);
  std::printf("history_export_docx_1000_bytes %zu bytes\n", bytes.value().size());
  std::filesystem::remove_all(folder);
  return 0;
}
