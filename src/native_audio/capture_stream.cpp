/*
 * Turns a device into a running stream that has proved it delivers audio. build_capture_stream
 * reads the config, prepares converter, queue and callback, starts the stream and then waits for a
 * packet with samples, which it keeps for the processing thread. build_capture_stream_raw_first
 * runs that sequence on the raw handle if there is one and otherwise, or after a failure, on the
 * ordinary device. Errors of the raw attempt are only logged; the caller sees those of the
 * ordinary one.
 */
#include "native_audio/capture_stream.h"

#include "native_audio/log_targets.h"

namespace velmora::native_audio {

using platform::audio::RawHandle;
using platform::audio::SampleFormat;

namespace {

Error device_step_failed(std::string_view step, const std::string& error) {
  return make_error(ErrorCode::unavailable,
                    "MICROPHONE_PERMISSION_OR_DEVICE_UNAVAILABLE: " + std::string(step) +
                        "失败，请在 Windows 麦克风隐私设置中开启“允许桌面应用访问麦克风”并检查默认输入设备：" + error);
}

// Uses the same zero-size test as convert_to_float, so a format accepted here is not refused later
// in the data callback.
bool stream_format(SampleFormat format) { return platform::audio::sample_bytes(format) != 0; }

void on_capture_stream_error(const std::string& error) {
  log_warn(kCaptureTarget, "[native-audio] input stream error: " + error);
}

}  // namespace

Result<OpenedCaptureStream> build_capture_stream(platform::audio::Device& device, const std::string& mode) {
  auto config = device.default_input_config();
  if (!config.has_value()) return device_step_failed("读取默认麦克风配置", config.error().message);
  // Both values are divisors later: the channel count splits samples into frames and the rate
  // turns frames into time.
  if (config.value().channels == 0 || config.value().sample_rate_hz == 0) {
    return make_error(ErrorCode::unavailable, "系统麦克风返回了无效音频配置。");
  }
  auto converter = make_pcm_converter(config.value().sample_rate_hz);
  if (!converter.has_value()) {
    return make_error(ErrorCode::unavailable, "创建高质量麦克风重采样器失败：" + converter.error().message);
  }
  OpenedCaptureStream opened;
  opened.config = config.value();
  opened.processing_mode = mode;
  opened.state = make_processing_state(std::move(converter).value(), opened.config.channels);
  auto [sender, receiver] = make_capture_queue();
  opened.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!stream_format(opened.config.format)) {
    return make_error(ErrorCode::unavailable, "暂不支持系统麦克风采样格式：" +
                                                  std::string(platform::audio::sample_format_name(opened.config.format)));
  }
  // The callback gets its own copy of the sender. The local one is kept for the session, so the
  // queue ends only after both are released.
  auto stream = device.build_input_stream(opened.config,
                                          make_capture_data_callback(opened.config.format, sender, opened.dropped),
                                          on_capture_stream_error, kStreamBuildTimeout);
  if (!stream.has_value()) return device_step_failed("创建系统麦克风输入流", stream.error().message);
  opened.stream = std::move(stream).value();
  if (auto started = opened.stream->start(); !started.has_value()) {
    return device_step_failed("启动系统麦克风", started.error().message);
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kFirstPacketWait;
  // A device that sent only empty packets gets their text even when the
  // deadline passes between two of them.
  bool saw_empty = false;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // Each wait gets only what is left of the total: an empty packet after 1500 ms leaves 500 ms
    // for the next. Clamping to zero avoids passing a negative wait once the deadline is over.
    const auto left = now < deadline ? deadline - now : std::chrono::steady_clock::duration::zero();
    CapturePacket packet;
    if (receiver.receive(packet, left) != CaptureQueue::Received::item) {
      if (saw_empty) return make_error(ErrorCode::unavailable, "等待系统麦克风首包超时。");
      return make_error(ErrorCode::unavailable,
                        "系统麦克风未能在限定时间内提供音频，请检查输入设备：timed out waiting on channel");
    }
    if (!packet.samples.empty()) {
      opened.first_packet_wait_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // Already off the queue, so it is carried along separately; otherwise the start of the
      // recording would be lost.
      opened.first_packet = std::move(packet);
      break;
    }
    saw_empty = true;
    // Without this check, a device that keeps sending empty packets could hold the loop past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error(ErrorCode::unavailable, "等待系统麦克风首包超时。");
    }
  }
  opened.sender = std::move(sender);
  opened.receiver = std::move(receiver);
  return opened;
}

Result<OpenedCaptureStream> build_capture_stream_raw_first(platform::audio::AudioHost& host,
                                                           platform::audio::Device& device) {
  RawHandle raw = host.open_raw(device);
  switch (raw.kind) {
    case RawHandle::Kind::handle: {
      // A raw stream that opens but stays silent uses up the full first-packet wait before the
      // ordinary attempt starts with a wait of its own. By then the failed stream has been
      // released, because it belonged to the call that returned the error.
      auto opened = build_capture_stream(*raw.device, "raw");
      if (opened.has_value()) return opened;
      log_warn(kCaptureTarget,
               "[native-audio] RAW input failed; retrying ordinary input with an independent client: " +
                   opened.error().message);
      break;
    }
    case RawHandle::Kind::unavailable:
      log_warn(kCaptureTarget, "[native-audio] RAW input unavailable; using ordinary input: " + raw.error);
      break;
    default: log_info(kCaptureTarget, "[native-audio] RAW input unsupported; using ordinary input"); break;
  }
  return build_capture_stream(device, "default");
}

}  // namespace velmora::native_audio
