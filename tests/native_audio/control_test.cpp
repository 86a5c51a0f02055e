/*
 * Drives the audio control thread from outside: requests to list, prepare, start, stop and cancel
 * go in through the handle, while the scripted host plays the microphones. The outcome is read
 * from the answers, the recorded frames, the host's stream counts and the log. Devices and seams
 * are mostly set first, then start() runs the thread. Frames arrive from another thread, so tests
 * wait for a condition before they compare. The CaptureStream tests at the end open a stream
 * directly, without the control thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "control_fixture.h"
#include "native_audio/capture_stream.h"

namespace velmora::native_audio {
namespace {

using platform::audio::InputConfig;
using platform::audio::RawHandle;
using platform::audio::SampleFormat;
using platform::audio::ScriptStep;
using test::ControlFixture;
using test::mic;

// A microphone that speaks: a ramp on the right channel, then silence.
platform::audio::ScriptedDevice speaking(std::string id, std::string name) {
  // Samples are interleaved: frame i has its left sample at 2 * i, which stays zero, and its right
  // one at 2 * i + 1. The right channel carries a sine with a peak of 0.25 and a period of about
  // 44 frames. The 4800 frames last a tenth of a second at 48000 Hz.
  auto row = mic(std::move(id), std::move(name));
  std::vector<double> values(2 * 4800);
  for (std::size_t i = 0; i < 4800; ++i) values[2 * i + 1] = 0.25 * std::sin(static_cast<double>(i) / 7.0);
  row.script.steps = {ScriptStep::samples(values)};
  return row;
}

class AudioControl : public ControlFixture {
 protected:
  void SetUp() override {
    // With "a" as the default, "auto" and "wasapi:a" lead to the same microphone, which several
    // tests rely on. Tests that need other devices replace this list.
    host->set_devices({speaking("a", "Mic A"), speaking("b", "Mic B")});
    host->set_default("a");
  }
  // Success gets a text of its own, so an unexpected success shows up as a mismatch instead of
  // reading an error that is not there.
  std::string error_of(const auto& result) { return result.has_value() ? "(succeeded)" : result.error().message; }

  // Every delivery to a page waits until `held` is set; `delivering` turns
  // true once the first one waits.
  struct HeldDeliveries {
    std::shared_ptr<std::promise<void>> held;
    std::shared_ptr<std::atomic<bool>> delivering;
  };
  // Call this before start(), since it replaces the callback in `environment`. Setting `held` once
  // opens the gate for good: later deliveries find the future ready and pass straight through.
  HeldDeliveries hold_frame_deliveries() {
    HeldDeliveries hold{std::make_shared<std::promise<void>>(), std::make_shared<std::atomic<bool>>(false)};
    // The callback keeps only the shared future, not the promise. If a test leaves early, the
    // promise is destroyed with its locals, which also makes the future ready, so the fixture's
    // shutdown is not left waiting for a held delivery.
    environment.emit_to = [recorder = recorder, released = hold.held->get_future().share(),
                           delivering = hold.delivering](const std::string& label, const std::string& event,
                                                         const std::string& payload) {
      // Set before the wait, so a test that sees true knows a delivery has begun and cannot finish
      // until the gate opens.
      delivering->store(true);
      released.wait();
      return recorder->emit(label, event, payload);
    };
    return hold;
  }
};

TEST_F(AudioControl, PrepareThenStartTakesOverTheWarmSessionAndStopAnswersTheLastSequence) {
  // A tenth of a second of silence before the speech: once the first sound
  // has been seen, the processing thread has cut that silence into frames of
  // the pre-roll.
  auto script = speaking("a", "Mic A").script;
  script.steps.insert(script.steps.begin(), ScriptStep::silence(4800));
  host->set_script("a", script);
  auto& handle = start();
  auto prepared = request_prepare_capture(handle, "trace-1", "auto");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_FALSE(prepared.value().reused);
  ASSERT_TRUE(prepared.value().warmup_id.has_value());
  // An ordered_json keeps the keys as they stand in the text, while the plain json type would sort
  // them and hide a change of order. The warm-up id is in the result but not among the serialized
  // keys.
  const auto json = nlohmann::ordered_json::parse(serialize_prepare_result(prepared.value()));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "backend", "reused", "inputSampleRateHz", "outputSampleRateHz",
                                            "channels", "elapsedMs"}));
  EXPECT_EQ(json["backend"], "wasapi");
  EXPECT_EQ(json["inputSampleRateHz"], 48000);
  EXPECT_EQ(json["channels"], 2);

  // "auto" opened device "a", so naming it outright finds the same warm session. The answer has no
  // new warm-up id, and the number of streams built stays at 1.
  auto again = request_prepare_capture(handle, "trace-1", "wasapi:a");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again.value().reused);
  EXPECT_FALSE(again.value().warmup_id.has_value());
  EXPECT_EQ(host->counts().streams_built, 1);

  ASSERT_TRUE(core_test::wait_until([&] { return log.has("phase=first-nonzero traceId=trace-1"); }));
  auto started = request_start_capture(handle, "trace-1", "auto", "recorder", false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(started.value().prewarmed);
  const auto pre_roll = test::decode_pcm_base64(started.value().pre_roll_pcm_base64);
  // The lower bound depends on the wait above: without it the start could come before any frame
  // was cut. The upper bound holds however long the session was warm.
  EXPECT_GT(pre_roll.size(), 0u);
  EXPECT_LE(pre_roll.size(), kPreRollCapSamples);
  EXPECT_EQ(started.value().pre_roll_pcm_base64.size() % 4, 0u);
  EXPECT_TRUE(log.has("phase=start-complete traceId=trace-1 captureId=" + started.value().capture_id +
                      " target=recorder elapsedMs="));
  // The last argument of the start was false, so no mute may have been requested.
  EXPECT_EQ(*mutes_spawned, 0);

  ASSERT_TRUE(recorder->wait_for(3));
  auto stopped = request_stop_capture(handle, started.value().capture_id);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  const auto frames = recorder->frames();
  ASSERT_FALSE(frames.empty());
  // The stop answers only after the last frame has been delivered, so the recorder can be read
  // without another wait and its last frame must carry the answered number.
  EXPECT_EQ(stopped.value().last_sequence, frames.back().sequence);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].label, "recorder");
    EXPECT_EQ(frames[i].capture_id, started.value().capture_id);
    // Only the last frame may be shorter, because the stop can cut it off partway. With three
    // frames, the first two must be full and the third is left unchecked.
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i].samples.size(), kFrameSamples);
    }
  }
  EXPECT_EQ(host->counts().streams_alive, 0);
  // The elapsed time differs from run to run, so the expected text takes it from the result; the
  // key order and the unquoted numbers are what is compared.
  EXPECT_EQ(serialize_capture_stopped(stopped.value()),
            R"({"captureId":")" + started.value().capture_id + R"(","lastSequence":)" +
                std::to_string(frames.back().sequence) + R"(,"elapsedMs":)" +
                std::to_string(stopped.value().elapsed_ms) + "}");
}

TEST_F(AudioControl, ASecondStartOnTheSameMicrophoneFailsAndTheFirstCaptureGoesOn) {
  auto& handle = start();
  auto first = request_start_capture(handle, "t", "auto", "recorder", true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first.value().prewarmed);
  // A cold start has no warm audio, but the stream runs from its open: on a slow control
  // thread a frame or two can reach the pre-roll before the start takes it.
  const auto pre_roll = test::decode_pcm_base64(first.value().pre_roll_pcm_base64);
  EXPECT_LE(pre_roll.size(), kPreRollCapSamples);
  // The sample count in the log must agree with the decoded answer, whether the pre-roll was empty
  // or had caught a frame.
  EXPECT_TRUE(log.has("prewarmed=false preRollSamples=" + std::to_string(pre_roll.size()) + " backend=wasapi"));
  auto second = request_start_capture(handle, "t", "wasapi:a", "main", true);
  EXPECT_EQ(error_of(second), "已有原生录音正在进行。");
  // Still 1: the refused start must not ask for a second mute, which nothing would give back.
  EXPECT_EQ(*mutes_spawned, 1);
  // The recorder counts from the beginning, so two frames beyond those already seen prove that the
  // first capture is still delivering after the refusal.
  const auto seen = recorder->frames().size();
  ASSERT_TRUE(recorder->wait_for(seen + 2));
  for (const auto& frame : recorder->frames()) {
    EXPECT_EQ(frame.label, "recorder");
    EXPECT_EQ(frame.capture_id, first.value().capture_id);
  }
  // A wrong id is refused without ending the capture. The stop of all captures that follows still
  // has one mute to release, and only after it does the answer change to the one for no capture.
  EXPECT_EQ(error_of(request_stop_capture(handle, "not-the-id")), "原生录音标识不匹配。");
  ASSERT_TRUE(request_stop_all_captures(handle).has_value());
  EXPECT_EQ(*mutes_released, 1);
  EXPECT_EQ(host->counts().streams_alive, 0);
  EXPECT_EQ(error_of(request_stop_capture(handle, first.value().capture_id)), "当前没有原生录音。");
}

// The exit stops the captures on the main thread, which a frame's delivery to its page waits
// for: the stop must return while a delivery is held, and the capture still ends after it. Its
// answer comes once the capture has ended and given back the mute of other playback.
TEST_F(AudioControl, StoppingAllReturnsWhileAFrameDeliveryWaitsForTheCaller_AndAnswersOnceTheCaptureEnded) {
  auto [held, delivering] = hold_frame_deliveries();
  auto& handle = start();
  auto started = request_start_capture(handle, "t", "auto", "recorder", true);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(core_test::wait_until([&] { return delivering->load(); }));

  // The -1 values cannot be mistaken for real counts, so a field that was never filled in fails
  // the comparison.
  struct Seen {
    int streams_alive = -1;
    int mutes_released = -1;
  };
  // The callback may run after this function has returned through a failed assertion. It therefore
  // shares ownership of the promise, the host and the counter instead of referring to locals.
  auto answer = std::make_shared<std::promise<Seen>>();
  auto answered = answer->get_future();
  // The stop runs on a thread of its own so that a stop that blocks can be noticed by a timeout
  // instead of hanging the test.
  auto stopping = std::async(std::launch::async, [&] {
    stop_all_native_captures(handle, [answer, host = host, released_count = mutes_released] {
      answer->set_value(Seen{host->counts().streams_alive, released_count->load()});
    });
  });
  const bool returned = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Measured while the delivery is still held. An answer within these 100 ms would mean that the
  // stop reported the end of a capture that was still running.
  const bool answered_early = answered.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  // Opens the gate before any assertion can leave the test. The future from std::async waits for
  // its task when destroyed, so leaving with the gate shut could block on a stop that needs it
  // open.
  held->set_value();
  ASSERT_TRUE(returned) << "the stop waited for the held frame delivery";
  EXPECT_FALSE(answered_early) << "answered while the capture was still delivering";
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Seen seen = answered.get();
  EXPECT_EQ(seen.streams_alive, 0);
  EXPECT_EQ(seen.mutes_released, 1);
  EXPECT_EQ(error_of(request_stop_capture(handle, started.value().capture_id)), "当前没有原生录音。");
}

TEST_F(AudioControl, AStartForAnotherMicrophoneReplacesTheRunningCapture) {
  auto& handle = start();
  auto first = request_start_capture(handle, "t", "auto", "recorder", false);
  ASSERT_TRUE(first.has_value());
  auto second = request_start_capture(handle, "t", "wasapi:b", "recorder", false);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE(second.value().prewarmed);
  // Counted after the second start has answered. The old capture must be finished by then, so this
  // number may not grow while the new capture delivers its frames.
  const auto old_frames = recorder->frames_of(first.value().capture_id).size();
  EXPECT_EQ(host->counts().streams_alive, 1);
  ASSERT_TRUE(core_test::wait_until([&] { return recorder->frames_of(second.value().capture_id).size() >= 2; }));
  EXPECT_EQ(recorder->frames_of(first.value().capture_id).size(), old_frames);
  // Sequence numbers belong to a capture, not to the thread: the new one begins at 1 again.
  EXPECT_EQ(recorder->frames_of(second.value().capture_id).front().sequence, 1u);
}

TEST_F(AudioControl, CancelClosesOnlyWhatItNamesAndNothingIsSentAfterIt) {
  auto& handle = start();
  ASSERT_TRUE(request_prepare_capture(handle, "t", "auto").has_value());
  // A prepared session that has not been started has no capture id to match, so a stop gets the
  // mismatch text, not the one for nothing open.
  EXPECT_EQ(error_of(request_stop_capture(handle, "any")), "原生录音标识不匹配。");
  // Cancelling an id that is not open counts as success but closes nothing. Without an id, cancel
  // closes whatever is there, and doing so again with nothing open also succeeds.
  ASSERT_TRUE(request_cancel_capture(handle, std::string("any")).has_value());
  EXPECT_EQ(host->counts().streams_alive, 1);
  ASSERT_TRUE(request_cancel_capture(handle, std::nullopt).has_value());
  EXPECT_EQ(host->counts().streams_alive, 0);
  ASSERT_TRUE(request_cancel_capture(handle, std::nullopt).has_value());

  auto started = request_start_capture(handle, "t", "auto", "recorder", false);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(request_cancel_capture(handle, std::string("other")).has_value());
  // One frame beyond those already seen shows that cancelling "other" left this capture running.
  const auto seen = recorder->frames().size();
  ASSERT_TRUE(recorder->wait_for(seen + 1));
  ASSERT_TRUE(request_cancel_capture(handle, started.value().capture_id).has_value());
  const auto after_cancel = recorder->frames().size();
  EXPECT_EQ(host->counts().streams_alive, 0);
  // The thread has joined the processing thread: a frame sent now would already be here.
  EXPECT_EQ(recorder->frames().size(), after_cancel);
  EXPECT_EQ(error_of(request_stop_capture(handle, started.value().capture_id)), "当前没有原生录音。");
}

TEST_F(AudioControl, APreparedCaptureExpiresAfterTwoSecondsUnlessStarted) {
  auto& handle = start();
  auto prepared = request_prepare_capture(handle, "t", "auto");
  ASSERT_TRUE(prepared.has_value());
  // The line is tied to this session by its warm-up id, so the expiry of another session could not
  // satisfy the wait.
  const std::string expired_line =
      "[timing][native-audio] phase=prepare-expired warmupId=" + *prepared.value().warmup_id + " expiryMs=2000";
  ASSERT_TRUE(core_test::wait_until([&] { return log.has(expired_line); }, std::chrono::seconds(5)));
  // The line comes before the stop it announces.
  EXPECT_TRUE(core_test::wait_until([&] { return host->counts().streams_alive == 0; }));

  auto again = request_prepare_capture(handle, "t", "auto");
  ASSERT_TRUE(again.has_value());
  // The expired session is gone, so this prepare opens the device afresh and gets a warm-up id of
  // its own.
  EXPECT_FALSE(again.value().reused);
  auto started = request_start_capture(handle, "t", "auto", "recorder", false);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started.value().prewarmed);
  const std::string ignored =
      "[timing][native-audio] phase=prepare-expired warmupId=" + *again.value().warmup_id;
  // The expiry fires meanwhile and is ignored: the capture is active.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  // The sleep is 300 ms longer than the 2000 ms expiry, so the timer started by the second prepare
  // has run out by now. A shorter sleep would pass without testing anything.
  EXPECT_FALSE(log.has(ignored));
  EXPECT_EQ(host->counts().streams_alive, 1);
}

TEST_F(AudioControl, AFailedOpenAnswersItsTextAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(platform::audio::ScriptedDevice&)> spoil;
    std::string error;
  };
  // Both device errors share this middle part. The step that failed comes before it and the
  // system's own text after it.
  const std::string hint = "失败，请在 Windows 麦克风隐私设置中开启“允许桌面应用访问麦克风”并检查默认输入设备：";
  const Case cases[] = {
      {"refused format", [](auto& row) { row.config.format = SampleFormat::I24; }, "暂不支持系统麦克风采样格式：I24"},
      {"zero rate", [](auto& row) { row.config.sample_rate_hz = 0; }, "系统麦克风返回了无效音频配置。"},
      {"zero channels", [](auto& row) { row.config.channels = 0; }, "系统麦克风返回了无效音频配置。"},
      {"stream refused", [](auto& row) { row.build_error = "E_ACCESSDENIED"; },
       "MICROPHONE_PERMISSION_OR_DEVICE_UNAVAILABLE: 创建系统麦克风输入流" + hint + "E_ACCESSDENIED"},
      {"start refused", [](auto& row) { row.start_error = "AUDCLNT_E_DEVICE_IN_USE"; },
       "MICROPHONE_PERMISSION_OR_DEVICE_UNAVAILABLE: 启动系统麦克风" + hint + "AUDCLNT_E_DEVICE_IN_USE"},
  };
  auto& handle = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = speaking("b", "Mic B");
    c.spoil(broken);
    host->set_devices({speaking("a", "Mic A"), broken});
    // A healthy session on "a" is opened first. The failed request for "b" must close it as well,
    // otherwise the stream count below would be 1.
    ASSERT_TRUE(request_prepare_capture(handle, "t", "auto").has_value());
    EXPECT_EQ(error_of(request_prepare_capture(handle, "t", "wasapi:b")), c.error);
    EXPECT_EQ(host->counts().streams_alive, 0);
    EXPECT_EQ(error_of(request_stop_capture(handle, "x")), "当前没有原生录音。");
    // A start opens the device by itself when nothing is warm, and it must give the same text as
    // the prepare did.
    EXPECT_EQ(error_of(request_start_capture(handle, "t", "wasapi:b", "recorder", false)), c.error);
  }
}

TEST_F(AudioControl, RawIsTriedFirstAndTheOrdinaryStreamServesOtherwise) {
  struct Case {
    const char* name;
    RawHandle::Kind raw;
    std::optional<std::string> raw_build_error;
    std::string mode;
    std::string line;
  };
  // An empty line means that no log text is expected, as RAW worked. The other three cases must
  // end in the default mode, each with its own reason in the log.
  const Case cases[] = {
      {"RAW handle", RawHandle::Kind::handle, std::nullopt, "raw", ""},
      {"RAW build fails", RawHandle::Kind::handle, "AUDCLNT_E_UNSUPPORTED_FORMAT", "default",
       "[native-audio] RAW input failed; retrying ordinary input with an independent client: "
       "MICROPHONE_PERMISSION_OR_DEVICE_UNAVAILABLE: 创建系统麦克风输入流"},
      {"RAW unavailable", RawHandle::Kind::unavailable, std::nullopt, "default",
       "[native-audio] RAW input unavailable; using ordinary input: RAW capability query failed"},
      {"RAW unsupported", RawHandle::Kind::unsupported, std::nullopt, "default",
       "[native-audio] RAW input unsupported; using ordinary input"},
  };
  auto& handle = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = speaking("a", "Mic A");
    row.raw = c.raw;
    // Set on each row, though only the unavailable case expects the text in its log line.
    row.raw_error = "RAW capability query failed";
    row.raw_build_error = c.raw_build_error;
    host->set_devices({row});
    // The case name serves as the trace id, so the device-open line checked next can only come
    // from this case.
    ASSERT_TRUE(request_prepare_capture(handle, c.name, "auto").has_value());
    EXPECT_TRUE(log.has(std::string("phase=device-open traceId=") + c.name + " elapsedMs="));
    EXPECT_TRUE(log.has("selection=auto device=Mic A inputRate=48000 channels=2 format=F32 processingMode=" + c.mode +
                        " firstPacketWaitMs="));
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line));
    }
    // Closes the session so that the next case opens its own row instead of finding a warm stream.
    ASSERT_TRUE(request_cancel_capture(handle, std::nullopt).has_value());
  }
  // Only the first case ends up with a RAW stream. The build that failed is not counted, and the
  // two remaining cases go straight to ordinary input.
  EXPECT_EQ(host->counts().raw_streams_built, 1);
}

TEST_F(AudioControl, RequestsAfterTheThreadEndedOrDroppedFailWithTheirTexts) {
  auto quiet = speaking("q", "Quiet");
  quiet.script.steps = {ScriptStep::stall()};
  host->set_devices({quiet});
  auto& handle = start();
  // The open blocks the thread for its 2 s first-packet wait; a stop queued
  // behind a shutdown is dropped unanswered.
  auto opening = std::async(std::launch::async, [&] { return request_prepare_capture(handle, "t", "auto"); });
  // Once the stream has started, the thread is busy with its wait for a first packet. The shutdown
  // and the stop are then sure to queue up in that order behind the open.
  ASSERT_TRUE(core_test::wait_until([&] { return host->counts().streams_started == 1; }));
  ASSERT_TRUE(handle.post(request::Shutdown{}));
  // The request was accepted but dropped with the queue, hence the no-reply text. After the thread
  // has ended, a request cannot be handed over at all and gets the unavailable text further down.
  EXPECT_EQ(error_of(request_stop_capture(handle, "x")), std::string(kControlThreadNoReply));
  EXPECT_EQ(error_of(opening.get()),
            "系统麦克风未能在限定时间内提供音频，请检查输入设备：timed out waiting on channel");
  ASSERT_TRUE(core_test::wait_until([&] { return log.has("control thread stopped"); }));
  EXPECT_EQ(error_of(request_list_input_devices(handle)), std::string(kControlThreadUnavailable));
  EXPECT_EQ(host->counts().streams_alive, 0);
}

TEST_F(AudioControl, OnlyTheLastHandleEndsTheThread) {
  start();
  {
    NativeAudioCapture copy = *capture;
    // The copy works as a full handle, and its end at the brace must leave the thread serving the
    // original.
    ASSERT_TRUE(request_list_input_devices(copy).has_value());
  }
  auto listed = request_list_input_devices(*capture);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed.value().size(), 2u);
  EXPECT_FALSE(log.has("control thread stopped"));
  // Leaves a warm stream open on purpose, so the shutdown has something to close.
  ASSERT_TRUE(request_prepare_capture(*capture, "t", "auto").has_value());
  shut_down();
  EXPECT_EQ(host->counts().streams_alive, 0);
}

// What the thread started (a capture with its processing thread and mute, a prepare's expiry
// timer that has not fired) ends with it: nothing of it runs once the last handle is released.
TEST_F(AudioControl, ReleasingTheLastHandleLeavesNoThreadOfItsOwnBehind) {
  // Keeps the timer of the prepare pending for the whole test. With the usual two seconds it might
  // have ended by itself and proved nothing.
  environment.prepare_expiry = std::chrono::minutes(10);
  const auto before = core_test::live_thread_names();
  auto& handle = start();
  ASSERT_TRUE(request_prepare_capture(handle, "t", "wasapi:b").has_value());
  auto started = request_start_capture(handle, "t", "auto", "recorder", true);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(recorder->wait_for(1));
  // Releases the handle directly instead of through shut_down(), which would wait for the log. The
  // threads are counted straight afterwards, so the release itself must have waited for them to
  // end.
  capture.reset();
  const auto after = core_test::live_thread_names();
  EXPECT_EQ(after.size(), before.size()) << ::testing::PrintToString(after);
  EXPECT_EQ(*mutes_released, 1);
  EXPECT_EQ(host->counts().streams_alive, 0);
}

// The program's end waits for the thread within its deadline only: a thread held up past it is
// reported, not waited for, and a later shutdown with time to spare joins it.
TEST_F(AudioControl, ShuttingDownAnswersByItsDeadlineWhenTheThreadIsHeldUp) {
  auto [held, delivering] = hold_frame_deliveries();
  auto& handle = start();
  ASSERT_TRUE(request_start_capture(handle, "t", "auto", "recorder", false).has_value());
  ASSERT_TRUE(core_test::wait_until([&] { return delivering->load(); }));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(shut_down_audio_control_thread(handle, asked + std::chrono::milliseconds(200)));
  // The bound is far above the 200 ms deadline so that a slow machine does not fail the test, yet
  // a call that waited for the held delivery would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  held->set_value();
  // A shutdown that missed its deadline leaves the handle usable for another try. With the gate
  // open, the thread can finish and this call reports true.
  EXPECT_TRUE(shut_down_audio_control_thread(handle, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(log.has("[native-audio] control thread stopped threadId="));
  EXPECT_EQ(host->counts().streams_alive, 0);
  EXPECT_EQ(error_of(request_list_input_devices(handle)), std::string(kControlThreadUnavailable));
}

TEST(CaptureStream, AnUnreadableConfigurationFailsTheFirstStep) {
  platform::audio::ScriptedAudioHost host;
  auto row = mic("x", "X");
  row.config_error = "E_ACCESSDENIED";
  host.set_devices({row});
  auto opened = build_capture_stream(*host.device_by_id("x"), "default");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message,
            "MICROPHONE_PERMISSION_OR_DEVICE_UNAVAILABLE: 读取默认麦克风配置失败，请在 Windows 麦克风隐私设置中开启"
            "“允许桌面应用访问麦克风”并检查默认输入设备：E_ACCESSDENIED");
  // The configuration is read before a stream is built, so the failure leaves nothing to close.
  EXPECT_EQ(host.counts().streams_built, 0);
}

TEST(CaptureStream, OnlyEmptyPacketsUntilTheDeadlineTimeOutWithTheirOwnText) {
  platform::audio::ScriptedAudioHost host;
  auto row = mic("e", "Empty");
  // 400 packets at 10 ms each last 4 s, longer than the 2 s wait for a first packet, so the script
  // cannot run dry before the deadline.
  for (int i = 0; i < 400; ++i) row.script.steps.push_back(ScriptStep::empty_packet());
  row.script.period = std::chrono::microseconds(10000);
  host.set_devices({row});
  auto opened = build_capture_stream(*host.device_by_id("e"), "default");
  ASSERT_FALSE(opened.has_value());
  // Packets did arrive but held no audio, which gets a different text from a device that delivers
  // nothing at all.
  EXPECT_EQ(opened.error().message, "等待系统麦克风首包超时。");
  EXPECT_EQ(host.counts().streams_alive, 0);
}

}  // namespace
}  // namespace velmora::native_audio
