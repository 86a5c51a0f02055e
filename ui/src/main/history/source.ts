// The paged history source the frame hands to both history pages, and the hook that runs one
// paged list over it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { PagedList, type HistoryPage, type HistoryQuery, type PagedListState } from './pagedList.ts';

export interface HistorySource {
  scopeKey: string;
  revision: number;
  loadPage: (query: HistoryQuery) => Promise<HistoryPage>;
  loadIds: (query: { mode: string; query: string; startMs?: number; endMs?: number }) => Promise<string[]>;
}

export function listKey(source: HistorySource, query: HistoryQuery): string {
  return JSON.stringify([source.scopeKey, source.revision, query.mode, query.query, query.startMs ?? null, query.endMs ?? null]);
}

export function usePagedList(source: HistorySource, query: HistoryQuery) {
  const key = listKey(source, query);
  const [state, setState] = useState<PagedListState>({ key: '', items: [], cursor: null, loading: true, failed: false });
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const list = useMemo(() => new PagedList({ load: (next) => sourceRef.current.loadPage(next), onChange: setState }), []);
  useEffect(() => {
    list.reset(key, query);
    // The query's fields are all in the key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, key]);
  useEffect(() => () => list.dispose(), [list]);
  // A state of another key counts as empty and loading.
  const current = state.key === key ? state : { key, items: [], cursor: null, loading: true, failed: false };
  return { state: current, loadMore: () => list.loadMore() };
}
