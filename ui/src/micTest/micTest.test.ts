import { describe, expect, it } from 'vitest';
import { buildWav, chunkLevels, classifyStartFailure, MAX_BYTES } from './audio.ts';
import { MicTest, type CaptureSession, type MicTestPorts } from './micTest.ts';

const pcm = (...samples: number[]) => {
  const out = new Uint8Array(samples.length * 2);
  const view = new DataView(out.buffer);
  samples.forEach((value, i) => view.setInt16(i * 2, value, true));
  return out;
};

describe('the recorded file', () => {
  it('writes the 44-byte RIFF header of 16-bit mono PCM at the session rate', () => {
    const wav = buildWav([pcm(1, 2), pcm(3)], 16_000);
    const view = new DataView(wav.buffer);
    const ascii = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(view.getUint32(4, true)).toBe(36 + 6);
    expect(view.getUint32(16, true)).toBe(16);
    expect([view.getUint16(20, true), view.getUint16(22, true)]).toEqual([1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true)]).toEqual([16_000, 32_000]);
    expect([view.getUint16(32, true), view.getUint16(34, true)]).toEqual([2, 16]);
    expect(view.getUint32(40, true)).toBe(6);
    expect([...wav.subarray(44)]).toEqual([...pcm(1, 2, 3)]);
  });

  it.each([
    ['an odd byte count is cut to whole samples', [new Uint8Array(7)], 16_000, 6],
    ['more than ten seconds is cut to ten at the rate', [new Uint8Array(48_000 * 2 * 10 + 10)], 48_000, 960_000],
    ['nothing collected', [], 16_000, 0],
  ])('%s', (_, chunks, rate, dataLength) => {
    const wav = buildWav(chunks, rate);
    expect(wav.byteLength).toBe(44 + dataLength);
    expect(new DataView(wav.buffer).getUint32(40, true)).toBe(dataLength);
  });
});

describe('chunk levels', () => {
  it.each([
    ['silence', pcm(0, 0, 0, 0), 0, 0],
    ['full scale negative', pcm(-32768, -32768), 1, 1],
    ['a square wave at half scale', pcm(16384, -16384), 0.5, 0.5],
    ['one loud sample among quiet ones', pcm(0, 0, 0, 32767 / 2 | 0), Math.sqrt(((16383 / 32768) ** 2) / 4), 16383 / 32768],
    ['a trailing odd byte is ignored', new Uint8Array([0, 64, 9]), 0.5, 0.5],
  ])('%s', (_, chunk, rms, peak) => {
    const levels = chunkLevels(chunk);
    expect(levels.rms).toBeCloseTo(rms, 6);
    expect(levels.peak).toBeCloseTo(peak, 6);
  });
});

describe('start failure classes', () => {
  it.each([
    ['已有原生录音正在进行。', 'busy'],
    ['NotAllowedError: blocked', 'denied'],
    ['Permission denied by system', 'denied'],
    ['E_ACCESSDENIED', 'denied'],
    ['Access-Denied', 'denied'],
    ['HRESULT 0x80070005', 'denied'],
    ['拒绝访问。', 'denied'],
    ['应用未获得麦克风授权', 'denied'],
    ['没有可用的麦克风', 'no-device'],
    ['未找到系统默认麦克风', 'no-device'],
    ['No audio input device present', 'no-device'],
    ['NotFoundError', 'no-device'],
    ['access to the device was long denied', 'unavailable'],
    ['device busy', 'unavailable'],
  ])('%j is %s', (message, kind) => expect(classifyStartFailure(message)).toBe(kind));
});

// A fake capture session and clock: the test sends chunks and decides when start and stop answer.
function harness(options: { permission?: string; devices?: unknown[]; startError?: string; sampleRate?: number } = {}) {
  let now = 0;
  let timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 1;
  const sessions: Array<{ onPcm: (pcm: Uint8Array) => void; aborted: boolean; stopped: boolean; traceId: string }> = [];
  const released: string[] = [];
  let starts: Array<() => void> = [];
  const ports: MicTestPorts = {
    inShell: () => true,
    readPermission: async () => ({ microphone: { status: options.permission ?? 'granted' } }),
    listDevices: async () => options.devices ?? [{ id: 'a' }],
    createSession(traceId, onPcm) {
      const record = { onPcm, aborted: false, stopped: false, traceId };
      sessions.push(record);
      const session: CaptureSession = {
        sampleRate: options.sampleRate ?? 16_000,
        start: () =>
          options.startError !== undefined
            ? Promise.reject(new Error(options.startError))
            : new Promise<void>((resolve) => starts.push(resolve)),
        stop: async () => {
          record.stopped = true;
        },
        abort: () => {
          record.aborted = true;
        },
      };
      return session;
    },
    openSettings: async () => undefined,
    createPlayback: (wav) => `blob:${wav.byteLength}`,
    releasePlayback: (url) => released.push(url),
    now: () => now,
    setTimeout(run, ms) {
      const id = nextId++;
      timers.push({ at: now + ms, run, id });
      return id;
    },
    clearTimeout(id) {
      timers = timers.filter((timer) => timer.id !== id);
    },
  };
  const test = new MicTest(ports, (zh) => zh);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    test,
    sessions,
    released,
    settle,
    // Lets the pending start answer.
    async started() {
      await settle();
      for (const resolve of starts) resolve();
      starts = [];
      await settle();
    },
    async advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at)[0];
        if (due === undefined) break;
        timers = timers.filter((timer) => timer !== due);
        now = due.at;
        due.run();
        await settle();
      }
      now = end;
    },
    send(bytes: Uint8Array) {
      sessions.at(-1)!.onPcm(bytes);
    },
  };
}

describe('a microphone test run', () => {
  it('records, stops by itself at ten seconds and offers a ten-second take', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.started();
    await recording;
    expect(h.sessions[0]!.traceId).toMatch(/^mic-test-\d+$/);
    expect(h.test.state.phase).toBe('starting');
    h.send(pcm(...new Array(16_000).fill(8_000)));
    expect(h.test.state.phase).toBe('recording');
    expect(h.test.state.heard).toBe(true);
    expect(h.test.state.level).toBeCloseTo(Math.min(1, (8_000 / 32768) * 4.5), 6);
    // Twelve seconds of sound: only 320,000 bytes are kept.
    for (let second = 1; second < 12; second += 1) h.send(new Uint8Array(32_000));
    await h.advance(10_000);
    expect(h.sessions[0]!.stopped).toBe(true);
    expect(h.test.state.phase).toBe('ready');
    expect(h.test.state.playback).toEqual({ url: `blob:${44 + MAX_BYTES}`, duration: 10 });
    expect(h.test.state.level).toBe(0);
  });

  it('a first chunk before the start answered enters recording once the start answers', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.settle();
    await h.settle();
    h.send(pcm(1, 2));
    expect(h.test.state.phase).toBe('starting');
    await h.started();
    await recording;
    expect(h.test.state.phase).toBe('recording');
    // The no-audio timer was never left armed.
    await h.advance(6_000);
    expect(h.test.state.error).toBe('');
  });

  it('with no chunk in five seconds the run resets with its text', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.started();
    await recording;
    await h.advance(4_999);
    expect(h.test.state.phase).toBe('starting');
    await h.advance(1);
    expect(h.test.state).toMatchObject({ phase: 'idle', error: '没有收到麦克风声音，请检查或切换麦克风。' });
    expect(h.sessions[0]!.aborted).toBe(true);
  });

  it('a silent take still becomes ready, without voice heard', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.started();
    await recording;
    h.send(pcm(100, -100, 50));
    await h.test.stop();
    expect(h.test.state).toMatchObject({ phase: 'ready', heard: false });
  });

  it.each([
    ['a dictation records', '已有原生录音正在进行。', { refused: true, recovery: null, error: '请先结束口述，再回来试音。' }],
    ['access is denied', 'Permission denied', { refused: false, recovery: 'denied', error: 'Permission denied' }],
    ['no device', 'NotFoundError', { refused: false, recovery: 'no-device' }],
    ['anything else', 'driver crashed', { refused: false, recovery: 'unavailable' }],
  ])('a start refused because %s', async (_, startError, expected) => {
    const h = harness({ startError });
    await h.test.record();
    expect(h.test.state).toMatchObject({ phase: 'idle', ...expected });
  });

  it.each([
    ['denied', { permission: 'denied' }, 'denied'],
    ['restricted', { permission: 'restricted' }, 'denied'],
    ['no device listed', { devices: [] }, 'no-device'],
  ])('the availability check finds %s and nothing is captured', async (_, options, recovery) => {
    const h = harness(options);
    await h.test.record();
    expect(h.test.state).toMatchObject({ phase: 'idle', recovery });
    expect(h.sessions).toHaveLength(0);
  });

  it('leaving the window discards a run in progress but keeps a take', async () => {
    const h = harness();
    let recording = h.test.record();
    await h.started();
    await recording;
    h.send(pcm(1000));
    h.test.left();
    expect(h.test.state.phase).toBe('idle');
    expect(h.sessions[0]!.aborted).toBe(true);
    // A late chunk of the abandoned run changes nothing.
    h.sessions[0]!.onPcm(pcm(30_000));
    expect(h.test.state.level).toBe(0);

    recording = h.test.record();
    await h.started();
    await recording;
    h.send(pcm(1000));
    await h.test.stop();
    h.test.left();
    expect(h.test.state.phase).toBe('ready');
  });

  it('a new take releases the one before', async () => {
    const h = harness();
    for (let take = 0; take < 2; take += 1) {
      const recording = h.test.record();
      await h.started();
      await recording;
      h.send(pcm(1, 2, 3 + take));
      await h.test.stop();
    }
    expect(h.released).toEqual(['blob:50']);
  });

  it('a stop without a single byte is a failure', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.started();
    await recording;
    h.send(new Uint8Array(0));
    await h.test.stop();
    expect(h.test.state).toMatchObject({ phase: 'idle', error: '没有录到声音，请检查麦克风连接和权限后重试。', playback: null });
  });

  it('disposing while the start is pending aborts the late session', async () => {
    const h = harness();
    const recording = h.test.record();
    await h.settle();
    await h.settle();
    h.test.dispose();
    await h.started();
    await recording;
    expect(h.sessions[0]!.aborted).toBe(true);
  });
});
