import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { useTestRoot } from '../../testing/render.tsx';
import { PERIODIC_MS, STARTUP_DELAY_MS, useUpdateFlow, type Eligibility } from './useUpdateFlow.ts';

const view = useTestRoot();
const HOUR = 3_600_000;

function Flow({ api, eligibility }: { api: VelmoraFacade; eligibility: Eligibility }) {
  useUpdateFlow(api, eligibility, 'zh');
  return null;
}

function fakeApi() {
  const entries: string[] = [];
  const api = {
    checkForUpdate: vi.fn(async (entry: string) => {
      entries.push(entry);
      return { configured: true, available: false, currentVersion: '1.1.0' };
    }),
    getLoginState: vi.fn(async () => ({ loggedIn: true })),
    presentUpdateNotice: vi.fn(async () => false),
    onAppUpdateOpen: vi.fn(() => () => undefined),
  };
  return { api: api as unknown as VelmoraFacade, entries };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the periodic update check', () => {
  // The main window's page leaves home and comes back; the four-hour count goes on from the
  // page's start, and a check that falls due away from home is skipped, not put off.
  it.each<[string, Array<[number, Eligibility]>, number[]]>([
    ['a visit to another page between two checks', [[1 * HOUR, 'pending'], [3 * HOUR, 'scheduled']], [4, 8]],
    ['away from home when a check falls due', [[1 * HOUR, 'pending'], [5 * HOUR, 'scheduled']], [8]],
    ['a visit to another page every four hours', [[3 * HOUR, 'pending'], [3.5 * HOUR, 'scheduled'], [7 * HOUR, 'pending'], [7.5 * HOUR, 'scheduled']], [4, 8]],
  ])('runs every four hours of the page across %s', async (_, changes, periodicHours) => {
    const { api, entries } = fakeApi();
    await view.render(<Flow api={api} eligibility="scheduled" />);
    await act(async () => vi.advanceTimersByTimeAsync(STARTUP_DELAY_MS));
    expect(entries).toEqual(['startup']);
    let at = STARTUP_DELAY_MS;
    const periodicAt: number[] = [];
    const steps = [...changes, [2 * PERIODIC_MS + HOUR / 2, null] as const];
    for (const [time, eligibility] of steps) {
      // Hour by hour, noting when each periodic check went out.
      while (at < time) {
        const next = Math.min(time, at + HOUR / 4);
        await act(async () => vi.advanceTimersByTimeAsync(next - at));
        at = next;
        while (periodicAt.length < entries.filter((entry) => entry === 'periodic').length) periodicAt.push(at / HOUR);
      }
      if (eligibility !== null) await view.render(<Flow api={api} eligibility={eligibility} />);
    }
    expect(periodicAt).toEqual(periodicHours);
    expect(entries.filter((entry) => entry !== 'periodic')).toEqual(['startup']);
  });
});
