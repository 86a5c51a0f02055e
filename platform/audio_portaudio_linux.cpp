/*
 * Captures audio through PortAudio. The host lists input devices by index, a device reports a
 * default configuration and opens streams, and a stream passes each buffer from the library's
 * thread to the data callback. One process-wide mutex serialises the calls that query devices or
 * open, start and close streams, while the stream callbacks run without it. Messages from ALSA and
 * JACK take a separate path, through C handlers to one shared sink with its own mutex.
 */
#include "platform/audio_portaudio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace velmora::platform::audio {
namespace {

// PortAudio's calls outside the stream callback are not thread-safe.
std::mutex& library_mutex() {
  // Not recursive: code that holds it must not construct a PortAudioDevice or destroy an open
  // stream, as both lock it again.
  static std::mutex mutex;
  return mutex;
}

// The sound libraries' error handlers are process-wide C callbacks; they
// reach the sink of the last host made with one.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

SoundLibraryMessages& sound_library_sink() {
  static SoundLibraryMessages sink;
  return sink;
}

void deliver(std::string_view message) {
  SoundLibraryMessages sink;
  {
    std::lock_guard lock(sink_mutex());
    // The copy keeps the callable alive when another thread replaces the sink during the call.
    sink = sound_library_sink();
  }
  // Called outside the lock: the sink may log, and the log may be slow.
  if (sink) sink(message);
}

// ALSA's own form of the line, "ALSA lib file:line:(function) message[: error]".
void on_alsa_error(const char* file, int line, const char* function, int error, const char* format, ...) {
  char text[1024];
  std::va_list arguments;
  va_start(arguments, format);
  // Cuts a longer message to 1023 characters and still terminates it.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string message = std::string("ALSA lib ") + (file != nullptr ? file : "?") + ":" + std::to_string(line) + ":(" +
                        (function != nullptr ? function : "?") + ") " + text;
  if (error != 0) message += std::string(": ") + snd_strerror(error);
  deliver(message);
}

void on_jack_message(const char* text) { deliver(std::string("JACK: ") + (text != nullptr ? text : "")); }

void route_sound_library_messages(SoundLibraryMessages messages) {
  {
    std::lock_guard lock(sink_mutex());
    // Stored before the handlers are installed, so that their first message already finds it.
    // Nothing here takes the sink back when a host goes, so whatever the callable uses must
    // outlive the host.
    sound_library_sink() = std::move(messages);
  }
  snd_lib_error_set_handler(&on_alsa_error);
  jack_set_error_function(&on_jack_message);
  jack_set_info_function(&on_jack_message);
}

Error pa_error(PaError code) { return make_error(ErrorCode::unavailable, Pa_GetErrorText(code)); }

// Maps to PortAudio's format flags. 0 stands for a format not offered here, which
// build_input_stream turns down before it opens anything.
PaSampleFormat pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return paInt8;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::F32: return paFloat32;
    default: return 0;
  }
}

CaptureInstant instant_of(double seconds) {
  // Written as a negated comparison so that NaN becomes 0 too, along with negative times.
  if (!(seconds > 0)) seconds = 0;
  const double whole = std::floor(seconds);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can fill the whole second: 2.9999999996 gives 2 s and 1,000,000,000 ns, carried over
  // to 3 s and 0 ns. A plain 12.25 gives 12 s and 250,000,000 ns.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

// Used in the order open(), start(), destruction. PortAudio keeps the object's address from open()
// on, so it must stay where it was allocated.
class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(DataCallback on_data, ErrorCallback on_error, std::uint16_t channels)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)), channels_(channels) {}

  ~PortAudioStream() override {
    // Null when open() failed or was never called; then there is nothing to stop and the mutex is
    // not taken.
    if (stream_ != nullptr) {
      // The abort ends the stream too: that end is ours, not the device's.
      stopping_.store(true);
      std::lock_guard lock(library_mutex());
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  // The caller holds library_mutex() and has checked that pa_format() knows the format.
  Result<PaStream*> open(PaDeviceIndex device, const InputConfig& config) {
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = config.channels;
    input.sampleFormat = pa_format(config.format);
    input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    const PaError opened = Pa_OpenStream(&stream_, &input, nullptr, config.sample_rate_hz,
                                         paFramesPerBufferUnspecified, paNoFlag, &PortAudioStream::callback, this);
    if (opened != paNoError) {
      // Keeps the destructor from closing a stream that never opened.
      stream_ = nullptr;
      return pa_error(opened);
    }
    // Registered before start(), since PortAudio takes this callback only while the stream is
    // stopped.
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::finished);
    return stream_;
  }

  Result<void> start() override {
    std::lock_guard lock(library_mutex());
    const PaError started = Pa_StartStream(stream_);
    // A failed start leaves the stream open; the destructor still closes it.
    if (started != paNoError) return pa_error(started);
    return {};
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags, void* self) {
    auto* stream = static_cast<PortAudioStream*>(self);
    // ALSA reports no ADC time on some devices; the stream clock then stands in.
    const double at = time->inputBufferAdcTime > 0 ? time->inputBufferAdcTime : time->currentTime;
    // `frames` counts per channel, so 256 frames of 2 channels are 512 samples. A null input is
    // passed on as an empty buffer. The data callback is called unchecked and so must not be
    // empty, unlike the error callback.
    stream->on_data_(InputBuffer{input, input == nullptr ? 0 : frames * stream->channels_, instant_of(at)});
    return paContinue;
  }

  // The library ends a running stream of its own accord only when the device
  // failed or went away (its ALSA host, when the sound server drops the
  // source), and says no more of why than that the stream stopped. Called on
  // the library's stream thread as that thread ends, also within the abort
  // of the destructor, which holds the library's lock: hence none taken here.
  static void finished(void* self) {
    auto* stream = static_cast<PortAudioStream*>(self);
    if (!stream->stopping_.load() && stream->on_error_) stream->on_error_(Pa_GetErrorText(paStreamIsStopped));
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  std::uint16_t channels_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
};

class PortAudioDevice final : public Device {
 public:
  // Copies what it needs, because PortAudio's info structures last only until Pa_Terminate. For an
  // index without info the fields keep their defaults, and endpoint_id() and
  // default_input_config() then answer with errors.
  explicit PortAudioDevice(PaDeviceIndex index) : index_(index) {
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info != nullptr) {
      name_ = info->name;
      const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
      // Host API "ALSA" and device "pulse" give "ALSA/pulse".
      id_ = std::string(api != nullptr ? api->name : "host") + "/" + info->name;
      max_channels_ = info->maxInputChannels;
      rate_ = info->defaultSampleRate;
    }
  }

  Result<std::string> endpoint_id() const override {
    if (id_.empty()) return make_error(ErrorCode::unavailable, "device information unavailable");
    return id_;
  }
  std::string name() const override { return name_; }

  // The shared-mode mix format's stand-in: the device's default rate, at
  // most two channels (ALSA's plug devices offer dozens), 32-bit floats.
  Result<InputConfig> default_input_config() const override {
    if (max_channels_ <= 0) return make_error(ErrorCode::unavailable, "does not support input");
    // A device with 32 inputs at 44100.0 Hz gives 2 channels at 44100 Hz; a mono device keeps its
    // one channel.
    InputConfig config{static_cast<std::uint16_t>(std::min(max_channels_, 2)),
                       static_cast<std::uint32_t>(std::lround(rate_)), SampleFormat::F32};
    PaStreamParameters input{};
    input.device = index_;
    input.channelCount = config.channels;
    input.sampleFormat = paFloat32;
    std::lock_guard lock(library_mutex());
    // The null output makes this a capture-only query. A device that lists inputs but refuses this
    // combination yields the library's error instead of a configuration.
    const PaError supported = Pa_IsFormatSupported(&input, nullptr, rate_);
    if (supported != paFormatIsSupported) return pa_error(supported);
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error, std::chrono::milliseconds) override {
    if (pa_format(config.format) == 0) return make_error(ErrorCode::invalid_argument, "sample format not offered");
    // The unnamed timeout parameter has no effect here.
    auto stream = std::make_unique<PortAudioStream>(std::move(on_data), std::move(on_error), config.channels);
    {
      // Released at the end of this block, before `stream` can be destroyed, because its
      // destructor may take the same mutex.
      std::lock_guard lock(library_mutex());
      auto opened = stream->open(index_, config);
      if (!opened.has_value()) return opened.error();
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  PaDeviceIndex index_;
  std::string name_;
  std::string id_;
  int max_channels_ = 0;
  double rate_ = 0;
};

// Stands for one successful Pa_Initialize, which its destructor balances. Devices and streams hold
// no reference to it, and the last Pa_Terminate closes streams still open, so the owner must
// destroy its streams first. PortAudio builds the device list at initialisation; a device plugged
// in later does not appear in it.
class PortAudioHost final : public AudioHost {
 public:
  ~PortAudioHost() override {
    std::lock_guard lock(library_mutex());
    Pa_Terminate();
  }

  std::shared_ptr<Device> default_input_device() override {
    PaDeviceIndex index;
    {
      std::lock_guard lock(library_mutex());
      index = Pa_GetDefaultInputDevice();
    }
    if (index == paNoDevice) return nullptr;
    return std::make_shared<PortAudioDevice>(index);
  }

  Result<std::vector<std::shared_ptr<Device>>> input_devices() override {
    PaDeviceIndex count;
    // Only indices are gathered under the lock. Constructing the devices in that loop would
    // deadlock, as their constructor takes the same mutex.
    std::vector<PaDeviceIndex> inputs;
    {
      std::lock_guard lock(library_mutex());
      count = Pa_GetDeviceCount();
      // A negative count is a PortAudio error code.
      if (count < 0) return pa_error(count);
      for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxInputChannels > 0) inputs.push_back(i);
      }
    }
    std::vector<std::shared_ptr<Device>> devices;
    for (PaDeviceIndex i : inputs) devices.push_back(std::make_shared<PortAudioDevice>(i));
    return devices;
  }

  // Builds the whole input list on each call and returns the first match, so of two devices with
  // the same name under one host API only the first is reachable. A failed listing gives null just
  // like an unknown identifier.
  std::shared_ptr<Device> device_by_id(const std::string& endpoint_id) override {
    auto devices = input_devices();
    if (!devices.has_value()) return nullptr;
    for (auto& device : devices.value()) {
      if (auto id = device->endpoint_id(); id.has_value() && id.value() == endpoint_id) return device;
    }
    return nullptr;
  }

  RawHandle open_raw(const Device&) override { return {RawHandle::Kind::unsupported, {}, nullptr}; }
  std::int32_t com_initialize() override { return kComOk; }
  void com_uninitialize() override {}
  CommunicationsLookup communications_default_endpoint() override {
    return {CommunicationsLookup::Failed::endpoint, "no communications role on this platform", {}};
  }
};

}  // namespace

Result<std::shared_ptr<AudioHost>> make_portaudio_host(SoundLibraryMessages messages) {
  // Before the scan: PortAudio's ALSA and JACK hosts report from Pa_Initialize on.
  if (messages) route_sound_library_messages(std::move(messages));
  std::lock_guard lock(library_mutex());
  const PaError initialized = Pa_Initialize();
  // No host exists yet at this point, so a failed initialisation is not followed by Pa_Terminate.
  // Message handlers routed above stay installed.
  if (initialized != paNoError) return pa_error(initialized);
  return std::shared_ptr<AudioHost>(std::make_shared<PortAudioHost>());
}

// Binds the platform-neutral maker to the PortAudio backend.
Result<std::shared_ptr<AudioHost>> make_system_audio_host(SoundLibraryMessages messages) {
  return make_portaudio_host(std::move(messages));
}

}  // namespace velmora::platform::audio
