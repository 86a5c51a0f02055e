// Prints: telemetry_batch_20_params_us (median of 2,000 builds),
// telemetry_store_steps_us (median of 2,000 events under a mutex, the store
// holding a valid device id and a saved attribution state, so nothing is
// written), feedback_validate_3x5mib_ms (median of 9).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "feedback/feedback.h"
#include "store/local_store.h"
#include "telemetry/batch.h"
#include "telemetry/sender.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Times each run on its own in microseconds, sorts the figures and returns the upper middle one:
// index 1000 of 2,000 runs, index 4 of 9. `runs` must be at least 1, since an empty list has no
// element to return. The second clock reading is taken before push_back stores it, so growth of
// the list is not timed.
template <class F>
double median_of(int runs, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto started = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Gives five params to each of four JSON kinds, chosen by i % 4: i = 5 leaves 1, so param_5 holds
// the number 185. The values are raw JSON text, which is why the string case brings its own
// quotes; without them it would not be valid JSON.
telemetry::TelemetryEventParams event_with_twenty_params() {
  telemetry::TelemetryEventParams event{"action", "voice_auto_paste", {}};
  for (int i = 0; i < 20; ++i) {
    const std::string key = "param_" + std::to_string(i);
    switch (i % 4) {
      case 0: event.params[key] = json::RawJson{"\"文本 value " + std::to_string(i) + "\""}; break;
      case 1: event.params[key] = json::RawJson{std::to_string(i * 37)}; break;
      case 2: event.params[key] = json::RawJson{"true"}; break;
      default: event.params[key] = json::RawJson{R"({"nested":[1,2,3],"k":"v"})"}; break;
    }
  }
  return event;
}

}  // namespace

int main() {
  telemetry::TelemetryContext context;
  context.acquisition.download_id = "dl-42";
  context.acquisition.install_started_at_ms = 1'700'000'000'000;
  context.app_env = "production";
  context.install_channel = "direct";
  context.app_version = "1.1.0";
  context.client = "windows";
  context.category = "win";
  context.platform = "Windows";
  context.device_key = "D41D8CD98F00B204E9800998ECF8427E";
  context.os_version = "Microsoft Windows [Version 10.0.19045.3803]";
  context.device_model = "windows-pc";
  context.screen = "1707x1067";
  context.user = "user-1";
  context.logged_in = true;
  const auto event = event_with_twenty_params();
  // Each timed body adds a size taken from its result, and the exit code depends on the sum, so
  // the measured results are really used.
  std::size_t sink = 0;
  const double batch_us = median_of(2000, [&] {
    auto batch = telemetry::build_telemetry_batch(context, event, 1'700'000'000'123, "direct");
    sink += batch.value().form_pairs[0].second.size();
  });
  std::printf("telemetry_batch_20_params_us %.2f us\n", batch_us);

  store::LocalStore local;
  local.seams = store::default_store_seams();
  local.data.device_id = store::new_uuid_v4();
  local.data.install_channel = "direct";
  local.data.login.logged_in = true;
  local.data.login.user_id = "user-1";
  local.data.acquisition = store::AcquisitionState{};
  local.data.acquisition->first_ready_at_ms = 1'700'000'000'000;
  std::mutex store_lock;
  const double store_us = median_of(2000, [&] {
    // Taken inside the timed work, so the cost of an uncontended lock is part of the figure.
    std::lock_guard lock(store_lock);
    auto facts = telemetry::take_telemetry_store_facts(local, event);
    sink += facts.value().device_id.size();
  });
  std::printf("telemetry_store_steps_us %.2f us\n", store_us);

  feedback::FeedbackSubmission submission{"无法粘贴到记事本", std::string("me@example.com"), {}};
  for (int i = 0; i < 3; ++i) {
    // One byte under 5 MiB, which is 5,242,880.
    std::string bytes(5'242'879, '\0');
    // 131 is odd, so any 256 consecutive bytes take every value once, and i shifts the pattern so
    // that the three images differ. With i = 1, b = 2 gives 263, which the mask cuts to 7.
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i) & 0xFF);
    // The size passed along is that of the raw bytes, not of the longer base64 text.
    submission.images.push_back({"shot.png", "image/png", base64::encode(bytes), bytes.size()});
  }
  const double validate_us = median_of(9, [&] {
    auto validated = feedback::validate_feedback_submission(submission);
    sink += validated.value().image_data_urls.size();
  });
  std::printf("feedback_validate_3x5mib_ms %.2f ms\n", validate_us / 1000.0);
  return sink == 0 ? 1 : 0;
}
