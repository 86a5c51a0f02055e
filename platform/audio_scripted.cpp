/*
 * Plays scripted audio input in place of real devices. The host keeps a table of device rows and a
 * set of counters in one shared block, which its handles and streams hold too; a lookup wraps a
 * row in a handle, and the handle builds a stream from it. A started stream runs the row's script
 * on its own thread: it turns values into sample bytes, waits for the packet's time, stamps the
 * capture instant and calls the data callback. One mutex guards the table and counters, another
 * each stream's stop flag. The WAV loader turns a file into a single samples step for such a
 * script.
 */
#include "platform/audio_scripted.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

namespace velmora::platform::audio {

ScriptStep ScriptStep::samples(std::vector<double> values) {
  ScriptStep step;
  step.kind = Kind::samples;
  step.values = std::move(values);
  return step;
}
ScriptStep ScriptStep::silence(std::size_t frames) {
  ScriptStep step;
  step.kind = Kind::silence;
  step.frames = frames;
  return step;
}
ScriptStep ScriptStep::gap(std::chrono::nanoseconds gap) {
  ScriptStep step;
  step.kind = Kind::gap;
  step.gap_ns = gap.count();
  return step;
}
ScriptStep ScriptStep::empty_packet() {
  ScriptStep step;
  step.kind = Kind::empty_packet;
  return step;
}
ScriptStep ScriptStep::stream_error(std::string error) {
  ScriptStep step;
  step.kind = Kind::error;
  step.error = std::move(error);
  return step;
}
ScriptStep ScriptStep::stall() {
  ScriptStep step;
  step.kind = Kind::stall;
  return step;
}

// Held through a shared_ptr by the host and by each handle and stream, so those that outlive the
// host still have a mutex to lock and counters to update.
struct ScriptedAudioHost::Shared {
  mutable std::mutex mutex;
  // Rows are never changed in place: a handle or a stream keeps the row it was made from, and a
  // WAV script of a minute is tens of megabytes that each listing would otherwise copy.
  std::vector<std::shared_ptr<const ScriptedDevice>> devices;
  std::optional<std::string> default_id;
  std::optional<std::string> listing_error;
  std::int32_t com_result = kComOk;
  CommunicationsLookup communications{CommunicationsLookup::Failed::endpoint, "no communications role", {}};
  ScriptedCounts counts;
};

namespace {

// Appends the value's bytes in the machine's own byte order. The copy goes through memcpy because
// the write position need not be aligned for T.
template <class T>
void put(std::vector<unsigned char>& bytes, T value) {
  const auto at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The casts cut fractions towards zero (1.9 becomes 1) and do not clamp, so a script value must
// already fit the target type. A format outside the list adds no bytes; build_input_stream refuses
// formats that have no sample size.
void render(std::vector<unsigned char>& bytes, SampleFormat format, double value) {
  switch (format) {
    case SampleFormat::I8: put(bytes, static_cast<std::int8_t>(value)); break;
    case SampleFormat::I16: put(bytes, static_cast<std::int16_t>(value)); break;
    case SampleFormat::I32: put(bytes, static_cast<std::int32_t>(value)); break;
    case SampleFormat::U8: put(bytes, static_cast<std::uint8_t>(value)); break;
    case SampleFormat::U16: put(bytes, static_cast<std::uint16_t>(value)); break;
    case SampleFormat::U32: put(bytes, static_cast<std::uint32_t>(value)); break;
    case SampleFormat::F32: put(bytes, static_cast<float>(value)); break;
    case SampleFormat::F64: put(bytes, value); break;
    default: break;
  }
}

// The silent value of a format: the middle of the unsigned ones.
double silent_value(SampleFormat format) {
  // Half of each unsigned range: 256 / 2 = 128, 65536 / 2 = 32768 and 2^32 / 2 = 2147483648. The
  // signed and float formats are centred on 0.
  switch (format) {
    case SampleFormat::U8: return 128.0;
    case SampleFormat::U16: return 32768.0;
    case SampleFormat::U32: return 2147483648.0;
    default: return 0.0;
  }
}

// Both callbacks run on the stream's own thread. The destructor joins that thread, so a callback
// must not destroy its own stream.
class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(std::shared_ptr<ScriptedAudioHost::Shared> shared, InputConfig config,
                 std::shared_ptr<const StreamScript> script, DataCallback on_data, ErrorCallback on_error)
      : shared_(std::move(shared)),
        config_(config),
        script_(std::move(script)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // The flag is set under the mutex so that a thread about to wait cannot miss the wake-up. The
  // callbacks are dropped only after the join, because the thread may still be inside one. The
  // shared mutex comes last: the thread takes it to count, so holding it across the join would
  // deadlock. Once streams_alive falls, no further callback can come from this stream.
  ~ScriptedStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    on_data_ = nullptr;
    on_error_ = nullptr;
    std::lock_guard lock(shared_->mutex);
    --shared_->counts.streams_alive;
  }

  // A second call finds the thread joinable and returns without starting or counting again. The
  // count rises after the launch, so the first steps may play before streams_started shows the
  // stream.
  Result<void> start() override {
    if (thread_.joinable()) return {};
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "scripted-audio");
      play();
    });
    std::lock_guard lock(shared_->mutex);
    ++shared_->counts.streams_started;
    return {};
  }

 private:
  // Waits until `when` on the wall clock; false when the stream is stopping.
  bool wait_until(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    // The predicate's value comes back, so the result is true when the time passed without a stop.
    // A time already past returns at once, which lets a late stream catch up.
    return !wake_.wait_until(lock, when, [this] { return stopping_; });
  }

  // Sends one packet of `count` values starting at index `from`. The count is in values, not
  // frames: 960 values on 2 channels are 480 frames. When the stream stops during the wait, it
  // returns false and the packet is not handed out.
  bool deliver(const std::vector<double>& values, std::size_t from, std::size_t count) {
    std::vector<unsigned char> bytes;
    bytes.reserve(count * sample_bytes(config_.format));
    for (std::size_t i = 0; i < count; ++i) render(bytes, config_.format, values[from + i]);
    const std::size_t frames = config_.channels == 0 ? 0 : count / config_.channels;
    // Without a period of its own the packet lasts as long as its frames: 480 * 1,000,000,000 /
    // 48000 = 10,000,000 ns, or 10 ms. A scripted period changes only this wall-clock pace; the
    // timeline below still advances by frames.
    const auto period = script_->period.count() > 0
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(script_->period)
                            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::nanoseconds(frames * 1'000'000'000ull / config_.sample_rate_hz));
    // Counts on from the previous due time rather than from now, so the time spent in callbacks
    // does not add up to drift. After a slow callback the overdue packets follow back to back.
    next_ += period;
    if (!wait_until(next_)) return false;
    // Read before the timeline advances, so the instant marks the packet's first frame and a
    // script's first packet carries start_instant itself.
    const std::int64_t at_ns = timeline_ns_;
    InputBuffer buffer{bytes.data(), count,
                       {script_->start_instant.seconds + at_ns / 1'000'000'000,
                        static_cast<std::uint32_t>(script_->start_instant.nanoseconds + at_ns % 1'000'000'000)}};
    // One carry is enough while start_instant's nanoseconds are below a second. Starting at 1000 s
    // + 900,000,000 ns with 1,200,000,000 ns played, the sum is 1001 s + 1,100,000,000 ns, which
    // becomes 1002 s + 100,000,000 ns.
    if (buffer.instant.nanoseconds >= 1'000'000'000u) {
      buffer.instant.nanoseconds -= 1'000'000'000u;
      ++buffer.instant.seconds;
    }
    // The division drops the fraction of a nanosecond for each packet: 480 frames at 44100 Hz
    // advance the timeline by 10,884,353 ns.
    timeline_ns_ += static_cast<std::int64_t>(frames * 1'000'000'000ull / config_.sample_rate_hz);
    // The buffer points into the local byte vector, so its data is valid only during this call. No
    // lock is held here, so the callback may query the host. Frames are counted after it returns,
    // so a test that sees them in the counts knows the callback has finished with them.
    on_data_(buffer);
    std::lock_guard lock(shared_->mutex);
    shared_->counts.frames_delivered += frames;
    return true;
  }

  // Cuts the values into packets, the last one possibly shorter: 1000 values in packets of 960 go
  // out as 960 and 40. An empty vector sends no packet at all.
  bool play_values(const std::vector<double>& values) {
    const std::size_t packet = script_->frames_per_packet * config_.channels;
    for (std::size_t at = 0; at < values.size(); at += packet) {
      if (!deliver(values, at, std::min(packet, values.size() - at))) return false;
    }
    return true;
  }

  void count_step() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->counts.steps_played;
  }

  void play() {
    // The pacing starts here, and deliver adds a period before it waits, so the first packet
    // arrives one period after the start.
    next_ = std::chrono::steady_clock::now();
    for (const auto& step : script_->steps) {
      switch (step.kind) {
        case ScriptStep::Kind::samples:
          if (!play_values(step.values)) return;
          break;
        case ScriptStep::Kind::silence:
          if (!play_values(std::vector<double>(step.frames * config_.channels, silent_value(config_.format)))) return;
          break;
        // Moves only the capture timeline and does not wait. After 480 frames at 48000 Hz and a
        // gap of 50 ms, the next packet comes at its usual pace but is stamped 60 ms after the
        // start.
        case ScriptStep::Kind::gap: timeline_ns_ += step.gap_ns; break;
        case ScriptStep::Kind::empty_packet:
          // A count of 0 never indexes the vector. The packet carries the current instant and
          // leaves the timeline where it is; it takes wall-clock time only when the script sets a
          // period.
          if (!deliver({}, 0, 0)) return;
          break;
        // An error does not end the script: the following steps, and the silence after them, still
        // play.
        case ScriptStep::Kind::error: on_error_(step.error); break;
        case ScriptStep::Kind::stall:
          count_step();
          // This time never arrives, so only the destructor's stop ends the wait. The step is
          // counted beforehand because nothing after the wait would reach a waiting test.
          wait_until(std::chrono::steady_clock::time_point::max());
          return;
        case ScriptStep::Kind::invalid: break;
      }
      count_step();
    }
    if (!script_->then_silence) {
      wait_until(std::chrono::steady_clock::time_point::max());
      return;
    }
    // One packet of silence is reused until deliver reports the stop. It is not counted as a step,
    // so steps_played rests at the number of steps in the script.
    const std::vector<double> quiet(script_->frames_per_packet * config_.channels, silent_value(config_.format));
    while (deliver(quiet, 0, quiet.size())) {
    }
  }

  std::shared_ptr<ScriptedAudioHost::Shared> shared_;
  InputConfig config_;
  std::shared_ptr<const StreamScript> script_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Used only by the stream's thread once it runs, like timeline_ns_, so neither needs the mutex.
  std::chrono::steady_clock::time_point next_;
  std::int64_t timeline_ns_ = 0;
};

// Keeps the row it was made from, so later changes to the table do not reach it. A handle taken
// before set_script still builds streams with the old script; the device must be looked up again
// to get the new one.
class ScriptedDeviceHandle final : public Device {
 public:
  ScriptedDeviceHandle(std::shared_ptr<ScriptedAudioHost::Shared> shared, std::shared_ptr<const ScriptedDevice> row,
                       bool raw)
      : shared_(std::move(shared)), row_(std::move(row)), raw_(raw) {}

  Result<std::string> endpoint_id() const override {
    if (row_->id_fails) return make_error(ErrorCode::unavailable, "endpoint id unreadable");
    return row_->endpoint_id;
  }
  std::string name() const override { return row_->name; }
  Result<InputConfig> default_input_config() const override {
    if (!row_->can_capture) return make_error(ErrorCode::unavailable, "does not support input");
    if (row_->config_error) return make_error(ErrorCode::unavailable, *row_->config_error);
    return row_->config;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error,
                                                          std::chrono::milliseconds) override {
    // The raw error applies only to a handle from open_raw and is tested before the general one.
    // All three refusals come before the counters, so streams_built counts successful builds only.
    if (raw_ && row_->raw_build_error) return make_error(ErrorCode::unavailable, *row_->raw_build_error);
    if (row_->build_error) return make_error(ErrorCode::unavailable, *row_->build_error);
    if (sample_bytes(config.format) == 0) return make_error(ErrorCode::invalid_argument, "format refused");
    std::unique_ptr<InputStream> stream;
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->counts.streams_built;
      ++shared_->counts.streams_alive;
      if (raw_) ++shared_->counts.raw_streams_built;
    }
    if (row_->start_error) {
      // Stands in for a stream that can be built but not started. It counts as built and alive,
      // and its destructor takes it off streams_alive again, but streams_started never rises for
      // it.
      struct Refusing final : InputStream {
        std::shared_ptr<ScriptedAudioHost::Shared> shared;
        std::string error;
        ~Refusing() override {
          std::lock_guard lock(shared->mutex);
          --shared->counts.streams_alive;
        }
        Result<void> start() override { return make_error(ErrorCode::unavailable, error); }
      };
      auto refusing = std::make_unique<Refusing>();
      refusing->shared = shared_;
      refusing->error = *row_->start_error;
      return std::unique_ptr<InputStream>(std::move(refusing));
    }
    // The script pointer shares ownership of the whole row while pointing at its script member.
    // The stream thus keeps the row alive without copying the samples, even after the table drops
    // it.
    return std::unique_ptr<InputStream>(std::make_unique<ScriptedStream>(
        shared_, config, std::shared_ptr<const StreamScript>(row_, &row_->script), std::move(on_data),
        std::move(on_error)));
  }

  const std::shared_ptr<const ScriptedDevice>& row() const { return row_; }

 private:
  std::shared_ptr<ScriptedAudioHost::Shared> shared_;
  std::shared_ptr<const ScriptedDevice> row_;
  bool raw_;
};

}  // namespace

ScriptedAudioHost::ScriptedAudioHost() : shared_(std::make_shared<Shared>()) {}
ScriptedAudioHost::~ScriptedAudioHost() = default;

void ScriptedAudioHost::set_devices(std::vector<ScriptedDevice> devices) {
  std::vector<std::shared_ptr<const ScriptedDevice>> rows;
  rows.reserve(devices.size());
  // The rows are built before the lock is taken, so other callers wait only for the table to be
  // replaced.
  for (auto& device : devices) rows.push_back(std::make_shared<const ScriptedDevice>(std::move(device)));
  std::lock_guard lock(shared_->mutex);
  shared_->devices = std::move(rows);
}
// The id is not checked against the table. One that matches no row makes default_input_device
// return null, until a matching row appears.
void ScriptedAudioHost::set_default(std::optional<std::string> endpoint_id) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_id = std::move(endpoint_id);
}
std::optional<std::string> ScriptedAudioHost::default_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->default_id;
}
void ScriptedAudioHost::set_listing_error(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->listing_error = std::move(error);
}
void ScriptedAudioHost::set_com_initialize_result(std::int32_t code) {
  std::lock_guard lock(shared_->mutex);
  shared_->com_result = code;
}
void ScriptedAudioHost::set_communications(CommunicationsLookup lookup) {
  std::lock_guard lock(shared_->mutex);
  shared_->communications = std::move(lookup);
}
void ScriptedAudioHost::set_script(const std::string& endpoint_id, StreamScript script) {
  std::lock_guard lock(shared_->mutex);
  for (auto& row : shared_->devices) {
    if (row->endpoint_id != endpoint_id) continue;
    // The row is copied, changed and put in the old one's place, so handles and streams that hold
    // the old row are undisturbed. Each row with this id is replaced; an unknown id changes
    // nothing.
    auto changed = std::make_shared<ScriptedDevice>(*row);
    changed->script = script;
    row = std::move(changed);
  }
}
ScriptedCounts ScriptedAudioHost::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counts;
}

// Takes no lock itself: the lookups call it while holding the shared mutex, which cannot be locked
// twice by one thread.
std::shared_ptr<Device> ScriptedAudioHost::make_device(const std::shared_ptr<const ScriptedDevice>& row, bool raw) {
  return std::make_shared<ScriptedDeviceHandle>(shared_, row, raw);
}

// Looks only at the id, so the default may be a device that cannot capture; asking that handle for
// its configuration then fails.
std::shared_ptr<Device> ScriptedAudioHost::default_input_device() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->default_id) return nullptr;
  for (const auto& row : shared_->devices) {
    if (row->endpoint_id == *shared_->default_id) return make_device(row, false);
  }
  return nullptr;
}

Result<std::vector<std::shared_ptr<Device>>> ScriptedAudioHost::input_devices() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->listing_error) return make_error(ErrorCode::unavailable, *shared_->listing_error);
  std::vector<std::shared_ptr<Device>> devices;
  for (const auto& row : shared_->devices) {
    // Devices that cannot capture are left out, but one whose id is unreadable is listed and fails
    // only when its endpoint_id is asked for.
    if (row->can_capture) devices.push_back(make_device(row, false));
  }
  return devices;
}

// A row with an unreadable id is passed over even when its id matches, so the search goes on to
// later rows.
std::shared_ptr<Device> ScriptedAudioHost::device_by_id(const std::string& endpoint_id) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& row : shared_->devices) {
    if (row->endpoint_id == endpoint_id && !row->id_fails) return make_device(row, false);
  }
  return nullptr;
}

// A device that is not one of this source's handles counts as unsupported. The answer comes from
// the row the handle holds, not from the current table, and needs no lock because rows are
// constant.
RawHandle ScriptedAudioHost::open_raw(const Device& device) {
  const auto* scripted = dynamic_cast<const ScriptedDeviceHandle*>(&device);
  if (scripted == nullptr || !scripted->row()->can_capture) return {RawHandle::Kind::unsupported, {}, nullptr};
  const auto& row = scripted->row();
  switch (row->raw) {
    case RawHandle::Kind::handle: return {RawHandle::Kind::handle, {}, make_device(row, true)};
    case RawHandle::Kind::unavailable: return {RawHandle::Kind::unavailable, row->raw_error, nullptr};
    default: return {RawHandle::Kind::unsupported, {}, nullptr};
  }
}

// Counts the call whatever result it returns, failures included.
std::int32_t ScriptedAudioHost::com_initialize() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->counts.com_initialized;
  return shared_->com_result;
}
void ScriptedAudioHost::com_uninitialize() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->counts.com_uninitialized;
}
CommunicationsLookup ScriptedAudioHost::communications_default_endpoint() {
  std::lock_guard lock(shared_->mutex);
  return shared_->communications;
}

// --- WAV files -------------------------------------------------------------------

namespace {

// Reads little-endian bytes: 80 BB 00 00 gives 48000. The top byte is made unsigned before the
// shift because a value of 0x80 or more would reach an int's sign bit.
std::uint32_t read_u32(const unsigned char* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
std::uint16_t read_u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

// Walks the chunks for the format and the data, then widens each sample to a double on its
// format's own scale. A double holds all five sample types exactly, so playing the step in the
// returned configuration does not round them.
Result<WavScript> load_wav_script(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the vector empty and ends in this same error.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return make_error(ErrorCode::invalid_argument, "not a WAV file: " + path.string());
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = read_u32(bytes.data() + at + 4);
    const unsigned char* body = bytes.data() + at + 8;
    // A chunk that claims more bytes than the file has is cut to what is there, so a truncated
    // recording still yields its samples.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
      tag = read_u16(body);
      channels = read_u16(body + 2);
      rate = read_u32(body + 4);
      bits = read_u16(body + 14);
      if (tag == 0xFFFE && available >= 26) tag = read_u16(body + 24);  // the extensible form's sub-format
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      data = body;
      data_size = available;
    }
    at += 8 + size + (size & 1);
  }
  // Also catches a missing or too short format chunk, which leaves channels and rate at 0. A
  // stream divides by both. A data chunk of length zero passes and gives a step without values.
  if (data == nullptr || channels == 0 || rate == 0) return make_error(ErrorCode::invalid_argument, "WAV without data");
  WavScript script;
  script.config.channels = channels;
  script.config.sample_rate_hz = rate;
  if (tag == 1 && bits == 8) {
    script.config.format = SampleFormat::U8;
  } else if (tag == 1 && bits == 16) {
    script.config.format = SampleFormat::I16;
  } else if (tag == 1 && bits == 32) {
    script.config.format = SampleFormat::I32;
  } else if (tag == 3 && bits == 32) {
    script.config.format = SampleFormat::F32;
  } else if (tag == 3 && bits == 64) {
    script.config.format = SampleFormat::F64;
  } else {
    return make_error(ErrorCode::invalid_argument, "WAV sample format not supported");
  }
  const std::size_t width = bits / 8;
  std::vector<double> values;
  values.reserve(data_size / width);
  // An incomplete sample at the end is dropped: 7 bytes of 16-bit data give 3 values.
  for (std::size_t at = 0; at + width <= data_size; at += width) {
    const unsigned char* sample = data + at;
    switch (script.config.format) {
      case SampleFormat::U8: values.push_back(sample[0]); break;
      // The cast restores the sign: bytes FF FF read as 65535 and become -1.
      case SampleFormat::I16: values.push_back(static_cast<std::int16_t>(read_u16(sample))); break;
      case SampleFormat::I32: values.push_back(static_cast<std::int32_t>(read_u32(sample))); break;
      case SampleFormat::F32: {
        float value;
        std::memcpy(&value, sample, 4);
        values.push_back(value);
        break;
      }
      default: {
        double value;
        std::memcpy(&value, sample, 8);
        values.push_back(value);
        break;
      }
    }
  }
  script.step = ScriptStep::samples(std::move(values));
  return script;
}

}  // namespace velmora::platform::audio
