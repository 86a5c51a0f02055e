#pragma once

// The scripted audio source: an endpoint table that tests fill, and input
// streams that play a per-stream script on a device thread of their own
// (samples in the device's format, WAV files, silence, capture-time gaps,
// empty packets, stream errors), with a failure at each step of the way.
//
// Contract:
// - The table may change at any time (devices appear and vanish); a stream
//   keeps the script its device had when it was built.
// - Capture instants follow the script, not the wall clock: a stream's
//   timeline starts at `start_instant` and advances by the frames delivered
//   and the gaps, so gap handling is exact however the machine is loaded.
// - `period` paces the packets on the wall clock (0: the packet's own
//   duration, real time).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace velmora::platform::audio {

struct ScriptStep {
  enum class Kind { invalid = 0, samples, silence, gap, empty_packet, error, stall };
  Kind kind = Kind::invalid;
  // samples: interleaved values on the format's own scale (integers for the
  // integer formats, -1 .. 1 for the float ones).
  std::vector<double> values;
  std::size_t frames = 0;        // silence
  std::int64_t gap_ns = 0;       // gap: the next packet starts this much later
  std::string error;             // error: handed to the error callback
  static ScriptStep samples(std::vector<double> values);
  static ScriptStep silence(std::size_t frames);
  static ScriptStep gap(std::chrono::nanoseconds gap);
  static ScriptStep empty_packet();
  static ScriptStep stream_error(std::string error);
  // Delivers nothing more (a device that went quiet).
  static ScriptStep stall();
};

struct StreamScript {
  std::vector<ScriptStep> steps;
  std::size_t frames_per_packet = 480;
  std::chrono::microseconds period{0};
  // After the last step: keep delivering silence (a live microphone) or stop.
  bool then_silence = true;
  CaptureInstant start_instant{1000, 0};
};

struct ScriptedDevice {
  std::string endpoint_id;
  std::string name;
  bool id_fails = false;
  bool can_capture = true;
  std::optional<std::string> config_error;
  InputConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  RawHandle::Kind raw = RawHandle::Kind::unsupported;
  std::string raw_error;              // unavailable
  std::optional<std::string> raw_build_error;
  StreamScript script;
};

// Counts what the capture asked of the source.
struct ScriptedCounts {
  int streams_built = 0;
  int streams_started = 0;
  int streams_alive = 0;
  int raw_streams_built = 0;
  int com_initialized = 0;
  int com_uninitialized = 0;
  std::uint64_t frames_delivered = 0;
  // Script steps a stream has played through (a stall counts once reached),
  // so a test can wait for what the script shows rather than for a time.
  std::uint64_t steps_played = 0;
};

class ScriptedAudioHost final : public AudioHost {
 public:
  ScriptedAudioHost();
  ~ScriptedAudioHost() override;

  void set_devices(std::vector<ScriptedDevice> devices);
  void set_default(std::optional<std::string> endpoint_id);
  std::optional<std::string> default_id() const;
  void set_listing_error(std::optional<std::string> error);
  void set_com_initialize_result(std::int32_t code);
  void set_communications(CommunicationsLookup lookup);
  // Replaces the script of one device (for the streams built after).
  void set_script(const std::string& endpoint_id, StreamScript script);
  ScriptedCounts counts() const;

  std::shared_ptr<Device> default_input_device() override;
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override;
  std::shared_ptr<Device> device_by_id(const std::string& endpoint_id) override;
  RawHandle open_raw(const Device& device) override;
  std::int32_t com_initialize() override;
  void com_uninitialize() override;
  CommunicationsLookup communications_default_endpoint() override;

  struct Shared;

 private:
  std::shared_ptr<Device> make_device(const std::shared_ptr<const ScriptedDevice>& row, bool raw);
  std::shared_ptr<Shared> shared_;
};

// A WAV file (PCM 8/16/32-bit or IEEE float 32/64-bit) as a script step and
// the configuration it plays in.
struct WavScript {
  InputConfig config;
  ScriptStep step;
};
Result<WavScript> load_wav_script(const std::filesystem::path& path);

}  // namespace velmora::platform::audio
