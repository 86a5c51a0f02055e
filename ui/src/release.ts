// Runs first: the release the error reports name, and this bundle's debug id, recorded on the
// global object where the error-reporting client looks for them.

declare const __VELMORA_DEBUG_ID__: string;

interface ReleaseGlobals {
  SENTRY_RELEASE?: { id: string };
  _sentryDebugIds?: Record<string, string>;
}

const scope = globalThis as typeof globalThis & ReleaseGlobals;
scope.SENTRY_RELEASE = { id: 'velmora@1.1.0' };
const stack = new Error().stack;
if (stack && typeof __VELMORA_DEBUG_ID__ === 'string') {
  scope._sentryDebugIds = { ...scope._sentryDebugIds, [stack]: __VELMORA_DEBUG_ID__ };
}

export {};
