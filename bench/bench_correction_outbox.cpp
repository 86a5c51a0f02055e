// The correction outbox's costs on this machine's temporary folder:
// - an enqueue (copy, two compactions, write, fsync of file and folder,
//   rename) into 1,000 pending jobs whose file is near the 4 MiB limit, and
//   into 20 jobs; each run coalesces into an existing job, so the size holds;
// - loading and validating that near-limit file;
// - the byte-limit pass over a document of twice the limit, pending jobs only.
//
// Prints: correction_outbox_disk (the folder's file system, as a comment
// line), correction_outbox_file_bytes, correction_outbox_enqueue_1000_ms,
// correction_outbox_enqueue_20_ms, correction_outbox_load_ms,
// correction_outbox_byte_limit_pass_ms (medians).

#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/median.h"
#include "hot_words/account_keys.h"
#include "personalization/correction_outbox.h"
#include "store/local_store.h"

namespace {

using namespace velmora;
using namespace velmora::personalization;
using Clock = std::chrono::steady_clock;

records::LoginState login() {
  records::LoginState l;
  l.logged_in = true;
  l.user_id = "user-1";
  return l;
}

CorrectionOutboxFile pending_document(std::size_t jobs, std::size_t text_bytes, std::uint64_t now) {
  const auto key = *hot_words::correction_account_key(login());
  CorrectionOutboxFile document;
  for (std::size_t i = 0; i < jobs; ++i) {
    CorrectionJob job;
    job.id = store::new_uuid_v4();
    job.account_key = key;
    job.generation_id = "gen-" + std::to_string(i);
    job.payload = {job.generation_id, "POLISH", std::string(text_bytes / 2, 'o'), std::string(text_bytes / 2, 'e'), now};
    job.revision = 1;
    job.created_at_ms = now;
    job.next_attempt_at_ms = now;
    job.updated_at_ms = now;
    document.jobs.push_back(std::move(job));
  }
  return document;
}

using velmora::bench::median;

template <class F>
double median_ms(int runs, F work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work(i);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

double enqueue_ms(const std::filesystem::path& folder, std::size_t jobs, std::size_t text_bytes) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto seams = system_outbox_seams([] { return login(); });
  auto outbox = load_correction_outbox(folder, seams);
  outbox->document = pending_document(jobs, text_bytes, seams.now_ms());
  for (std::size_t i = 0; i < jobs; ++i) (void)bind_correction_generation(*outbox, "gen-" + std::to_string(i));
  return median_ms(50, [&](int run) {
    const auto id = "gen-" + std::to_string(static_cast<std::size_t>(run) % jobs);
    (void)enqueue_correction_job(*outbox, {id, "POLISH", std::string(text_bytes / 2, 'O'), std::string(text_bytes / 2, 'E'), 1});
  });
}

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / "velmora-bench-correction-outbox";
  struct statfs info {};
  if (::statfs(std::filesystem::temp_directory_path().c_str(), &info) == 0) {
    std::printf("# correction_outbox_disk %s type 0x%lx\n", std::filesystem::temp_directory_path().c_str(),
                static_cast<unsigned long>(info.f_type));
  }

  // 1,000 jobs of about 3.8 KiB of text each: the file lies just below 4 MiB.
  constexpr std::size_t near_limit_text = 3'800;
  const double big = enqueue_ms(folder, 1000, near_limit_text);
  const auto file = folder / outbox_file_name;
  const auto bytes = std::filesystem::file_size(file);
  const double small = enqueue_ms(folder / "small", 20, 200);

  const double load = median_ms(20, [&](int) {
    auto outbox = load_correction_outbox(folder, system_outbox_seams([] { return login(); }));
    if (outbox->document.jobs.size() != 1000) std::fprintf(stderr, "unexpected job count %zu\n", outbox->document.jobs.size());
  });

  const auto now = system_outbox_seams([] { return login(); }).now_ms();
  const auto twice = pending_document(1000, 2 * near_limit_text + 300, now);
  std::vector<CorrectionOutboxFile> copies(20, twice);
  const double pass = median_ms(20, [&](int run) { (void)prune_correction_outbox(copies[static_cast<std::size_t>(run)], now); });

  std::printf("correction_outbox_file_bytes %ju bytes\n", static_cast<std::uintmax_t>(bytes));
  std::printf("correction_outbox_enqueue_1000_ms %.2f ms\n", big);
  std::printf("correction_outbox_enqueue_20_ms %.2f ms\n", small);
  std::printf("correction_outbox_load_ms %.2f ms\n", load);
  std::printf("correction_outbox_byte_limit_pass_ms %.2f ms\n", pass);
  std::filesystem::remove_all(folder);
  return 0;
}
