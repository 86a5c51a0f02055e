// The native capture through velmora: espeak-ng speaks a phrase, sox makes
// it 48 kHz stereo with a silent left channel, velmora's scripted microphone
// plays it, and the recorder page's frames (the pre-roll first) decode to
// exactly what the offline pipeline makes of the file.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { speakInto } from '../support/espeak.mjs';
import { startVelmora } from './lib/velmora.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const folder = mkdtempSync(join(tmpdir(), 'velmora-audio-'));
const spoken = join(folder, 'spoken.wav');
const stereo = join(folder, 'stereo48.wav');

function made() {
  const speak = speakInto(spoken, 'Seven quick voices write the morning letter.');
  if (speak.status !== 0) return 'espeak-ng is not installed';
  const convert = spawnSync('sox', [spoken, '-e', 'floating-point', '-b', '32', '-r', '48000', stereo, 'remix', '0', '1']);
  if (convert.status !== 0) return 'sox is not installed';
  return '';
}

const missing = made();
let app;

before(async () => {
  if (missing) return;
  process.env.VELMORA_AUDIO_SCRIPT_WAV = stereo;
  app = await startVelmora();
});

after(async () => {
  await app?.stop();
  rmSync(folder, { recursive: true, force: true });
});

test('a spoken phrase reaches the recorder page as the offline pipeline makes it', { skip: missing || false }, async () => {
  const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [stereo], { encoding: 'utf8' });
  assert.equal(offline.status, 0, offline.stderr);
  const expected = Buffer.from(offline.stdout.trim(), 'base64');

  const page = await app.page((url) => url.endsWith('index.html?overlay=1'));
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  const started = await page.evaluate(async () => {
    window.__frames = [];
    await window.__velmora.listen('native-audio:frame', (event) => window.__frames.push(event.payload));
    await window.__velmora.invoke('prepare_native_audio_capture', { traceId: 'e2e' });
    return window.__velmora.invoke('start_native_audio_capture', { traceId: 'e2e' });
  });
  assert.equal(started.prewarmed, true);
  assert.equal(started.backend, 'wasapi');
  // The phrase plays in real time, then the microphone goes quiet.
  const seconds = (expected.length / 2) / 16000;
  await sleep(seconds * 1000 + 1500);
  const stopped = await page.evaluate(
    (captureId) => window.__velmora.invoke('stop_native_audio_capture', { captureId }),
    started.captureId,
  );
  await page.waitForFunction((last) => window.__frames.length >= last, stopped.lastSequence, { polling: 100 });
  const frames = await page.evaluate(() => window.__frames);
  frames.forEach((frame, index) => {
    assert.equal(frame.captureId, started.captureId);
    assert.equal(frame.sequence, index + 1);
  });
  const captured = Buffer.concat([
    Buffer.from(started.preRollPcmBase64, 'base64'),
    ...frames.map((frame) => Buffer.from(frame.pcmBase64, 'base64')),
  ]);
  assert.equal(captured.length, expected.length);
  assert.ok(captured.equals(expected), 'the captured PCM differs from the offline pipeline');
});
