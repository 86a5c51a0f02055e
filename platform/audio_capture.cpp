/*
 * Names and sizes sample formats, prints HRESULT codes and makes an audio host on a thread of its
 * own. That thread runs the given function once and publishes the result under a mutex. The
 * forwarded device and COM calls go through host(), which blocks until the making has ended or
 * stop_waiting() came, then picks the made host or a built-in one without devices. The mutex
 * guards the pointer and both flags; one condition variable wakes both kinds of waiter.
 */
#include "platform/audio_capture.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "unknown";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
    // The 24-bit, 64-bit integer and DSD formats end here, so a caller must rule out 0 before
    // dividing by the size.
    default: return 0;
  }
}

std::string hresult_text(std::int32_t code) {
  char text[32];
  // The cast prints a negative code as its bit pattern: -2147467259 gives "HRESULT(0x80004005)",
  // 19 characters of the 32.
  std::snprintf(text, sizeof text, "HRESULT(0x%08X)", static_cast<unsigned>(code));
  return text;
}

namespace {

// What a host that is not there answers: no device, nothing to query.
class AbsentHost final : public AudioHost {
 public:
  std::shared_ptr<Device> default_input_device() override { return nullptr; }
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override {
    return make_error(ErrorCode::unavailable, "the sound system did not answer");
  }
  std::shared_ptr<Device> device_by_id(const std::string&) override { return nullptr; }
  RawHandle open_raw(const Device&) override { return {RawHandle::Kind::unsupported, {}, nullptr}; }
  std::int32_t com_initialize() override { return kComOk; }
  void com_uninitialize() override {}
  CommunicationsLookup communications_default_endpoint() override {
    return {CommunicationsLookup::Failed::enumerator, "the sound system did not answer", {}};
  }
};

class BackgroundHost final : public AudioHost {
 public:
  explicit BackgroundHost(std::function<std::shared_ptr<AudioHost>()> make)
      : maker_([this, make = std::move(make)] {
          // Filled without the lock, so that stop_waiting() and a timed wait can take the mutex
          // while `make` is still running.
          std::shared_ptr<AudioHost> made;
          try {
            made = make();
          } catch (...) {
            // A backend that failed to come up is a host without devices.
          }
          std::lock_guard lock(mutex_);
          made_ = std::move(made);
          // Set after a throw or a null result too; otherwise host() would go on waiting for a
          // host that never comes.
          made_ended_ = true;
          changed_.notify_all();
        }) {}

  // Blocks for as long as `make` runs: stop_waiting() releases callers but does not interrupt the
  // maker.
  ~BackgroundHost() override { maker_.join(); }

  std::shared_ptr<Device> default_input_device() override { return host().default_input_device(); }
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override { return host().input_devices(); }
  std::shared_ptr<Device> device_by_id(const std::string& endpoint_id) override {
    return host().device_by_id(endpoint_id);
  }
  RawHandle open_raw(const Device& device) override { return host().open_raw(device); }
  std::int32_t com_initialize() override { return host().com_initialize(); }
  void com_uninitialize() override { host().com_uninitialize(); }
  CommunicationsLookup communications_default_endpoint() override { return host().communications_default_endpoint(); }

  void stop_waiting() override {
    std::lock_guard lock(mutex_);
    stopped_waiting_ = true;
    changed_.notify_all();
  }

  bool wait_until_made(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    // stop_waiting() wakes this wait without satisfying it, so false means that the deadline
    // passed with `make` still running.
    return changed_.wait_until(lock, deadline, [this] { return made_ended_; });
  }

 private:
  AudioHost& host() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return made_ended_ || stopped_waiting_; });
    // Set once, never replaced: the reference outlives the lock.
    if (made_) return *made_;
    // Reached when the making gave no host or the wait was stopped early. In the second case a
    // later call still gets the real host once it is there.
    return absent_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<AudioHost> made_;
  bool made_ended_ = false;
  bool stopped_waiting_ = false;
  AbsentHost absent_;
  // Last: it starts at construction, once everything it touches is there.
  std::thread maker_;
};

}  // namespace

std::shared_ptr<AudioHost> make_host_in_background(std::function<std::shared_ptr<AudioHost>()> make) {
  return std::make_shared<BackgroundHost>(std::move(make));
}

}  // namespace velmora::platform::audio
