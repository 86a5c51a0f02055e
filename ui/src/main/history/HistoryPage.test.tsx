import { act, Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../testing/render.tsx';
import { HistoryPage, type HistoryPageOps } from './HistoryPage.tsx';
import type { HistorySource } from './source.ts';

const view = useTestRoot();
beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Forty dictations of today, a minute apart: one group of 44 px rows.
const now = new Date(2026, 11, 27, 12, 0);
const items = Array.from({ length: 40 }, (_, index) => ({
  id: `h${index}`,
  createdAt: new Date(now.getTime() - index * 60_000).toISOString(),
  mode: 'dictate',
  source: `source ${index}`,
  result: `result ${index}`,
}));
const source: HistorySource = {
  scopeKey: 'signed-in:account:u1',
  revision: 0,
  loadPage: async () => ({ items, nextCursor: null }),
  loadIds: async () => items.map((item) => item.id),
};
const ops = {
  openDetail: () => undefined,
  copyResult: () => undefined,
  deleteOne: () => undefined,
  saveAudio: () => undefined,
  retry: async () => undefined,
  retrying: () => false,
  deleteMany: async () => undefined,
  exportMany: async () => false,
  changeRetention: () => undefined,
  askClear: () => undefined,
} satisfies HistoryPageOps;

describe('the history timeline', () => {
  it('renders again on a scroll only when the rows it draws change', async () => {
    vi.setSystemTime(now);
    let commits = 0;
    await view.render(
      <Profiler id="history" onRender={() => (commits += 1)}>
        <HistoryPage source={source} language="en" ops={ops} settings={{ keepHistory: true, historyRetentionDays: null }} retentionBusy={false} now={() => now} />
      </Profiler>,
    );
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    const timeline = view.container.querySelector('.historyTimeline') as HTMLDivElement;
    const rows = () => [...timeline.querySelectorAll('[data-record-id]')].map((row) => row.getAttribute('data-record-id'));
    // The window of 800 px and 320 px below it: the 25 rows of 44 px under the 34 px header that start before 1,120 px.
    expect(rows()).toHaveLength(25);
    const scrollTo = async (top: number) => {
      timeline.scrollTop = top;
      await act(async () => {
        timeline.dispatchEvent(new Event('scroll'));
        vi.advanceTimersToNextFrame();
      });
    };

    // Every scroll closes the menus: the first such call, with none open, costs React one commit
    // of the page that renders nothing anew; the count starts after it.
    await scrollTo(2);
    const before = commits;
    for (const top of [4, 9, 13]) await scrollTo(top);
    expect(commits).toBe(before);
    expect(rows()).toHaveLength(25);

    // Past 14 px the 26th row (from 1,134 px) enters the extended window.
    await scrollTo(20);
    expect(commits).toBe(before + 1);
    expect(rows()).toHaveLength(26);
  });
});
