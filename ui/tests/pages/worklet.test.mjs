// The in-page capture of browser preview: Chromium's fake microphone plays a spoken phrase,
// the audio worklet hands 512-sample batches over, and the converted PCM16 reaches the
// speech stand-in in order.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { realtimeHarness, spokenPcm } from './realtime/support.mjs';

describe('the in-page microphone capture', () => {
  let setup;
  let folder;
  before(async () => {
    const spoken = await spokenPcm();
    folder = await mkdtemp(path.join(tmpdir(), 'velmora-fake-mic-'));
    const wav = path.join(folder, 'phrase48.wav');
    await writeFile(wav, spoken.wav48);
    setup = await realtimeHarness({
      chromiumArgs: [
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        `--use-file-for-fake-audio-capture=${wav}`,
        '--autoplay-policy=no-user-gesture-required',
      ],
    });
  });
  after(async () => {
    await setup?.close();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  it('streams the worklet capture, converted to 16 kHz PCM16', async () => {
    const page = await setup.open({ withShell: false });
    const ticket = await (await fetch(`${setup.peer.base_url}/v1/realtime/ticket`, { method: 'POST' })).json();
    const outcome = await page.evaluate(
      async ({ moduleUrl, grant }) => {
        const { RealtimeConnectionManager, RealtimeUtteranceSession, AudioRuntime, browserEnv } = await import(moduleUrl);
        const manager = new RealtimeConnectionManager({ env: browserEnv, persistStores: false });
        const runtime = new AudioRuntime(browserEnv);
        const session = new RealtimeUtteranceSession({
          manager,
          audioRuntime: runtime,
          settings: {},
          mode: 'dictate',
          ticketProvider: () => Promise.resolve(grant),
          nativeBridge: null,
          localRecording: null,
        });
        await session.start();
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const result = await session.stop();
        return { result: result.result, captured: session.capturedBytes, sent: session.sentBytes, peak: session.maxAudioPeak };
      },
      { moduleUrl: setup.moduleUrl, grant: ticket },
    );
    assert.equal(outcome.result, 'Hello, Velmora.');
    assert.ok(outcome.captured >= 32_000, `captured ${outcome.captured} bytes in 1.5 s`);
    assert.equal(outcome.sent, outcome.captured);
    assert.ok(outcome.peak > 0.01, `the phrase is audible (peak ${outcome.peak})`);
    const state = await setup.speech.state();
    const [utterance] = Object.values(state.utterances);
    assert.equal(Buffer.from(utterance.pcmBase64, 'base64').length, outcome.sent);
    await page.close();
  });
});
