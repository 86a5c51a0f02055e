#pragma once

// The audio capture layer that velmora's native capture talks to: input
// endpoints, their default (shared-mode mix) configuration, typed input
// streams with data and error callbacks, the RAW handle and the
// communications-role default. Backends: the system's, made by
// make_system_audio_host (PortAudio here, audio_portaudio.h), and a scripted
// source for tests (audio_scripted.h).
//
// Contract:
// - An endpoint identifier is the backend's stable text for one endpoint
//   (without the "wasapi:" prefix that the capture module adds).
// - build_input_stream never calls back before start(). Destroying the
//   stream stops it: once the destructor has returned, no callback runs and
//   the callbacks (with what they own) have been released.
// - Data callbacks run on the backend's device thread and must not block.
// - Every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::platform::audio {

// The capture library's fifteen formats, in its order.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of the formats a stream can carry (0 for the others).
std::size_t sample_bytes(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate_hz = 0;
  SampleFormat format = SampleFormat::F32;
};

// When the device recorded a buffer's first frame, on the performance-counter
// clock of the backend.
struct CaptureInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 .. 999,999,999
};

// One device buffer: interleaved samples of the stream's format.
struct InputBuffer {
  const void* data = nullptr;
  std::size_t sample_count = 0;  // all channels
  CaptureInstant instant;
};

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> endpoint_id() const = 0;
  // The friendly name, or the device description when that cannot be read.
  virtual std::string name() const = 0;
  // An endpoint that cannot capture fails with "does not support input".
  virtual Result<InputConfig> default_input_config() const = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error,
                                                                  std::chrono::milliseconds timeout) = 0;
};

// What asking for a RAW (unprocessed) handle of a device gives.
struct RawHandle {
  enum class Kind { invalid = 0, unsupported, unavailable, handle };
  Kind kind = Kind::invalid;
  std::string error;               // unavailable
  std::shared_ptr<Device> device;  // handle: its own client, never shared with the ordinary device
};

// The COM results that the communications-default query balances.
inline constexpr std::int32_t kComOk = 0;
inline constexpr std::int32_t kComFalse = 1;
inline constexpr std::int32_t kComChangedMode = static_cast<std::int32_t>(0x80010106u);

// The steps of the communications-default lookup after COM is up.
struct CommunicationsLookup {
  enum class Failed { none = 0, enumerator, endpoint, endpoint_id, id_text };
  Failed failed = Failed::none;
  std::string error;  // the system's description when failed
  std::string endpoint_id;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the system reports no default input endpoint.
  virtual std::shared_ptr<Device> default_input_device() = 0;
  // The active endpoints that can capture, in the system's order.
  virtual Result<std::vector<std::shared_ptr<Device>>> input_devices() = 0;
  // Null when no endpoint has that identifier.
  virtual std::shared_ptr<Device> device_by_id(const std::string& endpoint_id) = 0;
  virtual RawHandle open_raw(const Device& device) = 0;

  // Apartment-threaded initialisation of the calling thread, and its undo.
  virtual std::int32_t com_initialize() = 0;
  virtual void com_uninitialize() = 0;
  virtual CommunicationsLookup communications_default_endpoint() = 0;

  // For a host still being made (make_host_in_background); a host made
  // otherwise has nothing to wait for. stop_waiting() ends every call that
  // waits for the making, and from then on a call made before the host is
  // there answers as a host without devices. wait_until_made() answers
  // whether the making has ended (its thread can then be joined), waiting
  // for it until `deadline`.
  virtual void stop_waiting() {}
  virtual bool wait_until_made(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
};

// "HRESULT(0x80004005)".
std::string hresult_text(std::int32_t code);

// A host made on a thread of its own, started at once: a backend's
// initialisation (PortAudio scans every ALSA and JACK device) takes a good
// part of a second, which the program's start must not wait for, and with a
// sound server that does not answer it never ends (ALSA's PulseAudio plug-in
// waits for the server without a limit, and nothing can cut it). Each member
// waits for `make` to finish, then answers as its host does, unless
// stop_waiting() came first. The owner destroys it only once the making has
// ended (the destructor joins its thread); a program whose scan never ends
// ends its process instead.
std::shared_ptr<AudioHost> make_host_in_background(std::function<std::shared_ptr<AudioHost>()> make);

// One diagnostic of the system's sound libraries, without its line end.
// Called on whichever thread the library is running on.
using SoundLibraryMessages = std::function<void(std::string_view)>;

// The system's capture backend; fails with its library's error text. With
// `messages`, what the sound libraries report from then on goes there
// instead of to standard error.
Result<std::shared_ptr<AudioHost>> make_system_audio_host(SoundLibraryMessages messages = {});

}  // namespace velmora::platform::audio
