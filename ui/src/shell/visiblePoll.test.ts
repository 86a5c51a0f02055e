import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pollWhileVisible, type VisibilitySource } from './visiblePoll.ts';

// A document whose visibility the test sets, telling its listeners as a browser does.
function fakeDocument(initial: DocumentVisibilityState) {
  const listeners = new Set<() => void>();
  const source: VisibilitySource & { set(next: DocumentVisibilityState): void; listeners: Set<() => void> } = {
    visibilityState: initial,
    addEventListener: (_type, listener) => listeners.add(listener),
    removeEventListener: (_type, listener) => listeners.delete(listener),
    set(next) {
      (this as { visibilityState: DocumentVisibilityState }).visibilityState = next;
      for (const listener of [...listeners]) listener();
    },
    listeners,
  };
  return source;
}

describe('a poll that runs only while the page is shown', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls while visible, is silent while hidden, and runs at once when the page shows again', () => {
    const page = fakeDocument('visible');
    const run = vi.fn();
    const stop = pollWhileVisible(page, run, 15_000);
    vi.advanceTimersByTime(45_000);
    expect(run).toHaveBeenCalledTimes(3);

    page.set('hidden');
    vi.advanceTimersByTime(120_000);
    expect(run).toHaveBeenCalledTimes(3);

    page.set('visible');
    expect(run).toHaveBeenCalledTimes(4);
    // The interval counts from the showing, not from the poll before the hide.
    vi.advanceTimersByTime(14_999);
    expect(run).toHaveBeenCalledTimes(4);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(5);

    stop();
    vi.advanceTimersByTime(60_000);
    page.set('hidden');
    page.set('visible');
    expect(run).toHaveBeenCalledTimes(5);
    expect(page.listeners.size).toBe(0);
  });

  it('started in a hidden page, waits for it to show; a repeated visible report starts one poll only', () => {
    const page = fakeDocument('hidden');
    const run = vi.fn();
    const stop = pollWhileVisible(page, run, 15_000);
    vi.advanceTimersByTime(60_000);
    expect(run).not.toHaveBeenCalled();

    page.set('visible');
    page.set('visible');
    expect(run).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(15_000);
    // One interval, not two.
    expect(run).toHaveBeenCalledTimes(3);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('with a delay asked anew at each arming, keeps to the full minutes of the clock, also after a hide', () => {
    vi.setSystemTime(Date.parse('2026-03-10T10:00:20Z'));
    const page = fakeDocument('visible');
    const runs: string[] = [];
    const stop = pollWhileVisible(page, () => runs.push(new Date(Date.now()).toISOString().slice(11, 19)), () => 60_000 - (Date.now() % 60_000));
    vi.advanceTimersByTime(100_000);
    page.set('hidden');
    vi.advanceTimersByTime(95_000);
    page.set('visible');
    vi.advanceTimersByTime(30_000);
    stop();
    expect(runs).toEqual(['10:01:00', '10:02:00', '10:03:35', '10:04:00']);
  });
});

