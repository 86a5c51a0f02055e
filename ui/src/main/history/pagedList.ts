// One paged reading of the local history: the first page after a short wait while a search is
// typed, then "load more" pages appended without repeating ids. Each request takes a number and
// only the newest answer applies, so a slow earlier page never overwrites a later one.
import type { HistoryItem } from './records.ts';

export interface HistoryCursor {
  sortTime: number | string;
  id: string;
}

export interface HistoryQuery {
  mode: string;
  query: string;
  startMs?: number;
  endMs?: number;
  cursor?: HistoryCursor;
}

export interface HistoryPage {
  items: HistoryItem[];
  nextCursor: HistoryCursor | null;
}

export interface PagedListState {
  key: string;
  items: HistoryItem[];
  cursor: HistoryCursor | null;
  loading: boolean;
  failed: boolean;
}

export const SEARCH_DELAY_MS = 180;

export interface PagedListOptions {
  load: (query: HistoryQuery) => Promise<HistoryPage>;
  onChange: (state: PagedListState) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export class PagedList {
  private state: PagedListState = { key: '', items: [], cursor: null, loading: false, failed: false };
  private query: HistoryQuery = { mode: 'all', query: '' };
  private request = 0;
  private timer: unknown = null;
  private disposed = false;

  constructor(private readonly options: PagedListOptions) {}

  get current(): PagedListState {
    return this.state;
  }

  // A new key (scope, revision or query) restarts the list from its first page.
  reset(key: string, query: HistoryQuery): void {
    this.query = { mode: query.mode, query: query.query, startMs: query.startMs, endMs: query.endMs };
    this.cancelTimer();
    const number = ++this.request;
    this.publish({ key, items: [], cursor: null, loading: true, failed: false });
    const delay = query.query === '' ? 0 : SEARCH_DELAY_MS;
    const run = () => {
      this.timer = null;
      void this.fetch(number, key, undefined);
    };
    const setTimer = this.options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.timer = setTimer(run, delay);
  }

  // Takes up a list read earlier for the same key, as it was, without reading it again.
  resume(state: PagedListState, query: HistoryQuery): void {
    this.query = { mode: query.mode, query: query.query, startMs: query.startMs, endMs: query.endMs };
    this.cancelTimer();
    this.request += 1;
    this.publish(state);
  }

  loadMore(): void {
    const { key, cursor, loading, failed } = this.state;
    if (loading || this.disposed) return;
    if (cursor === null) {
      if (failed) this.reset(key, this.query);
      return;
    }
    const number = ++this.request;
    this.publish({ ...this.state, loading: true, failed: false });
    void this.fetch(number, key, cursor);
  }

  dispose(): void {
    this.disposed = true;
    this.request += 1;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer === null) return;
    (this.options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>)))(this.timer);
    this.timer = null;
  }

  private async fetch(number: number, key: string, cursor: HistoryCursor | undefined): Promise<void> {
    const query: HistoryQuery = { ...this.query };
    if (cursor !== undefined) query.cursor = cursor;
    let page: HistoryPage;
    try {
      page = await this.options.load(query);
    } catch {
      if (number !== this.request || this.disposed) return;
      this.publish(
        cursor === undefined
          ? { key, items: [], cursor: null, loading: false, failed: true }
          : { ...this.state, loading: false, failed: true },
      );
      return;
    }
    if (number !== this.request || this.disposed) return;
    const items = Array.isArray(page?.items) ? page.items : [];
    const nextCursor = page?.nextCursor ?? null;
    if (cursor === undefined) {
      this.publish({ key, items: dedupe([], items), cursor: nextCursor, loading: false, failed: false });
    } else {
      this.publish({ key, items: dedupe(this.state.items, items), cursor: nextCursor, loading: false, failed: false });
    }
  }

  private publish(next: PagedListState): void {
    this.state = next;
    this.options.onChange(next);
  }
}

function dedupe(held: HistoryItem[], added: HistoryItem[]): HistoryItem[] {
  const seen = new Set(held.map((item) => item.id));
  const out = [...held];
  for (const item of added) {
    if (item === null || typeof item !== 'object' || typeof item.id !== 'string' || seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
  }
  return out;
}
