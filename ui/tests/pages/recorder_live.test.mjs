// The recorder window during a live dictation, on a signed build of the page: the host starts
// it with "recorder:start", the native capture is the host's (frames sent from here), and the
// realtime client streams to the speech stand-in. What the host receives is asserted: the
// window resizes for the finish tip and the countdown (a notice at its own width, centred over
// the pill), the tip's once-per-mode memory across a
// reload, the quiet-input hint, the ten-minute limit on the page's fake clock, and the shortcut
// field fed by the host's key captures.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, beforeEach, describe, it } from 'node:test';
import { start_peer } from '../../../tests/peers/lib/harness.mjs';
import { buildUiCopy, startHarness, startShellHost } from './harness.mjs';
import { walkControls } from './look.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', loggedInAt: '2026-03-01T08:00:00Z' };
const SETTINGS = {
  uiLanguage: 'en',
  targetLanguage: 'en',
  polishHotkey: 'RightAlt',
  polishHotkeys: ['RightAlt'],
  translateHotkey: 'RightAlt+RightShift',
  translateHotkeys: ['RightAlt+RightShift'],
  askHotkey: 'RightControl+Space',
  askHotkeys: ['RightControl+Space'],
  showDictationResult: true,
  interactionSounds: false,
  keepHistory: false,
};
const TIP_KEYS = ['velmora.recording-finish-tip.v1.dictate', 'velmora.recording-finish-tip.v1.translate'];
// The recorder window as the program sizes it: its own size, with the countdown, and a notice's
// frame clamped to what the program allows.
const PLAIN = { width: 377, height: 246 };
const COUNTDOWN = { width: 377, height: 286 };
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
// The drawn sizes of the overlay's parts: [selector, width, height], a range as [least, most].
const PILL = ['.recorderPill:not(.failed)', 160, 40];
const NOTICE = ['.recorderNotice', [222, 420], [60, 600]];
const NETWORK_NOTICE = ['.recorderNetworkNotice', [222, 340], null];
const TARGET_SELECTOR = ['.recorderTargetSelector', [129, 420], 38];
const DURATION_WARNING = ['.recorderCountdown', 215, 66];

// A tone of the given amplitude (of 32,767) lasting ms, as 16 kHz 16-bit little-endian PCM.
function tone(amplitude, ms) {
  const samples = Math.round(ms * 16);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) pcm.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / 16000) * amplitude), i * 2);
  return pcm.toString('base64');
}

describe('the recorder window during a live dictation', () => {
  let harness;
  let host;
  let peer;
  let outDir;
  let recorder;
  // The host's capture: frames sent so far and the trace it is recording for.
  const capture = { sent: 0, trace: '' };

  before(async () => {
    // The ticket request is signed, so the page needs a build with a (test) signing secret.
    [outDir, peer] = await Promise.all([
      buildUiCopy({ VITE_NIMBRA_SERVER_SECRET_KEY: 'Rt5Yu6Io7Pa8Sd9Fg0Hj1Kl2Zx3Cv4Bn' }),
      start_peer({ routes: ['speech'], timeout_ms: 60_000 }),
    ]);
    harness = await startHarness(outDir);
    // The clock is the context's: every page of this file runs on it, in real time until a test
    // moves it on.
    await harness.context.clock.install();
    const resize = (page, size) => page.setViewportSize(size);
    host = await startShellHost(harness, {
      settings: SETTINGS,
      answers: {
        get_login_state: LOGIN,
        is_legacy_installation: false,
        get_realtime_ticket_signing_context: { product: 'velmora', appVersion: '1.1.0', client: 'pc' },
        get_permission_state: { microphone: { kind: 'microphone', status: 'granted', required: true } },
        'plugin:window|outer_position': { x: 0, y: 0 },
        'plugin:window|scale_factor': 1,
        'plugin:window|cursor_position': { x: -1, y: -1 },
      },
      handlers: {
        get_realtime_ticket: async () => (await fetch(`${peer.base_url}/v1/realtime/ticket`, { method: 'POST' })).json(),
        begin_local_recording: ({ input }) => ({ utteranceId: input.utteranceId, capturedPcmBytes: 0, state: 'RECORDING' }),
        append_local_recording: ({ utteranceId }) => ({ utteranceId }),
        update_local_recording: ({ input }) => ({ utteranceId: input.utteranceId }),
        start_native_audio_capture: ({ traceId }) => {
          capture.sent = 0;
          capture.trace = traceId ?? '';
          return { captureId: 'cap-1', backend: 'fake', outputSampleRateHz: 16000, inputSampleRateHz: 16000, channels: 1 };
        },
        stop_native_audio_capture: () => ({ lastSequence: capture.sent - 1 }),
        // As the program: a notice for another dictation is refused; the window grows to the
        // notice's frame, or to its countdown size, and back.
        set_recorder_shortcut_tip_visible: async ({ visible, frame, sessionId }, { page }) => {
          if (sessionId !== undefined && sessionId !== capture.trace) return false;
          await resize(page, visible ? { width: clamp(frame.width, 334, 532), height: clamp(frame.height, 212, 600) } : PLAIN);
          return true;
        },
        set_recorder_duration_warning_visible: async ({ visible }, { page }) => {
          await resize(page, visible ? COUNTDOWN : PLAIN);
          return null;
        },
        complete_realtime_dictation: ({ input }) => ({ result: input.result }),
        record_realtime_failure: ({ input }) => ({ id: `failure-${input.utteranceId}` }),
      },
    });
  });

  after(async () => {
    for (const page of host?.pages() ?? []) await page.close();
    await harness?.close();
    await peer?.stop();
    if (outDir) await rm(outDir, { recursive: true, force: true });
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });

  beforeEach(async () => {
    await harness.context.clock.resume();
    await recorder?.close();
    recorder = undefined;
    host.calls.length = 0;
    host.settings = { ...SETTINGS };
    await peer.reset();
  });

  // Frames of the host's native capture, as the program sends them.
  const sendAudio = (amplitude, ms) => {
    const payload = { captureId: 'cap-1', sequence: capture.sent, pcmBase64: tone(amplitude, ms) };
    capture.sent += 1;
    return host.emit('native-audio:frame', payload, 'recorder');
  };

  const openRecorder = async ({ tipsSeen = [] } = {}) => {
    const page = await host.open('index.html?overlay=1', { label: 'recorder' });
    await page.setViewportSize(PLAIN);
    await page.evaluate(([clear, seen]) => {
      for (const key of clear) localStorage.removeItem(key);
      for (const key of seen) localStorage.setItem(key, '1');
    }, [TIP_KEYS, tipsSeen.map((mode) => `velmora.recording-finish-tip.v1.${mode}`)]);
    await host.waitForCall('recorder_ready', { label: 'recorder' });
    return page;
  };

  // Stops the page's clock a second ahead (timers due meanwhile fire once), so that only the
  // test moves it on and a loaded machine cannot stretch a step between two of its moves.
  const held = new WeakSet();
  const holdClock = async (page) => {
    if (held.has(page)) return;
    for (let attempt = 0; ; attempt += 1) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        held.add(page);
        return;
      } catch (error) {
        // The clock ran past the target meanwhile.
        if (attempt === 2) throw error;
      }
    }
  };
  const releaseClock = async (page) => {
    held.delete(page);
    await page.clock.resume();
  };

  // The host starts a dictation of its own trace; the page is recording once its capture runs.
  let traces = 0;
  const startDictation = async (page, mode = 'dictate') => {
    traces += 1;
    const traceId = `recording-${mode}-live-${traces}`;
    const starts = host.callsOf('start_native_audio_capture').length;
    await host.emit('recorder:start', { mode, traceId, source: 'hotkey', triggeredAtUnixMs: Date.now(), onboardingActive: false }, 'recorder');
    await host.waitForCall('start_native_audio_capture', { count: starts + 1 });
    await page.locator('.recorderOverlay[data-status="recording"]').waitFor();
    return traceId;
  };

  // The host ends it as a dismissal does; the page records the cancellation and goes idle.
  const dismiss = async (page, traceId) => {
    await releaseClock(page);
    const cancels = host.callsOf('cancel_dictation').length;
    await host.emit('recorder:dismiss', traceId, 'recorder');
    await host.waitForCall('cancel_dictation', { count: cancels + 1 });
    await page.locator('.recorderOverlay[data-status="idle"]').waitFor();
  };

  // What shows keeps its drawn look and sizes in both themes: the theme goes to dark and back
  // through "settings:changed", as the program sends a changed theme.
  const expectLook = async (page, figures) => {
    const faults = [];
    for (const theme of ['dark', 'light']) {
      await host.emit('settings:changed', { ...host.settings, theme }, 'recorder');
      await page.waitForFunction((value) => document.documentElement.classList.contains(value), theme);
      faults.push(...(await page.evaluate(walkControls, { figures, fit: false })).map((fault) => `${theme}: ${fault}`));
    }
    assert.deepEqual(faults, []);
  };

  // The recorder's ready report of its start-up, which carries no trace.
  const startUpReadies = () => host.callsOf('recorder_ready', 'recorder').filter((call) => !call.args?.traceId);
  const until = async (condition, what, timeoutMs = 30_000) => {
    for (const deadline = Date.now() + timeoutMs; !(await condition()); ) {
      if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };

  // React renders on a task of its own: one more task round and the page shows what the timers
  // just set.
  const settled = (page) =>
    page.evaluate(async () => {
      for (let round = 0; round < 2; round += 1) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      }
    });

  // Quiet input (far below speech) in quarter seconds of a held clock.
  const quiet = async (page, steps) => {
    await holdClock(page);
    for (let step = 0; step < steps; step += 1) {
      await sendAudio(60, 250);
      await page.clock.runFor(250);
    }
    await settled(page);
  };
  const hintOf = (page) => page.locator('.recorderCard', { hasText: 'Sound is very quiet' });

  const tipCalls = () => host.callsOf('set_recorder_shortcut_tip_visible', 'recorder').map((call) => call.args);
  const durationCalls = () => host.callsOf('set_recorder_duration_warning_visible', 'recorder').map((call) => call.args);
  const viewport = (page) => page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));

  // The frame the tip asks for, from its own measured size.
  const expectedFrame = async (page, selector, gap) => {
    const box = await page.locator(selector).evaluate((element) => {
      const rect = element.getBoundingClientRect();
      return { width: rect.width, height: rect.height };
    });
    return { width: Math.ceil(Math.max(265, box.width) + 112), height: Math.ceil(box.height + gap + 40 + 112) };
  };

  // A notice that fits 420 px reads on one line (the network notice, at most 340 px, may take
  // two), and it stands centred over the pill in the window that grew for it.
  const expectNoticeAtItsSize = async (page, selector, lines = 1) => {
    const drawn = await page.locator(selector).evaluate((element) => {
      const range = document.createRange();
      range.selectNodeContents(element.querySelector('.recorderNoticeText'));
      const tops = [];
      for (const rect of range.getClientRects()) if (rect.width >= 1 && !tops.some((top) => Math.abs(top - rect.top) < rect.height / 2)) tops.push(rect.top);
      const centre = (rect) => rect.left + rect.width / 2;
      return { lines: tops.length, offCentre: Math.abs(centre(element.getBoundingClientRect()) - centre(document.querySelector('.recorderPill').getBoundingClientRect())) };
    });
    assert.deepEqual({ lines: drawn.lines, centred: drawn.offCentre < 1 }, { lines, centred: true });
  };

  describe('notices and window sizes', () => {
    it('grows the window to the frame the finish tip measures and shrinks it when the tip goes', async () => {
      recorder = await openRecorder();
      const trace = await startDictation(recorder);
      // The tip comes 600 ms into the recording.
      await holdClock(recorder);
      const tip = recorder.locator('.recorderFinishTip');
      await tip.waitFor({ state: 'attached' });
      const [shown] = await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder' });
      const frame = await expectedFrame(recorder, '.recorderFinishTip', 8);
      assert.deepEqual(shown.args, { visible: true, transient: true, frame, sessionId: trace });
      await recorder.waitForFunction(() => getComputedStyle(document.querySelector('.recorderFinishTip')).visibility === 'visible');
      assert.deepEqual(await viewport(recorder), { width: clamp(frame.width, 334, 532), height: clamp(frame.height, 212, 600) });
      assert.equal(await tip.textContent(), 'Press Right Alt to finish dictation');
      await expectNoticeAtItsSize(recorder, '.recorderFinishTip');
      await expectLook(recorder, [NOTICE, PILL]);
      assert.equal(await recorder.evaluate(() => localStorage.getItem('velmora.recording-finish-tip.v1.dictate')), '1');

      // Five seconds later it goes, and the window with it.
      await recorder.clock.runFor(5000);
      await tip.waitFor({ state: 'detached' });
      const calls = (await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder', count: 2 })).map((call) => call.args);
      assert.deepEqual(calls[1], { visible: false, transient: true, sessionId: trace });
      assert.deepEqual(await viewport(recorder), PLAIN);
      assert.deepEqual(durationCalls(), []);
      await dismiss(recorder, trace);
      assert.equal(tipCalls().length, 2);
    });

    it('grows the window for the unstable-connection notice when the stream drops, and shrinks it when the notice is dismissed', async () => {
      // The service's socket goes away (1006) after the third audio frame it accepted.
      await fetch(`${peer.base_url}/speech-control/script`, { method: 'POST', body: JSON.stringify({ script: { on: { 'frame-total:3': [{ destroy: true }] } } }) });
      recorder = await openRecorder({ tipsSeen: ['dictate'] });
      const trace = await startDictation(recorder);
      await sendAudio(8000, 500);
      const notice = recorder.locator('.recorderNetworkNotice');
      await notice.waitFor({ state: 'attached' });
      // Held, the clock neither ends the notice's five seconds nor retries the connection.
      await holdClock(recorder);
      const [shown] = await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder' });
      const frame = await expectedFrame(recorder, '.recorderNetworkNotice', 12);
      assert.deepEqual(shown.args, { visible: true, transient: true, frame, sessionId: trace });
      await recorder.waitForFunction(() => getComputedStyle(document.querySelector('.recorderNetworkNotice')).visibility === 'visible');
      assert.equal(await notice.locator('.recorderNoticeText').textContent(), 'Connection unstable. Recognition may be delayed.');
      await expectNoticeAtItsSize(recorder, '.recorderNetworkNotice', 2);
      await expectLook(recorder, [NOTICE, NETWORK_NOTICE, PILL]);
      await notice.getByRole('button', { name: 'Dismiss tip' }).click();
      await notice.waitFor({ state: 'detached' });
      const calls = (await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder', count: 2 })).map((call) => call.args);
      assert.deepEqual(calls[1], { visible: false, transient: true, sessionId: trace });
      assert.deepEqual(await viewport(recorder), PLAIN);
      await dismiss(recorder, trace);
    });

    it('tells over the pill of a target-language switch the service never confirms, and keeps the old language', async () => {
      recorder = await openRecorder({ tipsSeen: ['translate'] });
      const trace = await startDictation(recorder, 'translate');
      await sendAudio(8000, 200);
      await recorder.locator('.recorderTargetSelector').waitFor();
      await expectLook(recorder, [TARGET_SELECTOR, PILL]);
      // The language picker window's choice, as the program hands it to the recorder.
      await host.emit('language-picker:selected', 'ja', 'recorder');
      const configured = async () =>
        (await (await fetch(`${peer.base_url}/speech-control/state`)).json()).messages.filter((message) => message.type === 'utterance.configure');
      for (const deadline = Date.now() + 30_000; (await configured()).length === 0; ) {
        if (Date.now() > deadline) throw new Error('no "utterance.configure" reached the service');
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.equal((await configured())[0].payload.targetLanguage, 'ja');
      // The stand-in never answers it: the switch times out after 8 s.
      await holdClock(recorder);
      await recorder.clock.runFor(8_000);
      const notice = recorder.locator('.recorderTargetNotice');
      await notice.waitFor({ state: 'attached' });
      const [shown] = await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder' });
      const frame = await expectedFrame(recorder, '.recorderTargetNotice', 8);
      assert.deepEqual(shown.args, { visible: true, transient: true, frame, sessionId: trace });
      await recorder.waitForFunction(() => getComputedStyle(document.querySelector('.recorderTargetNotice')).visibility === 'visible');
      assert.equal(await recorder.getByRole('alert').locator('.recorderNoticeText').textContent(), 'Could not switch the target language. Try again.');
      assert.equal(host.callsOf('set_settings', 'recorder').length, 0);

      // Five seconds later it goes, and the window with it.
      await recorder.clock.runFor(5_000);
      await notice.waitFor({ state: 'detached' });
      const calls = (await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder', count: 2 })).map((call) => call.args);
      assert.deepEqual(calls[1], { visible: false, transient: true, sessionId: trace });
      assert.deepEqual(await viewport(recorder), PLAIN);
      await dismiss(recorder, trace);
    });

    it('shows each mode\'s tip once: not again for dictate after a reload, once for translate, then never', async () => {
      recorder = await openRecorder();
      const first = await startDictation(recorder);
      await holdClock(recorder);
      await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder' });
      await recorder.locator('.recorderFinishTip').waitFor();
      await dismiss(recorder, first);

      // The page's memory goes with the reload; the stored mark does not.
      const readies = startUpReadies().length;
      await recorder.reload();
      await until(() => startUpReadies().length > readies, 'the reloaded recorder reports ready');
      const again = await startDictation(recorder);
      const before = tipCalls().length;
      // Quiet input for over two seconds brings the quiet hint, which a showing tip would hold
      // back: once the hint is up, the tip's 600 ms have long passed without a tip.
      await quiet(recorder, 12);
      await hintOf(recorder).waitFor();
      assert.equal(await recorder.locator('.recorderFinishTip').count(), 0);
      assert.equal(tipCalls().length, before);
      await dismiss(recorder, again);

      const translate = await startDictation(recorder, 'translate');
      await holdClock(recorder);
      const [shown] = (await host.waitForCall('set_recorder_shortcut_tip_visible', { label: 'recorder', count: before + 1 })).slice(before);
      assert.equal(shown.args.sessionId, translate);
      const translateTip = recorder.locator('.recorderFinishTip');
      await translateTip.waitFor();
      assert.deepEqual(await translateTip.locator('kbd').allTextContents(), ['Right Alt', 'Right Shift']);
      assert.match(await translateTip.textContent(), /^Press .* to finish translation$/);
      // Wider than the plain window's 265 px, it asks for a wider frame and gets it.
      const translateFrame = await expectedFrame(recorder, '.recorderFinishTip', 8);
      assert.ok(translateFrame.width > PLAIN.width, `the frame ${JSON.stringify(translateFrame)}`);
      assert.deepEqual(shown.args.frame, translateFrame);
      await recorder.waitForFunction(() => getComputedStyle(document.querySelector('.recorderFinishTip')).visibility === 'visible');
      assert.deepEqual(await viewport(recorder), { width: clamp(translateFrame.width, 334, 532), height: clamp(translateFrame.height, 212, 600) });
      await expectNoticeAtItsSize(recorder, '.recorderFinishTip');
      // Two keys stand apart, read as two.
      await expectLook(recorder, [NOTICE, PILL]);
      await dismiss(recorder, translate);
      assert.equal(await recorder.evaluate(() => localStorage.getItem('velmora.recording-finish-tip.v1.translate')), '1');

      const last = await startDictation(recorder, 'translate');
      await quiet(recorder, 12);
      await hintOf(recorder).waitFor();
      assert.equal(await recorder.locator('.recorderFinishTip').count(), 0);
      await dismiss(recorder, last);
      assert.deepEqual(tipCalls().filter((args) => args.visible).map((args) => args.sessionId), [first, translate]);
    });
  });

  describe('quiet-input hint', () => {
    it('shows after two seconds of quiet input and goes when speech comes', async () => {
      recorder = await openRecorder({ tipsSeen: ['dictate'] });
      const trace = await startDictation(recorder);
      const hint = hintOf(recorder);
      await quiet(recorder, 7);
      assert.equal(await hint.count(), 0, 'under two seconds of quiet input');
      await quiet(recorder, 5);
      await hint.waitFor();
      assert.equal(await hint.locator('.recorderCardBody').textContent(), 'Settings → General → Microphone test: record and play back.');
      assert.equal(await recorder.locator('.recorderPill').getAttribute('aria-label'), 'Waiting for speech');

      await sendAudio(8000, 250);
      await recorder.clock.runFor(250);
      await hint.waitFor({ state: 'detached' });
      assert.equal(await recorder.locator('.recorderPill').getAttribute('aria-label'), 'Voice detected');
      await dismiss(recorder, trace);
    });

    it('goes when the input stops and hints once per recording; its close button dismisses it', async () => {
      recorder = await openRecorder({ tipsSeen: ['dictate'] });
      const first = await startDictation(recorder);
      const hint = hintOf(recorder);
      await quiet(recorder, 12);
      await hint.waitFor();
      // No samples for over a second: the input went away, and so does the hint.
      await recorder.clock.runFor(1250);
      await hint.waitFor({ state: 'detached' });
      await quiet(recorder, 12);
      assert.equal(await hint.count(), 0, 'a second quiet spell of one recording');
      await dismiss(recorder, first);

      const second = await startDictation(recorder);
      await quiet(recorder, 12);
      await hint.waitFor();
      await recorder.getByRole('button', { name: 'Dismiss tip' }).click();
      await hint.waitFor({ state: 'detached' });
      await dismiss(recorder, second);
    });
  });

  describe('ten-minute limit', () => {
    it('counts down from 60 s at 540 s, grows the window for it, and at 600 s stops and completes the dictation', async () => {
      recorder = await openRecorder({ tipsSeen: ['dictate'] });
      const trace = await startDictation(recorder);
      await sendAudio(8000, 500);
      await sendAudio(8000, 500);
      // The jump below fires every timer due by then, the utterance's own waits included: its
      // 12 s wait for the service's "utterance.ready" would fail a dictation the service had not
      // yet answered (a loaded machine), so the jump waits until the service holds both frames,
      // which the page sends only once the utterance is ready.
      const speechState = async () => (await fetch(`${peer.base_url}/speech-control/state`)).json();
      await until(async () => Object.values((await speechState()).utterances).some((u) => u.samples >= 16_000), 'the service holds the second of audio');
      // The limit's timers start with the start event, whose page time the host was told.
      const start = host
        .callsOf('send_telemetry_event', 'recorder')
        .map((call) => call.args.event)
        .find((event) => event.name === 'voice_record_start' && event.params.result === 'requested' && event.params.trace_id === trace);
      // The clock jumps to half a second past 540 s into the recording (the timers were set a
      // moment after the event), as a machine that slept would: each timer due meanwhile fires
      // once. It holds there.
      await recorder.clock.pauseAt(start.params.occurred_at_ms + 540_500);
      held.add(recorder);
      const timer = recorder.getByRole('timer');
      await timer.waitFor();
      assert.equal(await timer.getAttribute('aria-label'), 'Recording ends automatically in 60 seconds');
      assert.match(await timer.textContent(), /^60sEnding soon10-minute recording limit$/);
      assert.deepEqual(await host.waitForCall('set_recorder_duration_warning_visible', { label: 'recorder' }).then((calls) => calls.map((call) => call.args)), [{ visible: true }]);
      assert.deepEqual(await viewport(recorder), COUNTDOWN);
      await expectLook(recorder, [DURATION_WARNING]);
      await recorder.clock.runFor(1000);
      await recorder.waitForFunction(() => document.querySelector('[role="timer"]')?.getAttribute('aria-label') === 'Recording ends automatically in 59 seconds');

      await recorder.clock.fastForward(59_000);
      await releaseClock(recorder);
      const [completed] = await host.waitForCall('complete_realtime_dictation', { label: 'recorder' });
      assert.equal(host.callsOf('notify_input_stopped', 'recorder').length, 1);
      const submit = host
        .callsOf('send_telemetry_event', 'recorder')
        .map((call) => call.args.event)
        .find((event) => event.name === 'voice_submit');
      assert.equal(submit.params.stop_reason, 'duration-limit');
      const { input } = completed.args;
      assert.deepEqual([input.mode, input.traceId, input.transcript, input.result, input.audioDurationMs], ['dictate', trace, 'hello velmora', 'Hello, Velmora.', 1000]);
      await recorder.locator('.recorderCardBody', { hasText: 'Hello, Velmora.' }).waitFor();
      assert.equal(await timer.count(), 0);
      assert.equal(host.callsOf('record_realtime_failure', 'recorder').length, 0);
    });
  });

  describe('shortcut field with the host\'s captures', () => {
    it('turns the host\'s capture on, refuses a conflicting, a reserved and an unsupported capture, saves a mouse binding and turns capture off', async () => {
      const settings = await host.open('index.html?settingsWindow=1&tab=shortcuts', { label: 'settings' });
      try {
        const field = settings.locator('.hotkeyControl').first();
        const feedback = field.locator('.hotkeyFeedback');
        await field.getByRole('button', { name: 'Add another' }).click();
        assert.deepEqual((await host.waitForCall('set_hotkey_capture_mode', { label: 'settings' })).map((call) => call.args), [{ active: true }]);
        await field.getByRole('button', { name: 'Record a new shortcut, press Escape to cancel' }).waitFor();
        assert.match(await field.locator('.hotkeyPrompt').textContent(), /^Press a shortcut, middle or side button$/);

        for (const [binding, message] of [
          ['RightAlt+RightShift', 'Already used by Translate. Choose another shortcut.'],
          ['rightalt', 'This shortcut has already been added.'],
          ['LeftAlt', 'This shortcut is reserved by the system. Choose another one.'],
          ['Fn+MouseX1', 'This shortcut is not supported. Choose another one.'],
        ]) {
          await host.emit('hotkeys:shortcut-captured', binding, 'settings');
          await settings.waitForFunction(([text]) => document.querySelector('.hotkeyControl .hotkeyFeedback')?.textContent === text, [message]);
          assert.equal(await feedback.getAttribute('class'), 'hotkeyFeedback error');
        }
        assert.equal(host.callsOf('set_settings', 'settings').length, 0);
        assert.equal(host.callsOf('set_hotkey_capture_mode', 'settings').length, 1, 'capture stays on while a capture is refused');

        await host.emit('hotkeys:shortcut-captured', 'LeftControl+MouseX1', 'settings');
        const [saved] = await host.waitForCall('set_settings', { label: 'settings' });
        assert.deepEqual([saved.args.settings.polishHotkeys, saved.args.settings.polishHotkey], [['RightAlt', 'LeftControl+MouseX1'], 'RightAlt']);
        assert.deepEqual((await host.waitForCall('set_hotkey_capture_mode', { label: 'settings', count: 2 })).map((call) => call.args), [{ active: true }, { active: false }]);
        const added = field.getByRole('button', { name: 'Re-record shortcut: LeftControl+MouseX1' });
        await added.waitFor();
        assert.deepEqual(await added.locator('kbd').allTextContents(), ['Left Ctrl', '鼠标侧键 1']);

        // Capture is off: a late capture from the host changes nothing.
        await host.emit('hotkeys:shortcut-captured', 'RightControl+MouseX2', 'settings');
        await settled(settings);
        assert.equal(host.callsOf('set_settings', 'settings').length, 1);

        // Re-recording the new entry, then Escape: capture on and off again, the list unchanged.
        await added.click();
        await host.waitForCall('set_hotkey_capture_mode', { label: 'settings', count: 3 });
        await field.getByRole('button', { name: 'Re-record shortcut, press Escape to cancel' }).press('Escape');
        assert.deepEqual((await host.waitForCall('set_hotkey_capture_mode', { label: 'settings', count: 4 })).at(-1).args, { active: false });
        await added.waitFor();
        assert.equal(host.callsOf('set_settings', 'settings').length, 1);
      } finally {
        await settings.close();
      }
    });
  });
});
