#include "platform/audio_capture.h"

#include <cstdio>
#include <future>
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
    default: return 0;
  }
}

std::string hresult_text(std::int32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "HRESULT(0x%08X)", static_cast<unsigned>(code));
  return text;
}

namespace {

class BackgroundHost final : public AudioHost {
 public:
  explicit BackgroundHost(std::function<std::shared_ptr<AudioHost>()> make)
      : host_(std::async(std::launch::async, std::move(make)).share()) {}

  std::shared_ptr<Device> default_input_device() override { return host().default_input_device(); }
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override { return host().input_devices(); }
  std::shared_ptr<Device> device_by_id(const std::string& endpoint_id) override {
    return host().device_by_id(endpoint_id);
  }
  RawHandle open_raw(const Device& device) override { return host().open_raw(device); }
  std::int32_t com_initialize() override { return host().com_initialize(); }
  void com_uninitialize() override { host().com_uninitialize(); }
  CommunicationsLookup communications_default_endpoint() override { return host().communications_default_endpoint(); }

 private:
  AudioHost& host() { return *host_.get(); }

  std::shared_future<std::shared_ptr<AudioHost>> host_;
};

}  // namespace

std::shared_ptr<AudioHost> make_host_in_background(std::function<std::shared_ptr<AudioHost>()> make) {
  return std::make_shared<BackgroundHost>(std::move(make));
}

}  // namespace velmora::platform::audio
