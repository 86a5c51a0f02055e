import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { useTestRoot } from '../../testing/render.tsx';
import { useServiceFigures } from './useServiceFigures.ts';

const view = useTestRoot();
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the weekly local count of the main window', () => {
  it('asks for the new week once a refresh finds Monday has begun, and not before', async () => {
    // A Sunday evening, 20 s before the week turns.
    vi.setSystemTime(new Date(2026, 11, 27, 23, 59, 40));
    const asked: Array<[string, string]> = [];
    const day = (ms: number) => new Date(ms).toDateString();
    const api = {
      getWeeklyUsage: async () => null,
      getSpeechStatistics: async () => null,
      onDictationCompleted: () => () => undefined,
      getLocalHistoryCharacters: async (startMs: number, endMs: number) => {
        asked.push([day(startMs), day(endMs)]);
        return 7;
      },
    } as unknown as VelmoraFacade;
    const counts: number[] = [];
    function Frame() {
      const { weekCount } = useServiceFigures({
        api,
        signedIn: true,
        sessionVerified: true,
        scopeKey: 'signed-in:account:u1',
        scopeRef: { current: 'signed-in:account:u1' },
        loginRef: { current: null },
        revision: 0,
        page: 'home',
      });
      counts.push(weekCount);
      return null;
    }
    await view.render(<Frame />);
    await advance(0);
    expect(asked).toEqual([['Mon Dec 21 2026', 'Mon Dec 28 2026']]);
    expect(counts.at(-1)).toBe(7);

    // The 15 s refresh within the same week asks nothing more.
    await advance(15_000);
    expect(asked).toHaveLength(1);
    await advance(15_000);
    expect(asked).toEqual([
      ['Mon Dec 21 2026', 'Mon Dec 28 2026'],
      ['Mon Dec 28 2026', 'Mon Jan 04 2027'],
    ]);
  });
});
