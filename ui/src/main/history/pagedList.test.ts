import { describe, expect, it } from 'vitest';
import { PagedList, type HistoryPage, type HistoryQuery, type PagedListState } from './pagedList.ts';

interface Pending {
  query: HistoryQuery;
  resolve: (page: HistoryPage) => void;
  reject: (error: unknown) => void;
}

function harness() {
  const requests: Pending[] = [];
  const timers: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  let state: PagedListState | null = null;
  const list = new PagedList({
    load: (query) => new Promise<HistoryPage>((resolve, reject) => requests.push({ query, resolve, reject })),
    onChange: (next) => {
      state = next;
    },
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      (timer as { cleared: boolean }).cleared = true;
    },
  });
  const fire = () => {
    for (const timer of timers.splice(0)) if (!timer.cleared) timer.run();
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { list, requests, timers, fire, settle, state: () => state as unknown as PagedListState };
}

const record = (id: string) => ({ id, createdAt: '2026-03-10T00:00:00Z', mode: 'dictate' });
const page = (ids: string[], next: string | null): HistoryPage => ({
  items: ids.map(record),
  nextCursor: next === null ? null : { sortTime: 1, id: next },
});

describe('the paged history list', () => {
  it('waits 180 ms before a search and none without one; a newer reset cancels the wait', () => {
    const h = harness();
    h.list.reset('k1', { mode: 'all', query: '' });
    expect(h.timers[0]!.ms).toBe(0);
    h.list.reset('k2', { mode: 'all', query: 'abc' });
    expect(h.timers[0]!.cleared).toBe(true);
    expect(h.timers[1]!.ms).toBe(180);
    h.fire();
    expect(h.requests).toHaveLength(1);
    expect(h.requests[0]!.query).toEqual({ mode: 'all', query: 'abc', startMs: undefined, endMs: undefined });
  });

  it('sends one request for two quick "load more" presses and appends only new ids', async () => {
    const h = harness();
    h.list.reset('k', { mode: 'dictate', query: '', startMs: 1, endMs: 2 });
    h.fire();
    h.requests[0]!.resolve(page(['a', 'b'], 'b'));
    await h.settle();
    h.list.loadMore();
    h.list.loadMore();
    expect(h.requests).toHaveLength(2);
    expect(h.requests[1]!.query.cursor).toEqual({ sortTime: 1, id: 'b' });
    h.requests[1]!.resolve(page(['b', 'c'], null));
    await h.settle();
    expect(h.state().items.map((item) => item.id)).toEqual(['a', 'b', 'c']);
    expect(h.state().cursor).toBeNull();
    h.list.loadMore();
    expect(h.requests).toHaveLength(2);
  });

  it('ignores an answer that is not the newest request', async () => {
    const h = harness();
    h.list.reset('old', { mode: 'all', query: '' });
    h.fire();
    h.list.reset('new', { mode: 'translate', query: '' });
    h.fire();
    h.requests[1]!.resolve(page(['n'], null));
    await h.settle();
    h.requests[0]!.resolve(page(['o'], null));
    await h.settle();
    expect(h.state().key).toBe('new');
    expect(h.state().items.map((item) => item.id)).toEqual(['n']);
  });

  it('empties a failed first page, keeps rows of a failed later page, and retries', async () => {
    const h = harness();
    h.list.reset('k', { mode: 'all', query: '' });
    h.fire();
    h.requests[0]!.reject(new Error('down'));
    await h.settle();
    expect(h.state()).toMatchObject({ items: [], failed: true, loading: false });
    h.list.loadMore();
    h.fire();
    expect(h.requests).toHaveLength(2);
    expect(h.requests[1]!.query.cursor).toBeUndefined();
    h.requests[1]!.resolve(page(['a'], 'a'));
    await h.settle();
    h.list.loadMore();
    h.requests[2]!.reject(new Error('down'));
    await h.settle();
    expect(h.state()).toMatchObject({ failed: true, cursor: { id: 'a' } });
    expect(h.state().items.map((item) => item.id)).toEqual(['a']);
  });

  it('drops answers after it was disposed', async () => {
    const h = harness();
    h.list.reset('k', { mode: 'all', query: '' });
    h.fire();
    const before = h.state();
    h.list.dispose();
    h.requests[0]!.resolve(page(['a'], null));
    await h.settle();
    expect(h.state()).toBe(before);
  });
});
