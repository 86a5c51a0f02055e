// Shared set-up of the realtime page tests: the built page plus a bundle of the realtime
// client in one served folder, the speech stand-in, a shell stand-in whose local recordings
// live in the page, and a spoken test phrase as 16 kHz mono PCM.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cp, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach } from 'node:test';
import { build } from 'vite';
import { start_peer } from '../../../../tests/peers/lib/harness.mjs';
import { speakInto } from '../../../../tests/support/espeak.mjs';
import { distDir, startHarness } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The built page with the realtime client beside it as /realtime-test.js.
export async function servedFolder() {
  const folder = await mkdtemp(path.join(tmpdir(), 'velmora-realtime-pages-'));
  await cp(distDir, folder, { recursive: true });
  await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      outDir: path.join(folder, 'realtime-lib'),
      emptyOutDir: true,
      minify: false,
      target: 'chrome102',
      lib: { entry: path.join(here, 'entry.ts'), formats: ['es'], fileName: () => 'realtime-test.js' },
    },
  });
  await cp(path.join(folder, 'realtime-lib', 'realtime-test.js'), path.join(folder, 'realtime-test.js'));
  return { folder, remove: () => rm(folder, { recursive: true, force: true }) };
}

// "hello velmora" spoken by espeak-ng, as raw 16-bit little-endian PCM at 16 kHz mono.
export async function spokenPcm() {
  const folder = await mkdtemp(path.join(tmpdir(), 'velmora-speech-'));
  try {
    const wav = path.join(folder, 'phrase.wav');
    const wav48 = path.join(folder, 'phrase48.wav');
    const raw = path.join(folder, 'phrase.raw');
    const spoken = speakInto(wav, 'hello velmora, this is a test');
    assert.equal(spoken.status, 0, `espeak-ng: ${spoken.error ?? spoken.stderr}`);
    execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-L', raw]);
    execFileSync('sox', [wav, '-r', '48000', '-c', '1', '-b', '16', wav48]);
    return { pcm: await readFile(raw), wav48: await readFile(wav48) };
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

// Runs in the page before its scripts: a recorder window inside a shell whose commands are
// answered here. Local recordings keep their PCM in the page; tickets and recovery uploads go
// to the speech stand-in through functions the test exposes.
export function realtimeShell() {
  const receivers = [];
  const recordings = new Map();
  const calls = [];
  const push = (message) => {
    for (const receiver of receivers) receiver(JSON.stringify(message));
  };
  // The program decodes appended audio on its own thread; here it is the page's, so keep it cheap.
  const toBytes = (text) => {
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out;
  };
  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(text);
  };
  const pcmOf = (id) => {
    const parts = recordings.get(id)?.pcm ?? [];
    const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    let offset = 0;
    for (const part of parts) {
      out.set(part, offset);
      offset += part.length;
    }
    return out;
  };
  const handlers = {
    get_realtime_ticket_signing_context: () => ({ product: 'velmora' }),
    get_realtime_ticket: () => window.__speechTicket(),
    begin_local_recording: ({ input }) => {
      recordings.set(input.utteranceId, { pcm: [], bytes: 0, updates: [] });
      return { utteranceId: input.utteranceId, capturedPcmBytes: 0, state: 'RECORDING' };
    },
    append_local_recording: ({ utteranceId, pcmBase64 }) => {
      const recording = recordings.get(utteranceId);
      if (window.__dropAppends) {
        // Dropped audio is only counted: its length follows from the text's.
        const padding = pcmBase64.endsWith('==') ? 2 : pcmBase64.endsWith('=') ? 1 : 0;
        recording.bytes += (pcmBase64.length / 4) * 3 - padding;
      } else {
        const bytes = toBytes(pcmBase64);
        recording.bytes += bytes.length;
        recording.pcm.push(bytes);
      }
      return { utteranceId, capturedPcmBytes: recording.bytes };
    },
    update_local_recording: ({ input }) => {
      recordings.get(input.utteranceId)?.updates.push(input);
      return { utteranceId: input.utteranceId };
    },
    recover_local_recording: ({ utteranceId }) => window.__speechRecover(utteranceId, toBase64(pcmOf(utteranceId))),
    prepare_native_audio_capture: () => ({ supported: true, backend: 'test' }),
    start_native_audio_capture: () => ({ captureId: 'cap-1', backend: 'test-native', outputSampleRateHz: 16000, inputSampleRateHz: 16000, channels: 1 }),
    stop_native_audio_capture: () => ({ lastSequence: window.__lastFrameSequence ?? 0 }),
    cancel_native_audio_capture: () => null,
    write_diagnostic_log: () => null,
    send_telemetry_event: () => null,
  };
  window.__realtimeShell = {
    calls,
    recordings,
    localPcm: (id) => toBase64(pcmOf(id)),
    emit: (event, payload) => push({ kind: 'event', event, payload }),
  };
  window.__VELMORA_WINDOW_LABEL__ = 'recorder';
  window.__VELMORA_BRIDGE__ = Promise.resolve({
    invoke(callId, command, value) {
      const args = JSON.parse(JSON.stringify(value));
      calls.push(command);
      Promise.resolve()
        .then(() => {
          const handler = handlers[command];
          return handler ? handler(args) : null;
        })
        .then(
          (value) => push({ kind: 'reply', id: callId, ok: true, value: value ?? null }),
          (error) => push({ kind: 'reply', id: callId, ok: false, error }),
        );
    },
    message: { connect: (callback) => receivers.push(callback) },
  });
}

// In the page: one utterance over the page's facade, fed with native frames of 20 ms at real
// pace, stopped after the last one. Resolves with the outcome and the local recording's PCM.
export async function speakInPage({ pcmBase64, moduleUrl, frameMs = 10 }) {
  const { testSession, emitNativeFrame } = await import(moduleUrl);
  const { session } = testSession();
  await session.start();
  const bytes = Uint8Array.from(atob(pcmBase64), (c) => c.charCodeAt(0));
  let sequence = 0;
  for (let offset = 0; offset < bytes.length; offset += 640) {
    sequence += 1;
    emitNativeFrame(sequence, bytes.subarray(offset, Math.min(bytes.length, offset + 640) & ~1));
    await new Promise((resolve) => setTimeout(resolve, frameMs));
  }
  let outcome;
  try {
    outcome = { result: await session.stop() };
  } catch (error) {
    outcome = { error: { code: error.code, message: error.message } };
  }
  // The metadata writes that follow a result are not awaited by it.
  await new Promise((resolve) => setTimeout(resolve, 100));
  return {
    ...outcome,
    utteranceId: session.utteranceId,
    localPcm: window.__realtimeShell.localPcm(session.utteranceId),
    updates: window.__realtimeShell.recordings.get(session.utteranceId)?.updates.map((u) => u.state ?? 'ack'),
  };
}

// In the page: `count` frames of 20 ms of a constant sample at real pace, then the stop.
export async function speakConstant({ moduleUrl, count, value }) {
  const { testSession, emitNativeFrame } = await import(moduleUrl);
  const { session } = testSession();
  await session.start();
  for (let sequence = 1; sequence <= count; sequence += 1) {
    emitNativeFrame(sequence, new Uint8Array(640).fill(value));
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const stoppedAt = Date.now();
  await session.stop();
  return stoppedAt;
}

// chromiumArgs: further switches, such as Chromium's fake microphone playing a file.
export async function realtimeHarness({ chromiumArgs = [] } = {}) {
  const served = await servedFolder();
  // A loaded machine can take a while to start Node.
  const peer = await start_peer({ routes: ['speech'], timeout_ms: 60_000 });
  let harness;
  try {
    harness = await startHarness(served.folder, chromiumArgs);
  } catch (error) {
    await peer.stop();
    await served.remove();
    throw error;
  }
  const speech = {
    script: (value) => fetch(`${peer.base_url}/speech-control/script`, { method: 'POST', body: JSON.stringify({ script: value }) }),
    state: async () => (await fetch(`${peer.base_url}/speech-control/state`)).json(),
  };
  // withShell false: a plain browser page (preview), where the page captures the microphone.
  const open = async ({ withShell = true } = {}) => {
    const page = await harness.context.newPage();
    page.on('pageerror', (error) => harness.pageErrors.push(error.message));
    await page.exposeFunction('__speechTicket', async () => (await fetch(`${peer.base_url}/v1/realtime/ticket`, { method: 'POST' })).json());
    await page.exposeFunction('__speechRecover', async (utteranceId, pcmBase64) => {
      const response = await fetch(`${peer.base_url}/v1/realtime/recover/${encodeURIComponent(utteranceId)}`, {
        method: 'POST',
        body: Buffer.from(pcmBase64, 'base64'),
      });
      const body = await response.json();
      if (!response.ok) throw { status: response.status, ...body };
      return body;
    });
    if (!withShell) {
      await page.goto(`${harness.origin}/index.html?overlay=1`);
      return page;
    }
    await page.addInitScript(realtimeShell);
    await page.goto(`${harness.origin}/index.html?overlay=1`);
    await page.waitForFunction(() => window.velmora !== undefined);
    return page;
  };
  return {
    peer,
    speech,
    open,
    moduleUrl: `${harness.origin}/realtime-test.js`,
    pageErrors: harness.pageErrors,
    async close() {
      await harness.close();
      await peer.stop();
      await served.remove();
    },
  };
}

// The hooks of a suite of realtime page tests: one harness for the suite (no page errors by its
// end) and a fresh page over a reset stand-in for each test. The hooks fill the fields returned.
export function realtimePageSuite() {
  const suite = { setup: null, page: null };
  before(async () => {
    suite.setup = await realtimeHarness();
  });
  after(async () => {
    await suite.setup?.close();
    assert.deepEqual(suite.setup?.pageErrors ?? [], []);
  });
  beforeEach(async () => {
    // The last page goes first, so none of its sockets reaches the reset stand-in.
    await suite.page?.close();
    await suite.setup.peer.reset();
    suite.page = await suite.setup.open();
  });
  return suite;
}
