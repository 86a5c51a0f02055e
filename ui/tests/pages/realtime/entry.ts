// What the page tests load into a built page next to its own bundle: the realtime client, to
// drive it against the speech stand-in with the page's own bridge and Chromium's WebSocket.
import { createFacade } from '../../../src/facade/facade.ts';
import { browserEnv, type RealtimeEnv } from '../../../src/realtime/env.ts';
import { RealtimeConnectionManager } from '../../../src/realtime/manager.ts';
import { RealtimeUtteranceSession } from '../../../src/speech/session.ts';

import { bytesToBase64 } from '../../../src/realtime/audio.ts';

export { RealtimeConnectionManager, RealtimeUtteranceSession, browserEnv };
export { AudioRuntime } from '../../../src/realtime/capture.ts';

// The page's own bridge with a test signing key: the plain build carries no key.
export function testFacade() {
  const bridge = (window as unknown as { __velmora: Parameters<typeof createFacade>[0]['bridge'] }).__velmora;
  return createFacade({ bridge, label: 'recorder', signing: { keyId: 'page-test', secret: 'page-test-secret-0123456789abcdef' }, isWindows: () => true });
}

// A dictation on a manager of its own (or the one given), its audio from the shell's frames.
export function testSession(options: { env?: RealtimeEnv; manager?: RealtimeConnectionManager } = {}) {
  const facade = testFacade();
  const env = options.env ?? browserEnv;
  const manager = options.manager ?? new RealtimeConnectionManager({ env, persistStores: false });
  const session = new RealtimeUtteranceSession({
    manager,
    env,
    settings: { targetLanguage: 'en' },
    mode: 'dictate',
    ticketProvider: () => facade.getRealtimeTicket({ errorMode: 'local' }),
    traceId: 'page-test',
    nativeBridge: facade,
    localRecording: facade,
  });
  return { manager, session };
}

// One native capture frame, as the program sends it. A caller sending the same audio again and
// again passes its Base64 text, which the program (not the page) would have encoded.
export function emitNativeFrame(sequence: number, pcm: Uint8Array | string): void {
  const shell = (window as unknown as { __realtimeShell: { emit(event: string, payload: unknown): void } }).__realtimeShell;
  (window as unknown as { __lastFrameSequence: number }).__lastFrameSequence = sequence;
  const pcmBase64 = typeof pcm === 'string' ? pcm : bytesToBase64(pcm);
  shell.emit('native-audio:frame', { captureId: 'cap-1', sequence, pcmBase64 });
}

export { installHistoryRetryResponder, retryFailedHistory } from '../../../src/realtime/historyRetry.ts';

// The history retry's own waits (the 5 s resend, the 90 s and 110 s time-outs) a hundred times
// shorter; the handshake's and everything else's stay as they are.
export const quickHistoryEnv: RealtimeEnv = {
  ...browserEnv,
  setTimeout: (callback, ms) => browserEnv.setTimeout(callback, ms === 5_000 || ms >= 90_000 ? ms / 100 : ms),
};
