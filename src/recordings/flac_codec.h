#pragma once

// The FLAC form of a recording: 16 kHz, mono, 16-bit PCM encoded in fixed
// blocks of 4,096 samples with the samples' MD5 in STREAMINFO, and decoded
// back into a WAV file for export. A recording is at most ten minutes. The
// encoder takes the samples a block at a time and keeps only the FLAC
// stream in memory; the decoder works in memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::recordings {

inline constexpr std::string_view pcm_data_refused_message = "录音数据为空、损坏或超过 10 分钟限制";
inline constexpr std::string_view flac_config_invalid_prefix = "FLAC 编码配置无效：";
inline constexpr std::string_view flac_encode_failed_prefix = "FLAC 编码失败：";
inline constexpr std::string_view flac_write_failed_prefix = "FLAC 写入失败：";

inline constexpr std::string_view flac_not_a_stream_message = "本地录音格式无效";
inline constexpr std::string_view flac_unsupported_format_message = "本地录音格式不受支持";
inline constexpr std::string_view flac_decode_failed_message = "本地录音解码失败";
inline constexpr std::string_view flac_sample_invalid_message = "本地录音采样值无效";
inline constexpr std::string_view flac_too_long_message = "本地录音超过 10 分钟限制";

// Little-endian signed 16-bit samples (at least one, at most ten minutes).
Result<std::string> encode_pcm_flac(std::string_view pcm);

// Fills `buffer` with the next `size` bytes of the samples, or fails.
using PcmSource = std::function<Result<void>(char* buffer, std::size_t size)>;
// The same stream of `pcm_bytes` bytes of samples taken from `source` in
// pieces of one block at most, so that a recording is never held whole (the
// pieces come from one blocking-pool thread or another, and each thread's
// allocator arena would keep the largest buffer it ever saw). A failure of
// `source` is the answer.
Result<std::string> encode_pcm_flac(std::uint64_t pcm_bytes, const PcmSource& source);

// The whole WAV file (a 44-byte header, then the samples) of a 16 kHz mono
// 16-bit stream; a longer stream is refused as soon as it passes ten minutes.
Result<std::string> decode_local_recording(std::string_view flac);

// The 44-byte RIFF header of `pcm_bytes` of 16 kHz mono 16-bit PCM.
std::string wav_header(std::uint32_t pcm_bytes);

}  // namespace velmora::recordings
