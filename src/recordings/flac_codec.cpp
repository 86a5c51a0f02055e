/*
 * Converts recordings between raw 16-bit little-endian mono PCM and FLAC, and wraps decoded
 * samples as a WAV file, all in memory. Encoding pulls the PCM piece by piece from a source and
 * feeds it to libFLAC, whose callbacks write into a growing string. Decoding runs the other way:
 * the callbacks read from a view, append samples behind room left for the WAV header, and set
 * flags that decode_local_recording turns into specific errors. The header is filled in last, once
 * the sample count is known.
 */
#include "recordings/flac_codec.h"

#include <FLAC++/decoder.h>
#include <FLAC++/encoder.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "recordings/recording_store.h"

namespace velmora::recordings {
namespace {

// Encoder settings, the decoder's format check and the WAV header share this rate, so they have to
// change together.
constexpr std::uint32_t kSampleRate = 16'000;
// Also the number of samples read per piece: 4,096 samples are 8,192 bytes of PCM.
constexpr std::uint32_t kBlockSamples = 4'096;

Error failure(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// Collects the stream in memory. Seeking lets the encoder rewrite STREAMINFO
// (sample count and MD5) once the last frame is written.
class MemoryEncoder final : public FLAC::Encoder::Stream {
 public:
  std::string bytes;
  // Lets the caller tell a failure to store the output from a failure of the encoding itself.
  bool write_failed = false;

 protected:
  ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t length, uint32_t, uint32_t) override {
    // The callback is called from libFLAC's C code, which an exception must not cross, so a failed
    // allocation becomes a fatal status.
    try {
      // Grows only when the write passes the end. After a seek back, 34 bytes written at position
      // 100 of 1,000 replace what is there and leave the size alone.
      if (position_ + length > bytes.size()) bytes.resize(position_ + length);
      std::memcpy(bytes.data() + position_, buffer, length);
      position_ += length;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    } catch (...) {
      write_failed = true;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
  }
  ::FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 absolute_byte_offset) override {
    // Seeking to the exact end is allowed; going past it would leave a gap of bytes nobody wrote.
    if (absolute_byte_offset > bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    position_ = static_cast<std::size_t>(absolute_byte_offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  ::FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64* absolute_byte_offset) override {
    *absolute_byte_offset = position_;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

 private:
  std::size_t position_ = 0;
};

std::string encoder_text(const MemoryEncoder& encoder) { return encoder.get_state().resolved_as_cstring(encoder); }

// Reads the stream from memory and keeps the samples as WAV data.
class MemoryDecoder final : public FLAC::Decoder::Stream {
 public:
  // Keeps a view, not a copy: the FLAC bytes must stay alive until decoding is over.
  explicit MemoryDecoder(std::string_view flac) : input_(flac) {}

  // Begins with 44 placeholder bytes once STREAMINFO has been read, so the sample data's size is
  // size() - 44.
  std::string pcm;
  bool saw_stream_info = false;
  std::uint64_t declared_samples = 0;  // 0: the stream does not say
  bool unsupported = false;
  bool sample_invalid = false;
  bool too_long = false;
  bool decode_error = false;

 protected:
  ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
    if (input_.empty()) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const std::size_t taken = std::min(*bytes, input_.size());
    std::memcpy(buffer, input_.data(), taken);
    input_.remove_prefix(taken);
    *bytes = taken;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame, const FLAC__int32* const buffer[]) override {
    if (unsupported) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    for (std::uint32_t index = 0; index < frame->header.blocksize; ++index) {
      const FLAC__int32 sample = buffer[0][index];
      // Frames carry a sample size of their own, so the range is checked here too; the cast to 16
      // bits below then loses nothing.
      if (sample < -32'768 || sample > 32'767) {
        sample_invalid = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
      }
      // Tested before each sample, so a recording of exactly the maximum size still passes. The
      // subtraction relies on the 44 bytes metadata_callback puts in place.
      if (pcm.size() - 44 + 2 > kMaxRecordingPcmBytes) {
        too_long = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
      }
      // Low byte first: -2 becomes 0xFFFE and is stored as FE FF.
      const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
      pcm.push_back(static_cast<char>(value & 0xFF));
      pcm.push_back(static_cast<char>(value >> 8));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  void metadata_callback(const ::FLAC__StreamMetadata* metadata) override {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    saw_stream_info = true;
    const auto& info = metadata->data.stream_info;
    // STREAMINFO holds this count in 36 bits, so doubling it below cannot overflow.
    declared_samples = info.total_samples;
    // The samples go straight after the WAV header's place, in one buffer of
    // the size the stream declares (never more than ten minutes).
    pcm.reserve(44 + static_cast<std::size_t>(std::min<std::uint64_t>(declared_samples * 2, kMaxRecordingPcmBytes)));
    pcm.assign(44, '\0');
    unsupported = info.channels != 1 || info.bits_per_sample != 16 || info.sample_rate != kSampleRate;
  }
  // libFLAC may resynchronise and carry on after such an error; the flag makes the whole decode
  // fail even so.
  void error_callback(::FLAC__StreamDecoderErrorStatus) override { decode_error = true; }

 private:
  std::string_view input_;
};

// Little-endian, as WAV requires: 16,000 is 0x3E80 and is written 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

}  // namespace

Result<std::string> encode_pcm_flac(std::string_view pcm) {
  // The lambda's own view shrinks with each call. It needs no bounds check because the sizes asked
  // for add up to exactly pcm.size().
  return encode_pcm_flac(pcm.size(), [rest = pcm](char* buffer, std::size_t size) mutable -> Result<void> {
    std::memcpy(buffer, rest.data(), size);
    rest.remove_prefix(size);
    return {};
  });
}

// The source is called in order and must fill the whole buffer each time. For 10,000 bytes it is
// asked for 8,192 and then 1,808.
Result<std::string> encode_pcm_flac(std::uint64_t pcm_bytes, const PcmSource& source) {
  // An odd length would end in half a sample. Refused sizes return before the source is called at
  // all.
  if (pcm_bytes == 0 || pcm_bytes % 2 != 0 || pcm_bytes > kMaxRecordingPcmBytes) {
    return failure(std::string(pcm_data_refused_message));
  }
  const std::uint64_t total_samples = pcm_bytes / 2;

  MemoryEncoder encoder;
  // libFLAC always tries constant, verbatim, fixed (orders up to 4) and LPC
  // subframes and runs on the calling thread; what it lets us set is set
  // here. Mid-side decorrelation only acts on two channels.
  const bool configured = encoder.set_verify(false) && encoder.set_streamable_subset(true) &&
                          encoder.set_channels(1) && encoder.set_bits_per_sample(16) &&
                          encoder.set_sample_rate(kSampleRate) && encoder.set_blocksize(kBlockSamples) &&
                          encoder.set_do_mid_side_stereo(true) && encoder.set_loose_mid_side_stereo(false) &&
                          encoder.set_apodization("tukey(0.4)") && encoder.set_max_lpc_order(10) &&
                          encoder.set_qlp_coeff_precision(15) && encoder.set_do_qlp_coeff_prec_search(false) &&
                          encoder.set_do_exhaustive_model_search(false) &&
                          encoder.set_total_samples_estimate(total_samples);
  if (!configured) return failure(std::string(flac_config_invalid_prefix) + encoder_text(encoder));
  if (const auto status = encoder.init(); status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return failure(std::string(flac_config_invalid_prefix) + FLAC__StreamEncoderInitStatusString[status]);
  }
  auto encoding_failure = [&encoder] {
    const std::string text = encoder_text(encoder);
    return failure(std::string(encoder.write_failed ? flac_write_failed_prefix : flac_encode_failed_prefix) + text);
  };
  std::array<char, kBlockSamples * 2> piece;
  std::array<FLAC__int32, kBlockSamples> samples;
  for (std::uint64_t done = 0; done < total_samples;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, total_samples - done));
    // The source's error is passed on unchanged, and the partly written stream is dropped with the
    // encoder.
    if (auto taken = source(piece.data(), count * 2); !taken.has_value()) return taken.error();
    for (std::size_t index = 0; index < count; ++index) {
      // Going through an unsigned byte avoids sign extension where char is signed; FE FF then
      // joins to 0xFFFE, which is -2.
      const auto low = static_cast<std::uint8_t>(piece[2 * index]);
      const auto high = static_cast<std::uint8_t>(piece[2 * index + 1]);
      samples[index] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    if (!encoder.process_interleaved(samples.data(), static_cast<uint32_t>(count))) return encoding_failure();
    done += count;
  }
  // The stream is complete only after this: finishing flushes the last, possibly short, block and
  // seeks back to rewrite STREAMINFO.
  if (!encoder.finish()) return encoding_failure();
  return std::move(encoder.bytes);
}

std::string wav_header(std::uint32_t pcm_bytes) {
  std::string header;
  header.reserve(44);
  header += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. One second of
  // audio is 32,000 bytes and gives 32,036.
  put_u32(header, 36 + pcm_bytes);
  header += "WAVEfmt ";
  put_u32(header, 16);
  // Format tag 1 is plain PCM; the 1 after it is the channel count.
  put_u16(header, 1);
  put_u16(header, 1);
  put_u32(header, kSampleRate);
  // Bytes per second, at two bytes per sample; the block size of 2 that follows agrees with it.
  put_u32(header, kSampleRate * 2);
  put_u16(header, 2);
  put_u16(header, 16);
  header += "data";
  put_u32(header, pcm_bytes);
  return header;
}

Result<std::string> decode_local_recording(std::string_view flac) {
  MemoryDecoder decoder(flac);
  // With MD5 checking off, the verdict rests on the error callback, the sample count and the
  // decoder's final state.
  decoder.set_md5_checking(false);
  if (decoder.init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) return failure(std::string(flac_decode_failed_message));
  // Frames must not be decoded without STREAMINFO, since its callback is what makes room for the
  // header and checks the format.
  if (!decoder.process_until_end_of_metadata() || !decoder.saw_stream_info) {
    return failure(std::string(flac_not_a_stream_message));
  }
  if (decoder.unsupported) return failure(std::string(flac_unsupported_format_message));
  const bool finished = decoder.process_until_end_of_stream();
  // The specific causes come first: they abort decoding, so the general test further down would
  // otherwise report them as a plain decode failure.
  if (decoder.too_long) return failure(std::string(flac_too_long_message));
  if (decoder.sample_invalid) return failure(std::string(flac_sample_invalid_message));
  // A stream cut short ends without an error of its own: its samples fall
  // short of what STREAMINFO declares.
  const std::size_t pcm_bytes = decoder.pcm.size() - 44;
  // With 16,000 samples declared and 24,000 bytes decoded, 12,000 samples differ from the
  // declaration and the stream is refused. A declared count of 0 skips this test.
  const bool cut_short = decoder.declared_samples != 0 && pcm_bytes / 2 != decoder.declared_samples;
  if (!finished || decoder.decode_error || cut_short ||
      decoder.get_state() != FLAC__STREAM_DECODER_END_OF_STREAM) {
    return failure(std::string(flac_decode_failed_message));
  }
  std::string wav = std::move(decoder.pcm);
  const std::string header = wav_header(static_cast<std::uint32_t>(pcm_bytes));
  // Overwrites the 44 placeholder bytes in place, so the samples need not be moved.
  std::memcpy(wav.data(), header.data(), header.size());
  return wav;
}

}  // namespace velmora::recordings
