// The main window's page and what covers it: the first page the query names, the sidebar's
// switch, the host's "app:select-page", the history detail opened over a page, and the scroll
// position remembered per page (not while a detail covers it).
import { useEffect, useRef, useState } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { HistoryItem } from '../history/records.ts';

export type MainPage = 'home' | 'history' | 'account' | 'vocabulary';
const PAGES: MainPage[] = ['home', 'history', 'account', 'vocabulary'];
export const isPage = (value: unknown): value is MainPage => typeof value === 'string' && (PAGES as string[]).includes(value);

// A detail belongs to the page and account scope it was opened on, and shows only while both
// still hold; `revision` is the history revision its read answered for (a later one reads the
// record again), `returnFocus` what had the focus when it was opened.
export interface OpenDetail {
  item: HistoryItem;
  page: MainPage;
  scope: string;
  revision: number;
  returnFocus: Element | null;
}

// The first page is home, or the one the query's `page` names.
export function initialPage(search: string): MainPage {
  const named = new URLSearchParams(search).get('page');
  return isPage(named) ? named : 'home';
}

export function usePageRouting(api: VelmoraFacade, search: string) {
  const [page, setPage] = useState<MainPage>(() => initialPage(search));
  const [detail, setDetail] = useState<OpenDetail | null>(null);
  useEffect(
    () =>
      api.onMainPageRequested((next) => {
        if (isPage(next)) setPage(next);
      }),
    [api],
  );

  const workspace = useRef<HTMLDivElement | null>(null);
  const scrolls = useRef(new Map<MainPage, number>());
  const scrollerOf = () => (workspace.current?.querySelector<HTMLElement>('[data-page-scroller="true"]') ?? workspace.current) ?? null;
  useEffect(() => {
    const element = workspace.current;
    if (element === null) return undefined;
    const onScroll = (event: Event) => {
      if (detail !== null) return;
      const target = event.target as HTMLElement;
      if (target === scrollerOf()) scrolls.current.set(page, target.scrollTop);
    };
    element.addEventListener('scroll', onScroll, true);
    return () => element.removeEventListener('scroll', onScroll, true);
  });
  useEffect(() => {
    const scroller = scrollerOf();
    if (scroller !== null) scroller.scrollTop = scrolls.current.get(page) ?? 0;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page]);

  const switchPage = (next: MainPage) => {
    setDetail(null);
    setPage(next);
  };
  const detailShown = (scope: string): OpenDetail | null => (detail !== null && detail.page === page && detail.scope === scope ? detail : null);
  return { page, setPage, switchPage, workspace, detail, detailShown, openDetail: setDetail, closeDetail: () => setDetail(null) };
}
