/*
 * Feeds hand-made audio packets with chosen timestamps through the capture pipeline and checks the
 * 16-bit mono samples that come out. A processing state carries the converter, the expected time
 * of the next packet and the samples not yet cut into frames, so the packets of one test build on
 * each other. Further tests take the neighbouring stages alone: the bounded queue between callback
 * and worker, and the emitter that either buffers frames or sends them. The last test joins queue,
 * processing and flush in one run on the test's own thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "tests/support/core_test_support.h"
#include "native_audio/capture_processing.h"

namespace velmora::native_audio {
namespace {

using platform::audio::CaptureInstant;
using platform::audio::SampleFormat;

// Collects what the pipeline hands over, frame by frame. The sink holds a pointer to this object,
// so the object must stay in place and outlive every sink made from it.
struct Frames {
  std::vector<std::vector<std::int16_t>> frames;
  FrameSink sink() {
    return [this](std::vector<std::int16_t>&& frame) { frames.push_back(std::move(frame)); };
  }
  std::vector<std::int16_t> joined() const {
    std::vector<std::int16_t> all;
    for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    return all;
  }
};

CaptureProcessingState state_at(std::uint32_t rate, std::uint16_t channels) {
  auto converter = make_pcm_converter(rate);
  EXPECT_TRUE(converter.has_value());
  return make_processing_state(std::move(converter).value(), channels);
}

// Does the sum in whole nanoseconds so that carries and borrows across a second come out right:
// 1000 s + 999,000,000 ns plus 10,000,000 ns gives 1001 s + 9,000,000 ns. The total must not be
// negative, because the remainder is cast to an unsigned field.
CaptureInstant plus_ns(CaptureInstant at, std::int64_t ns) {
  const std::int64_t total = at.seconds * 1'000'000'000 + at.nanoseconds + ns;
  return {total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
}

TEST(ProcessCapturePacket, FillsGapsBetweenOneMillisecondAndThirtySecondsWithSilence) {
  struct Case {
    const char* name;
    std::int64_t late_ns;
    std::uint64_t zeros;
  };
  // The zeros are the lateness times 48 samples per millisecond, so 20 ms gives 960. The lower
  // bound is exclusive (exactly 1 ms adds nothing, one nanosecond more adds 48) and the upper one
  // inclusive (30 s is still filled, 31 s is not).
  const Case cases[] = {
      {"20 ms late", 20'000'000, 960},
      {"200 ms late", 200'000'000, 9600},
      {"exactly 1 ms late", 1'000'000, 0},
      {"1 ms and 1 ns late", 1'000'001, 48},
      {"exactly 30 s late", 30'000'000'000, 1'440'000},
      {"31 s late", 31'000'000'000, 0},
      {"on time", 0, 0},
      {"overlapping the previous packet", -5'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = state_at(48000, 1);
    Frames frames;
    const CaptureInstant start{1000, 999'000'000};  // the expected end crosses a second
    process_capture_packet(state, std::vector<float>(480, 0.1f), 1, start, frames.sink());
    // The first packet holds 480 samples, or 10 ms at 48 kHz, so the second is due 10 ms after the
    // start and late_ns counts from there.
    process_capture_packet(state, std::vector<float>(480, 0.1f), 1, plus_ns(start, 10'000'000 + c.late_ns),
                           frames.sink());
    // The two packets account for 960 input samples; anything above that is inserted silence.
    EXPECT_EQ(state.converter.input_samples, 960 + c.zeros);
    ASSERT_TRUE(state.expected.has_value());
    // The next expected time comes from the second packet's own timestamp plus its 10 ms, whether
    // the gap was filled, ignored or negative. An overlap of 5 ms therefore moves it to start + 15
    // ms.
    const auto expected_end = plus_ns(start, 20'000'000 + c.late_ns);
    EXPECT_EQ(state.expected->seconds, expected_end.seconds);
    EXPECT_EQ(state.expected->nanoseconds, expected_end.nanoseconds);
  }
}

TEST(ProcessCapturePacket, KeepsTheLoudestChannelAndTheHigherOneOnATie) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<std::int16_t> expected;
  };
  // In the tie both channels have an energy of 0.3125, and the output follows the second one. In
  // the row with a trailing 1.0, that value belongs to the first channel of an unfinished frame;
  // if it counted, the first channel would win and the result would change.
  const Case cases[] = {
      {"silent left, speech right", 2, {0.0f, 0.5f, 0.0f, -0.25f}, {16384, -8192}},
      {"equal energy", 2, {0.5f, -0.5f, -0.25f, 0.25f}, {-16384, 8192}},
      {"louder first channel", 2, {0.5f, 0.25f, 0.5f, 0.0f}, {16384, 16384}},
      {"loudest middle of three", 3, {0.0f, 0.5f, 0.25f, 0.0f, 0.5f, 0.25f}, {16384, 16384}},
      {"incomplete trailing frame ignored", 2, {0.0f, 0.5f, 1.0f}, {16384}},
      {"no whole frame", 2, {1.0f}, {}},
      {"mono passes through", 1, {0.5f, -1.0f}, {16384, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 16 kHz no resampler runs, so each frame gives one output sample at once. With fewer than
    // 640 of them nothing reaches the sink, and the result can be read straight from state.pcm.
    auto state = state_at(16000, c.channels);
    Frames frames;
    process_capture_packet(state, c.samples, c.channels, {1, 0}, frames.sink());
    EXPECT_EQ(state.pcm, c.expected);
  }
}

TEST(ProcessCapturePacket, ChoosesTheChannelAnewForEveryPacket) {
  auto state = state_at(16000, 2);
  Frames frames;
  process_capture_packet(state, {0.5f, 0.0f}, 2, {1, 0}, frames.sink());
  // One frame at 16 kHz lasts 62,500 ns, so these timestamps make the packets follow each other
  // without a gap. The first two packets take the left channel, the third the right one.
  process_capture_packet(state, {0.5f, -0.25f}, 2, {1, 62'500}, frames.sink());
  process_capture_packet(state, {0.0f, -0.25f}, 2, {1, 125'000}, frames.sink());
  EXPECT_EQ(state.pcm, (std::vector<std::int16_t>{16384, 16384, -8192}));
}

TEST(CaptureFraming, CutsWholeFramesAndHandsOverTheShortRestAtTheEnd) {
  auto state = state_at(16000, 1);
  Frames frames;
  std::vector<float> samples(1000);
  // Each sample converts back to its own index, so a value in the output tells which input sample
  // it was.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 32767.0f;
  process_capture_packet(state, samples, 1, {1, 0}, frames.sink());
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_EQ(frames.frames[0].size(), 640u);
  finish_capture_processing(state, frames.sink());
  ASSERT_EQ(frames.frames.size(), 2u);
  EXPECT_EQ(frames.frames[1].size(), 360u);
  // The rest starts at index 640, right after the first full frame: nothing is lost or repeated at
  // the cut.
  EXPECT_EQ(frames.frames[1].front(), 640);
  EXPECT_TRUE(state.pcm.empty());
  // Finishing again with nothing left over must not hand out an empty frame.
  finish_capture_processing(state, frames.sink());
  EXPECT_EQ(frames.frames.size(), 2u);
}

TEST(CaptureDataCallback, DropsAtAFullQueueAndWarnsAtPowersOfTwo) {
  core_test::LogCapture log;
  auto [sender, receiver] = make_capture_queue();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto callback = make_capture_data_callback(SampleFormat::I16, sender, dropped);
  const std::int16_t samples[2] = {16384, -16384};
  // Nobody reads during the loop, so the default queue takes 16 packets and the other 5 are
  // dropped. The drop totals 1, 2 and 4 each log a line, which makes the three warnings expected
  // below. The nanosecond field numbers the packets.
  for (int i = 0; i < 16 + 5; ++i) callback({samples, 2, {1, static_cast<std::uint32_t>(i)}});
  EXPECT_EQ(dropped->load(), 5u);
  EXPECT_EQ(log.count("[native-audio] processing queue full; dropped capture packet total="), 3);
  for (const char* total : {"total=1", "total=2", "total=4"}) EXPECT_TRUE(log.has(total)) << total;
  EXPECT_FALSE(log.has("total=3"));
  // The queued packets are the first sixteen, converted.
  CapturePacket packet;
  ASSERT_EQ(receiver.receive(packet, std::chrono::nanoseconds(0)), CaptureQueue::Received::item);
  EXPECT_EQ(packet.samples, (std::vector<float>{0.5f, -0.5f}));
  // Number 0 comes out first, so a full queue refuses the new packet and keeps the old ones.
  EXPECT_EQ(packet.instant.nanoseconds, 0u);
}

TEST(CaptureQueue, EndsAfterTheQueuedPacketsOnceEverySenderIsGone) {
  auto [sender, receiver] = make_capture_queue();
  auto copy = sender;
  EXPECT_EQ(sender.send({{1.0f}, {}}), CaptureQueue::Sent::accepted);
  sender.reset();
  CapturePacket packet;
  EXPECT_EQ(receiver.receive(packet, std::chrono::milliseconds(1)), CaptureQueue::Received::item);
  // The queue is empty but the copy still counts as a sender, so the wait runs out instead of
  // reporting the end.
  EXPECT_EQ(receiver.receive(packet, std::chrono::milliseconds(1)), CaptureQueue::Received::timed_out);
  copy.reset();
  EXPECT_EQ(receiver.receive(packet), CaptureQueue::Received::ended);
}

struct RecordedEmit {
  std::string label, event, payload;
};

TEST(FramePath, PreRollKeepsTheNewestSamplesUntilStartThenFramesCarrySequences) {
  auto shared = std::make_shared<CaptureSharedState>();
  std::vector<RecordedEmit> emitted;
  bool fail_next = false;
  FrameEmitter emitter{shared, [&](const std::string& label, const std::string& event, const std::string& payload) -> Result<void> {
                         // The flag clears itself, so exactly one emit fails and the next one goes
                         // through.
                         if (fail_next) {
                           fail_next = false;
                           return make_error(ErrorCode::unavailable, "window gone");
                         }
                         emitted.push_back({label, event, payload});
                         return {};
                       }};
  // 60 frames of 640 samples make 38,400, which is 6,400 over the cap, so the ten oldest frames
  // fall out and the buffer starts with frame 10.
  for (int frame = 0; frame < 60; ++frame) emit_native_audio_frame(emitter, std::vector<std::int16_t>(640, static_cast<std::int16_t>(frame)));
  EXPECT_TRUE(emitted.empty());
  ASSERT_EQ(shared->pre_roll.size(), kPreRollCapSamples);
  EXPECT_EQ(shared->pre_roll.front(), 60 - 50);  // 32,000 samples: the newest 50 frames
  EXPECT_EQ(shared->pre_roll.back(), 59);

  shared->active_capture_id = "cap-1";
  shared->window_label = "recorder";
  core_test::LogCapture log;
  emit_native_audio_frame(emitter, {1});
  fail_next = true;
  // The failed frame uses up sequence number 2. The next payload carries 3, so the receiver can
  // see that one is missing.
  emit_native_audio_frame(emitter, {2});
  emit_native_audio_frame(emitter, {3, 4});
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].label, "recorder");
  EXPECT_EQ(emitted[0].event, "native-audio:frame");
  EXPECT_EQ(emitted[0].payload, R"({"captureId":"cap-1","sequence":1,"pcmBase64":"AQA="})");
  EXPECT_EQ(emitted[1].payload, R"({"captureId":"cap-1","sequence":3,"pcmBase64":"AwAEAA=="})");
  EXPECT_TRUE(log.has("[native-audio] failed to emit PCM frame: window gone"));

  // Without an active capture, frames go to the pre-roll again and nothing is emitted.
  shared->active_capture_id.reset();
  emit_native_audio_frame(emitter, {5});
  EXPECT_EQ(emitted.size(), 2u);
  EXPECT_EQ(shared->pre_roll.back(), 5);
}

TEST(EncodePcmBase64, WritesLittleEndianBytesWithPadding) {
  EXPECT_EQ(encode_pcm_base64(std::vector<std::int16_t>{}), "");
  EXPECT_EQ(encode_pcm_base64(std::vector<std::int16_t>{1}), "AQA=");
  // The bytes are FE FF 00 01 00 00. Six bytes fill two Base64 groups, so there is no padding,
  // while the single sample above leaves one "=".
  EXPECT_EQ(encode_pcm_base64(std::vector<std::int16_t>{-2, 256, 0}), "/v8AAQAA");
}

TEST(RunCaptureProcessing, ReportsLeadingSilenceAndTheEndOfInput) {
  struct Case {
    const char* name;
    std::size_t silent_frames;
    bool sound;
    std::string nonzero_line;
    std::string ended_line;
  };
  const Case cases[] = {
      {"two seconds of silence first", 96000, true, "leadingZeroMs=2000.000 processingMode=raw",
       "inputFrames=96480 seenNonzero=true droppedPackets=0"},
      {"only zeros", 4800, false, "", "inputFrames=4800 seenNonzero=false droppedPackets=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    // All packets are queued before the reader starts. The longer case sends 200 (199 silent, one
    // loud), which the default capacity of 16 would refuse.
    auto [sender, receiver] = make_capture_queue(1024);
    ProcessingContext context;
    context.state = state_at(48000, 2);
    Frames frames;
    context.sink = frames.sink();
    context.receiver = std::move(receiver);
    context.trace_id = "trace-1";
    context.processing_mode = "raw";
    context.rate = 48000;
    context.channels = 2;
    context.opened_at = std::chrono::steady_clock::now();
    // The first packet travels in the context, not in the queue, so the loop below starts counting
    // at 480 frames.
    context.first_packet = CapturePacket{std::vector<float>(2 * 480, 0.0f), {5, 0}};
    std::int64_t at = 5'000'000'000 + 10'000'000;
    for (std::size_t sent = 480; sent < c.silent_frames; sent += 480, at += 10'000'000) {
      ASSERT_EQ(sender.send({std::vector<float>(2 * 480, 0.0f), plus_ns({0, 0}, at)}), CaptureQueue::Sent::accepted);
    }
    if (c.sound) {
      std::vector<float> loud(2 * 480, 0.0f);
      // Index 1 is the right channel of the packet's first frame. The sound thus begins after
      // exactly 96,000 frames, which is 2000.000 ms at 48 kHz.
      loud[1] = 0.5f;
      ASSERT_EQ(sender.send({loud, plus_ns({0, 0}, at)}), CaptureQueue::Sent::accepted);
    }
    // The only sender must go before the run, which reads on this same thread and needs the queue
    // to end.
    sender.reset();
    run_capture_processing(std::move(context));
    EXPECT_EQ(log.count("phase=first-packet traceId=trace-1 elapsedMs="), 1);
    if (c.nonzero_line.empty()) {
      EXPECT_FALSE(log.has("phase=first-nonzero"));
    } else {
      EXPECT_TRUE(log.has(c.nonzero_line));
    }
    EXPECT_TRUE(log.has("[native-audio] input-ended traceId=trace-1 processingMode=raw " + c.ended_line));
    // 48 kHz to 16 kHz keeps one sample in three: 96,480 frames give 32,160 samples, the flushed
    // tail included.
    const std::size_t total = (c.silent_frames + (c.sound ? 480 : 0)) / 3;
    EXPECT_EQ(frames.joined().size(), total);
  }
}

}  // namespace
}  // namespace velmora::native_audio
