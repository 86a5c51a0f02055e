import { describe, expect, it, vi } from 'vitest';
import { installBridge } from '../bridge.ts';
import * as trace from '../diagnostics/trace.ts';
import { AccountPolishInstance } from './accountPolish.ts';
import { drain, refusingBridge } from '../hotwords/testkit.ts';
import { pageWindowEvents, type WindowEvents } from '../hotwords/windowEvents.ts';

const ALICE = { loggedIn: true, userId: 'alice', loggedInAt: 't1' };
const SERVICE = { testModeEnabled: false, realtimeServerBaseUrl: '', realtimeWebsocketUrl: '' };

// Windows by label on one bus: a send reaches the listeners of the window it names.
function bus() {
  const listeners: Array<{ label: string; event: string; handler: (payload: unknown) => void }> = [];
  const sent: Array<{ label: string; event: string; payload: unknown }> = [];
  const windowEvents = (label: string): WindowEvents => ({
    listen: (event, handler) => {
      const entry = { label, event, handler: handler as (payload: unknown) => void };
      listeners.push(entry);
      return () => listeners.splice(listeners.indexOf(entry), 1);
    },
    emitTo: async (target, event, payload) => {
      sent.push({ label: target, event, payload });
      for (const entry of listeners.filter((l) => l.label === target && l.event === event)) entry.handler(payload);
    },
  });
  return { windowEvents, sent };
}

function service() {
  const polish = { smartPolishEnabled: true, removeTrailingPeriod: false };
  let reads = 0;
  return {
    reads: () => reads,
    api: {
      getAccountPolishConfig: async () => {
        reads += 1;
        return { polish: { ...polish } };
      },
      updateAccountPolishConfig: async (_login: unknown, patch: unknown) => {
        Object.assign(polish, patch);
        return { polish: { ...polish } };
      },
    },
  };
}

describe('polish settings across windows', () => {
  it('a change written in settings makes the active main instance read again, and neither reacts to itself', async () => {
    const { windowEvents, sent } = bus();
    const backend = service();
    const make = (label: string, login: unknown = ALICE) =>
      new AccountPolishInstance({ api: backend.api as never, events: windowEvents(label), login, settings: SERVICE, onState: () => undefined });
    const settings = make('settings');
    const main = make('main');
    const other = make('main', { ...ALICE, userId: 'bob' });
    settings.setActive(true);
    main.setActive(true);
    other.setActive(true);
    await drain();
    expect(backend.reads()).toBe(3);

    await settings.update({ smartPolishEnabled: false });
    await drain();
    const invalidations = sent.filter((entry) => entry.event === 'account-polish:invalidated');
    expect(invalidations.map((entry) => entry.label)).toEqual(['main', 'settings']);
    expect(invalidations[0]?.payload).toEqual({ scope: settings.scope, source: settings.sourceId });
    // Only main read again: settings ignored its own source, the other account its scope.
    expect(backend.reads()).toBe(4);
    expect(main.state.config).toEqual({ smartPolishEnabled: false, removeTrailingPeriod: false });

    main.setActive(false);
    await settings.update({ removeTrailingPeriod: true });
    await drain();
    expect(backend.reads()).toBe(4);
    for (const instance of [settings, main, other]) instance.dispose();
  });

  it('logs an invalidation it could not listen for, through the page\'s own window events', async () => {
    installBridge(refusingBridge());
    const warned = vi.spyOn(trace, 'traceWarn').mockImplementation(() => undefined);
    const instance = new AccountPolishInstance({ api: service().api as never, events: pageWindowEvents, login: ALICE, settings: SERVICE, onState: () => undefined });
    await drain();
    expect(warned.mock.calls.filter(([, phase]) => phase === 'account-polish-listen-failed').map(([scope]) => scope)).toEqual(['personalization']);
    instance.dispose();
    warned.mockRestore();
    installBridge(null);
  });
});
