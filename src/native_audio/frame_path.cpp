/*
 * Carries one frame of samples from the processing side to its destination.
 * emit_native_audio_frame decides under the shared mutex between the pre-roll and the window, and
 * for the window encodes the samples, wraps them in JSON and sends them after the lock is
 * released.
 */
#include "native_audio/frame_path.h"

#include <openssl/evp.h>

#include "native_audio/log_targets.h"
#include "shell/reply.h"

namespace velmora::native_audio {

std::string encode_pcm_base64(const std::int16_t* samples, std::size_t count) {
  std::vector<unsigned char> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the extra byte that the resize cuts off. A frame of 640 samples is 1280 bytes, 427
  // groups and 1708 characters.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string serialize_native_audio_frame(const std::string& capture_id, std::uint64_t sequence,
                                         const std::string& pcm_base64) {
  return "{\"captureId\":" + shell::json_quote(capture_id) + ",\"sequence\":" + std::to_string(sequence) +
         ",\"pcmBase64\":\"" + pcm_base64 + "\"}";
}

void emit_native_audio_frame(const FrameEmitter& emitter, std::vector<std::int16_t> frame) {
  std::string capture_id;
  std::string label;
  std::uint64_t sequence = 0;
  std::string pcm;
  {
    CaptureSharedState& shared = *emitter.shared;
    std::lock_guard lock(shared.mutex);
    if (!shared.active_capture_id || !shared.window_label) {
      // Past the cap the oldest samples go first; 32000 samples are 50 frames of 640.
      shared.pre_roll.insert(shared.pre_roll.end(), frame.begin(), frame.end());
      while (shared.pre_roll.size() > kPreRollCapSamples) shared.pre_roll.pop_front();
      return;
    }
    capture_id = *shared.active_capture_id;
    label = *shared.window_label;
    // Raised before use, so numbering starts at 1 from a zero counter. A failed emit has used up
    // its number.
    sequence = ++shared.sequence;
    pcm = encode_pcm_base64(frame);
  }
  auto emitted = emitter.emit_to(label, std::string(kFrameEvent), serialize_native_audio_frame(capture_id, sequence, pcm));
  if (!emitted.has_value()) log_warn(kCaptureTarget, "[native-audio] failed to emit PCM frame: " + emitted.error().message);
}

}  // namespace velmora::native_audio
