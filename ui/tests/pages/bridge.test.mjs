import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness } from './harness.mjs';

// Runs in the page before its scripts, standing in for what the shell injects: a label and a
// promise of a WebChannel-like object. It answers every command on a later task, as the real
// channel does, and for "stream" sends its channel messages out of order.
function installFakeShell() {
  const receivers = [];
  const sent = [];
  const push = (message) => {
    for (const receiver of receivers) receiver(JSON.stringify(message));
  };
  window.__fakeShell = { sent, push };
  window.__VELMORA_WINDOW_LABEL__ = 'settings';
  window.__VELMORA_BRIDGE__ = new Promise((resolve) =>
    setTimeout(() =>
      resolve({
        invoke(callId, command, value) {
          const args = JSON.parse(JSON.stringify(value));
          sent.push({ callId, command, args });
          setTimeout(() => {
            if (command === 'fail') {
              push({ kind: 'reply', id: callId, ok: false, error: { code: 'E_FAIL', message: 'refused' } });
              return;
            }
            if (command === 'stream') {
              const channel = args.onChunk.__velmoraChannel;
              for (const index of [2, 0, 1]) push({ kind: 'channel', channel, index, payload: `chunk ${index}` });
            }
            push({ kind: 'reply', id: callId, ok: true, value: { command, args } });
          }, 0);
        },
        message: {
          connect(callback) {
            receivers.push(callback);
          },
        },
      }),
    ),
  );
}

describe('the page inside a shell', () => {
  let harness;
  let page;
  before(async () => {
    harness = await startHarness();
    page = await harness.open('index.html?settingsWindow=1', { initScript: installFakeShell });
  });
  after(async () => {
    await page?.close();
    await harness?.close();
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });

  it('round-trips invoke through the injected bridge', async () => {
    const result = await page.evaluate(async () => {
      const api = window.__velmora;
      const ok = await api.invoke('plugin:app|name', { detail: [1, 'two'] });
      const failed = await api.invoke('fail').then(
        () => 'resolved',
        (error) => error,
      );
      return { ok, failed, label: api.windowLabel(), shell: api.isShellPresent() };
    });
    assert.deepEqual(result, {
      ok: { command: 'plugin:app|name', args: { detail: [1, 'two'] } },
      failed: { code: 'E_FAIL', message: 'refused' },
      label: 'settings',
      shell: true,
    });
  });

  it('delivers shell events to listeners and channel messages in order', async () => {
    const result = await page.evaluate(async () => {
      const api = window.__velmora;
      const events = [];
      const unlisten = await api.listen('settings:changed', (event) => events.push(event.payload));
      window.__fakeShell.push({ kind: 'event', event: 'settings:changed', payload: { uiLanguage: 'en' } });
      unlisten();
      window.__fakeShell.push({ kind: 'event', event: 'settings:changed', payload: 'after unlisten' });

      const chunks = [];
      const reply = await api.invoke('stream', { onChunk: new api.Channel((chunk) => chunks.push(chunk)) });
      await api.emitTo('main', 'hello', { from: 'settings' });
      return { events, chunks, streamArgs: reply.args, last: window.__fakeShell.sent.at(-1) };
    });
    assert.deepEqual(result.events, [{ uiLanguage: 'en' }]);
    assert.deepEqual(result.chunks, ['chunk 0', 'chunk 1', 'chunk 2']);
    assert.equal(typeof result.streamArgs.onChunk.__velmoraChannel, 'number');
    assert.equal(result.last.command, 'plugin:event|emit_to');
    assert.deepEqual(result.last.args, { target: 'main', event: 'hello', payload: { from: 'settings' } });
  });
});
