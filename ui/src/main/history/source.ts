// The paged history source the frame hands to both history pages, and the hook that runs one
// paged list over it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { PagedList, type HistoryPage, type HistoryQuery, type PagedListState } from './pagedList.ts';

export interface HistorySource {
  scopeKey: string;
  revision: number;
  loadPage: (query: HistoryQuery) => Promise<HistoryPage>;
  loadIds: (query: { mode: string; query: string; startMs?: number; endMs?: number }) => Promise<string[]>;
  // The lists read for this scope and revision, by key: a page shown again starts from what it
  // had (and can be scrolled back to where it was) instead of reading it all again. A new scope or
  // revision is a new source with an empty cache.
  cache?: Map<string, PagedListState>;
}

// A few lists per source: the home page's and the history page's, with the filters the user went through.
const CACHED_LISTS = 8;

export function remember(cache: Map<string, PagedListState> | undefined, state: PagedListState): void {
  if (cache === undefined || state.loading || state.failed || state.key === '') return;
  cache.delete(state.key);
  cache.set(state.key, state);
  while (cache.size > CACHED_LISTS) cache.delete(cache.keys().next().value as string);
}

export function listKey(source: HistorySource, query: HistoryQuery): string {
  return JSON.stringify([source.scopeKey, source.revision, query.mode, query.query, query.startMs ?? null, query.endMs ?? null]);
}

export function usePagedList(source: HistorySource, query: HistoryQuery) {
  const key = listKey(source, query);
  const [state, setState] = useState<PagedListState>(() => source.cache?.get(key) ?? { key: '', items: [], cursor: null, loading: true, failed: false });
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const list = useMemo(
    () =>
      new PagedList({
        load: (next) => sourceRef.current.loadPage(next),
        onChange: (next) => {
          remember(sourceRef.current.cache, next);
          setState(next);
        },
      }),
    [],
  );
  useEffect(() => {
    const cached = sourceRef.current.cache?.get(key);
    if (cached !== undefined) list.resume(cached, query);
    else list.reset(key, query);
    // The query's fields are all in the key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, key]);
  useEffect(() => () => list.dispose(), [list]);
  // A state of another key counts as empty and loading.
  const current = state.key === key ? state : { key, items: [], cursor: null, loading: true, failed: false };
  return { state: current, loadMore: () => list.loadMore() };
}
