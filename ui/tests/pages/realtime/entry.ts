// What the page tests load into a built page next to its own bundle: the realtime client, to
// drive it against the speech stand-in with the page's real facade and Chromium's WebSocket.
export { RealtimeConnectionManager } from '../../../src/realtime/manager.ts';
export { RealtimeUtteranceSession } from '../../../src/realtime/session.ts';
export { AudioRuntime } from '../../../src/realtime/capture.ts';
export { browserEnv } from '../../../src/realtime/env.ts';
export { createFacade } from '../../../src/facade/facade.ts';

// The page's own bridge with a test signing key: the plain build carries no key.
import { createFacade as makeFacade } from '../../../src/facade/facade.ts';
export function testFacade() {
  const bridge = (window as unknown as { __velmora: Parameters<typeof makeFacade>[0]['bridge'] }).__velmora;
  return makeFacade({ bridge, label: 'recorder', signing: { keyId: 'page-test', secret: 'page-test-secret-0123456789abcdef' }, isWindows: () => true });
}
