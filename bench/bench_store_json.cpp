// Reading and writing a store document of about 1 MiB: a signed-in store with
// a history of dictations, three account profiles and protected credentials
// (the real key-file data protection, in a temporary folder).
//
// Prints: store_json_document_mib, store_json_read_ms, store_json_write_ms,
// store_json_write_file_ms (medians of 25 runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "platform/data_protection.h"
#include "store/credential_form.h"
#include "store/store_data.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Builds one dictation whose ids follow from index, so different indexes give different items.
// Adding index to 100000000000 keeps the last group of the id at twelve digits: index 7 ends in
// 100000000007.
records::HistoryItem history_item(int index) {
  records::HistoryItem item;
  item.id = "3f0e2c1a-6b7d-4e8f-9a0b-" + std::to_string(100000000000 + index);
  item.trace_id = "trace-" + std::to_string(index);
  item.session_id = "session-" + std::to_string(index);
  item.generation_id = "generation-" + std::to_string(index);
  item.created_at = "2026-02-03T04:05:06.789+00:00";
  // Every third item is a translation: 0, 3, 6 and so on.
  item.mode = index % 3 == 0 ? "translate" : "dictate";
  item.source = "hotkey";
  // The text mixes multi-byte characters with quotes, so reading and writing also pay for UTF-8
  // and for escapes.
  item.result = "这是第" + std::to_string(index) + "条听写结果，内容包括一些中文和 some English words, \"quoted\".";
  item.character_count = 48;
  item.duration_ms = 4200;
  item.audio = records::HistoryAudio{item.id + ".flac", "flac", 4200, 52000, 134400,
                                   "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                   "2026-02-03T04:05:06.789+00:00", false};
  return item;
}

// Fills the store with 930 items of its own and 225 in each of three profiles, 1,605 in all, which
// make up nearly the whole size of the document.
store::StoreData one_mib_store() {
  store::StoreData data;
  data.install_channel = "direct";
  data.device_id = "3f0e2c1a-6b7d-4e8f-9a0b-1c2d3e4f5a6b";
  data.sentry_daily_alive_days["production"] = "2026-02-03";
  data.login = records::LoginState{true, "phone", "13800000000", "u-42", "用户", {}, "pci", "pc", "tp",
                                 "2026-02-03T04:05:06+00:00"};
  data.account_session_token = std::string(256, 't');
  data.settings.booked_words = "velmora, 微语, dictation";
  // The counter is declared outside the loop because the profiles continue it: their items run
  // from 930 to 1604, and no id occurs twice.
  int index = 0;
  for (; index < 930; ++index) data.history.push_back(history_item(index));
  for (const char* key : {"guest", "account-0123456789abcdef0123456789abcdef", "account-fedcba9876543210fedcba9876543210"}) {
    store::AccountLocalData& profile = data.account_profiles[key];
    profile.booked_words = "words";
    profile.history_storage_key = "0b6f4a52-3c1d-4e8f-9a0b-1c2d3e4f5a6b";
    profile.history_retention = store::HistoryRetentionPolicy{true, 30};
    for (int i = 0; i < 225; ++i) profile.history.push_back(history_item(index++));
  }
  data.fn_usage_override = store::FnUsageSnapshot{true, 1};
  return data;
}

// Passes the writer's pieces on to a file it owns and closes on destruction. A file that could not
// be opened is not reported by the constructor but by the first write.
class FileSink final : public json::ByteSink {
 public:
  explicit FileSink(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  Result<void> write(std::string_view bytes) override {
    // An empty piece succeeds, as zero bytes are asked for and zero written. Success means that
    // stdio took the bytes; the last of them may reach the file only at fclose.
    if (file_ == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return make_error(ErrorCode::io_failed, "write failed");
    }
    return {};
  }

 private:
  std::FILE* file_;
};

// Takes a copy, so the caller's samples keep their order. It needs at least one sample; with 25 it
// picks index 12, the exact middle.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class F>
double time_ms(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // The random suffix keeps two runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(std::random_device{}()));
  auto protection = platform::make_key_file_data_protection(folder / "data-protection.key");
  // The same credential form writes and reads, so what was protected with the key can be opened
  // again when the document is parsed.
  store::CredentialForm credentials(*protection, nullptr);
  const store::StoreData data = one_mib_store();
  const std::string text = store::store_json_text(data, credentials).value();

  constexpr int runs = 25;
  std::vector<double> read_ms, write_ms, write_file_ms;
  bool all_equal = true;
  for (int run = 0; run < runs; ++run) {
    read_ms.push_back(time_ms([&] {
      Result<store::StoreData> read = store::parse_store_document(text, &credentials);
      // The comparison with the source store is inside the timed work, so the read figure holds
      // parsing plus one full comparison.
      all_equal = all_equal && read.has_value() && read.value() == data;
    }));
    // Once a run has failed, the left side is false and the write is no longer called. The times
    // are then meaningless, but they are not printed either.
    write_ms.push_back(time_ms([&] { all_equal = all_equal && store::store_json_text(data, credentials).has_value(); }));
    write_file_ms.push_back(time_ms([&] {
      // The sink lives inside the timed work, so opening, flushing and closing the file count too.
      FileSink sink(folder / "store.json");
      all_equal = all_equal && store::write_store_json(data, sink, credentials).has_value();
    }));
  }
  // The folder goes before the result is checked, so a failed comparison leaves nothing behind.
  std::filesystem::remove_all(folder);
  if (!all_equal) {
    std::fprintf(stderr, "bench_store_json: a run did not read back what was written\n");
    return 1;
  }
  std::printf("store_json_document_mib %.2f MiB\n", static_cast<double>(text.size()) / (1024.0 * 1024.0));
  std::printf("store_json_read_ms %.2f ms\n", median_ms(read_ms));
  std::printf("store_json_write_ms %.2f ms\n", median_ms(write_ms));
  std::printf("store_json_write_file_ms %.2f ms\n", median_ms(write_file_ms));
  return 0;
}
