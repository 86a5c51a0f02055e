// The native capture's figures, one "name value unit" line each:
// - press -> capture running: the warm-up prepare that the recorder page
//   sends on the shortcut's key-down, through the dispatcher, until the
//   first device packet is in the pipeline (the prepare answers then); the
//   scripted source with a 10 ms period, and PortAudio on a private
//   PulseAudio server's null-sink monitor (the sink kept playing silence,
//   as a microphone's clock runs), each open cold;
// - frame path: the device callback whose buffer completes a frame -> the
//   frame's event handed to the shell (48 kHz stereo F32, 10 ms buffers);
// - CPU per second of audio of the callback and processing threads, input
//   fed faster than real time, with the resampler's share.


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "core/runtime.h"
#include "native_audio/audio_control.h"
#include "native_audio/capture_processing.h"
#include "platform/audio_portaudio.h"
#include "platform/audio_scripted.h"
#include "pulse_server.h"
#include "shell/headless_shell.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace {

using namespace velmora;
using clock_type = std::chrono::steady_clock;

// Measures the native capture in three parts: the delay from a key press to a running capture, the
// delay of a frame from device callback to event, and the CPU time per second of audio. The first
// part sends commands through a headless shell and a real App, for which NoStore stands in as the
// store with fixed answers and no saving. The other two skip the app and connect callback, queue
// and processing directly. There the senders must be released before the processing thread is
// joined, so that its input can end.
struct NoStore final : state::StoreAccess {
  state::StoredLoginFacts login() const override { return {}; }
  std::optional<std::string> account_session_token() const override { return std::nullopt; }
  std::optional<std::string> install_channel() const override { return std::nullopt; }
  state::StartupSettings startup_settings() const override { return {}; }
  Result<bool> legacy_installation() const override { return false; }
  bool legacy_autostart_cleanup_complete() const override { return true; }
  void set_legacy_autostart_cleanup_complete() override {}
  Result<void> save() override { return {}; }
  Result<std::optional<std::string>> ensure_device_id() override { return std::optional<std::string>(); }
  Result<std::string> settings_json() const override { return std::string("{}"); }
};

// Picks the sorted value at index share * size, rounded down and capped at the last one. For 30
// values the median is index 15; for 99 values the 0.99 share is index 98, the largest. values
// must not be empty, since size() - 1 would wrap.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Counts only the calling thread's CPU time, so both readings of a difference must be taken on the
// thread being measured. Time spent asleep or waiting doesn't count.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Press -> capture running over the dispatcher, `runs` cold opens.
std::vector<double> press_to_running(std::shared_ptr<platform::audio::AudioHost> host, int runs) {
  core::Runtime runtime(core::RuntimeOptions{2, 4});
  shell::HeadlessShell shell;
  state::App app(runtime, platform::AppPaths{}, {"bench_native_audio"});
  app.attach_shell(shell);
  app.manage(state::new_app_state(std::make_unique<NoStore>()));
  // Invocations go through the app's own command handler, so the measured time includes the
  // dispatch.
  shell.on_invoke([&app](shell::Invocation& invocation) { return app::invoke_handler(app, invocation); });
  shell::WindowDescription recorder;
  recorder.label = "recorder";
  recorder.visible = false;
  (void)shell.create_window(recorder);
  shell.run_pending();
  native_audio::CaptureSeams environment;
  environment.host = std::move(host);
  environment.emit_to = [&shell](const std::string& label, const std::string& event, const std::string& payload) {
    return shell.emit_to(label, event, payload);
  };
  // A constant id is enough, as each run cancels its capture before the next one is prepared.
  environment.new_uuid = [] { return std::string("00000000-0000-4000-8000-000000000000"); };
  // On failure the result is an empty vector, which the callers take to mean that there is no
  // figure.
  auto capture = native_audio::start_audio_control_thread(environment);
  if (!capture.has_value()) return {};
  app.manage(std::make_shared<native_audio::NativeAudioCapture>(std::move(capture).value()));
  std::vector<double> millis;
  for (int run = 0; run < runs; ++run) {
    const auto pressed = clock_type::now();
    // The call returns a record that is settled later. The loop below polls it every 50
    // microseconds, so the figure can be too high by about one sleep.
    auto record = shell.invoke("recorder", "prepare_native_audio_capture", R"({"traceId":"bench"})");
    while (!record->settled) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto running = clock_type::now();
    // One failed prepare discards the times gathered so far, so a median never rests on part of
    // the runs.
    if (!record->ok) {
      std::fprintf(stderr, "bench_native_audio: prepare failed: %s\n", record->json.c_str());
      return {};
    }
    millis.push_back(std::chrono::duration<double, std::milli>(running - pressed).count());
    // The cancel lies outside the timed span, but it is waited for, so that the next run opens the
    // device afresh.
    auto cancelled = shell.invoke("recorder", "cancel_native_audio_capture", "{}");
    while (!cancelled->settled) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return millis;
}

// Reports the scripted source first, which needs no sound server. If the PulseAudio part can't
// run, a line starting with "#" gives the reason in place of the figure, and the later reports
// still follow.
void report_press_to_running() {
  auto scripted = std::make_shared<platform::audio::ScriptedAudioHost>();
  platform::audio::ScriptedDevice row;
  row.endpoint_id = "mic";
  row.name = "Scripted";
  row.config = {2, 48000, platform::audio::SampleFormat::F32};
  row.script.period = std::chrono::microseconds(10000);
  scripted->set_devices({row});
  scripted->set_default("mic");
  auto millis = press_to_running(scripted, 30);
  if (!millis.empty()) std::printf("native_audio_press_to_running_scripted_median %.2f ms\n", percentile(millis, 0.5));

  native_audio::test::PulseServer server;
  if (!server.ok()) {
    std::printf("# native_audio_press_to_running_portaudio: %s\n", server.reason().c_str());
    return;
  }
  if (!server.keep_sink_clock_running()) {
    std::printf("# native_audio_press_to_running_portaudio: silence could not be played into the null sink\n");
    return;
  }
  auto portaudio = platform::audio::make_portaudio_host();
  if (!portaudio.has_value()) {
    std::printf("# native_audio_press_to_running_portaudio: PortAudio did not start: %s\n",
                portaudio.error().message.c_str());
    return;
  }
  // The server's first client pays its start-up; the opens measured after
  // it are each cold (a new stream on a closed device).
  (void)press_to_running(portaudio.value(), 1);
  millis = press_to_running(portaudio.value(), 10);
  if (millis.empty()) {
    std::printf("# native_audio_press_to_running_portaudio: no PortAudio input reached the server\n");
    return;
  }
  std::printf("native_audio_press_to_running_portaudio_median %.2f ms\n", percentile(millis, 0.5));
}

// Feeds buffers at real-time pace and notes when each is offered, while the worker's emitter notes
// when each frame comes out. Afterwards each frame is matched by arithmetic to the buffer that
// completed it.
void report_frame_path() {
  constexpr std::size_t kBuffers = 400;  // 4 s of 10 ms buffers
  auto [sender, receiver] = native_audio::make_capture_queue();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto callback = native_audio::make_capture_data_callback(platform::audio::SampleFormat::F32, sender, dropped);
  // This sender goes now and the callback made from it goes after the last buffer, so nothing
  // keeps the queue open when the worker is joined.
  sender.reset();
  auto shared = std::make_shared<native_audio::CaptureSharedState>();
  shared->active_capture_id = "bench";
  shared->window_label = "recorder";
  std::mutex mutex;
  std::vector<clock_type::time_point> emitted;
  native_audio::FrameEmitter emitter{shared, [&](const std::string&, const std::string&, const std::string&) -> Result<void> {
                                       // The worker appends here while this thread feeds the
                                       // audio. The reads further down need no lock, because they
                                       // come after the join.
                                       std::lock_guard lock(mutex);
                                       emitted.push_back(clock_type::now());
                                       return {};
                                     }};
  native_audio::ProcessingContext context;
  context.state = native_audio::make_processing_state(native_audio::make_pcm_converter(48000).value(), 2);
  // Refers to the local emitter, which therefore has to outlive the worker; the join ensures that.
  context.sink = [&emitter](std::vector<std::int16_t>&& frame) { native_audio::emit_native_audio_frame(emitter, std::move(frame)); };
  context.receiver = std::move(receiver);
  context.rate = 48000;
  context.channels = 2;
  context.processing_mode = "default";
  context.dropped = dropped;
  // The context is moved into the thread and on into the call, which is why the lambda is mutable.
  std::thread worker([context = std::move(context)]() mutable { native_audio::run_capture_processing(std::move(context)); });

  // 480 samples for each of two channels, which is 10 ms at 48 kHz.
  std::vector<float> buffer(2 * 480);
  std::vector<clock_type::time_point> offered;
  auto next = clock_type::now();
  for (std::size_t n = 0; n < kBuffers; ++n) {
    // The phase runs on across buffers, so the tone has no jumps at their edges. Both channels get
    // the same sample.
    for (std::size_t i = 0; i < 480; ++i) buffer[2 * i] = buffer[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(n * 480 + i)));
    // Each deadline is counted from the previous deadline and not from the current time, so a late
    // wake-up doesn't shift the later buffers.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    offered.push_back(clock_type::now());
    // The time stamp is split into seconds and nanoseconds: buffer 250 gives 2 s and 500,000,000
    // ns.
    callback({buffer.data(), buffer.size(), {static_cast<std::int64_t>(n / 100), static_cast<std::uint32_t>(n % 100) * 10'000'000u}});
  }
  callback = nullptr;
  worker.join();
  // After n buffers the converter has produced 160 n - 21 samples: frame k is
  // completed by buffer ceil((640 (k + 1) + 21) / 160) - 1.
  std::vector<double> micros;
  for (std::size_t k = 0; k < emitted.size(); ++k) {
    // Adding 159 before the division rounds it up. Frame 0 gives 820 / 160 = 5, less 1, so buffer
    // 4: five buffers yield 779 samples, enough for 640, while four yield only 619.
    const std::size_t completing = (640 * (k + 1) + 21 + 159) / 160 - 1;
    // 400 buffers complete 99 frames. A further frame, sent when the input ends, would map to
    // buffer 400, which was never offered, so it is left out.
    if (completing >= offered.size()) break;
    micros.push_back(std::chrono::duration<double, std::micro>(emitted[k] - offered[completing]).count());
  }
  std::printf("native_audio_frame_path_median %.3f ms\n", percentile(micros, 0.5) / 1000);
  std::printf("native_audio_frame_path_p99 %.3f ms\n", percentile(micros, 0.99) / 1000);
}

// Appends the value's bytes in the machine's own order, as a device buffer would hold them. memcpy
// is used because the position in the byte vector need not be aligned for T.
template <class T>
void put(std::vector<unsigned char>& bytes, T value) {
  const auto at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// CPU of both threads per second of audio; input fed as fast as the queue takes it.
void report_cpu(const char* name, std::uint32_t rate, std::uint16_t channels, platform::audio::SampleFormat format) {
  constexpr double kSeconds = 20;
  // 10 ms of audio: 480 frames at 48,000 Hz, 441 at 44,100 and 160 at 16,000.
  const std::size_t frames_per_buffer = rate / 100;
  // One buffer is prepared here and offered again each time, so computing the tone stays out of
  // the measured CPU time.
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < frames_per_buffer; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Adding c shifts the phase, so the channels of a stereo buffer differ.
      const double x = 0.3 * std::sin(0.07 * static_cast<double>(i) + c);
      if (format == platform::audio::SampleFormat::F32) {
        put(bytes, static_cast<float>(x));
      } else {
        // Each format but F32 is written as 16-bit integers, so another format would need a branch
        // of its own.
        put(bytes, static_cast<std::int16_t>(x * 32767));
      }
    }
  }
  // The worker starts only after all 2,000 buffers are offered, so the queue has to hold the whole
  // input.
  auto [sender, receiver] = native_audio::make_capture_queue(1 << 20);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto callback = native_audio::make_capture_data_callback(format, sender, dropped);
  sender.reset();
  native_audio::ProcessingContext context;
  context.state = native_audio::make_processing_state(native_audio::make_pcm_converter(rate).value(), channels);
  context.sink = [](std::vector<std::int16_t>&&) {};
  context.receiver = std::move(receiver);
  context.rate = rate;
  context.channels = channels;
  context.processing_mode = "default";
  context.dropped = dropped;
  const std::size_t buffers = static_cast<std::size_t>(kSeconds * 100);
  const double started = thread_cpu_ms();
  for (std::size_t n = 0; n < buffers; ++n) {
    callback({bytes.data(), frames_per_buffer * channels,
              {static_cast<std::int64_t>(n / 100), static_cast<std::uint32_t>(n % 100) * 10'000'000u}});
  }
  const double callback_ms = thread_cpu_ms() - started;
  callback = nullptr;
  // The whole input is queued first: the figure is the work per second of
  // audio, not this machine's cost of waking a thread per packet.
  double processing_ms = 0;
  std::thread worker([&processing_ms, context = std::move(context)]() mutable {
    // Read inside the worker, because the clock belongs to the calling thread. The result is
    // passed out by reference and read only after the join.
    const double started = thread_cpu_ms();
    native_audio::run_capture_processing(std::move(context));
    processing_ms = thread_cpu_ms() - started;
  });
  worker.join();
  // Divides by the 20 s of audio: 100 ms of CPU time in total would print as 5 ms/s.
  std::printf("native_audio_cpu_%s %.3f ms/s\n", name, (callback_ms + processing_ms) / kSeconds);
  // Input at 16 kHz already has the target rate, so no share is printed for it. For other rates
  // the share comes from a separate run of a new resampler over the same length of mono audio.
  if (rate != 16000) {
    auto resampler = native_audio::SincResampler::create(rate, 16000).value();
    std::vector<float> chunk(480, 0.25f), out;
    // 2,000 chunks at 48 kHz. At 44.1 kHz the 1,837.5 is cut to 1,837.
    const std::size_t chunks = static_cast<std::size_t>(kSeconds * rate / 480);
    const double resample_started = thread_cpu_ms();
    for (std::size_t n = 0; n < chunks; ++n) {
      // Clearing keeps the vector's capacity, so later rounds needn't allocate again.
      out.clear();
      (void)resampler.process(chunk, out);
    }
    const double resample_ms = thread_cpu_ms() - resample_started;
    std::printf("native_audio_cpu_%s_resampler_share %.1f %%\n", name,
                100.0 * resample_ms / std::max(callback_ms + processing_ms, 1e-9));
  }
}

}  // namespace

int main() {
  report_press_to_running();
  report_frame_path();
  // The labels are written by hand and become part of the printed names, so they must be kept in
  // step with the rate, channels and format beside them.
  report_cpu("48k_stereo_f32", 48000, 2, platform::audio::SampleFormat::F32);
  report_cpu("44k1_mono_i16", 44100, 1, platform::audio::SampleFormat::I16);
  report_cpu("16k_mono_i16", 16000, 1, platform::audio::SampleFormat::I16);
  return 0;
}
