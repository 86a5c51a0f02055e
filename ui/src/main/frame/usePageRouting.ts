// The main window's page and what covers it: the first page the query names, the sidebar's
// switch, the host's "app:select-page", the history detail opened over a page, and the scroll
// position remembered per page (not while a detail covers it).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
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
  // Another page closes the detail, whoever changes it: a detail left behind would come back
  // when its page does, and would keep the page now shown from remembering its scroll position.
  const pageRef = useRef(page);
  pageRef.current = page;
  const changePage = useCallback((next: MainPage) => {
    if (next !== pageRef.current) setDetail(null);
    setPage(next);
  }, []);
  useEffect(
    () =>
      api.onMainPageRequested((next) => {
        if (isPage(next)) changePage(next);
      }),
    [api, changePage],
  );

  const workspace = useRef<HTMLDivElement | null>(null);
  const scrolls = useRef(new Map<MainPage, number>());
  const scrollerOf = () => (workspace.current?.querySelector<HTMLElement>('[data-page-scroller="true"]') ?? workspace.current) ?? null;
  // Read when a scroll arrives, not when the listener was attached: a restore's own scroll event
  // comes before the listener is attached anew for the page just shown.
  // While a remembered place waits for its content, the clamped places on the way are not kept.
  const restoring = useRef(false);
  const shown = useRef({ page, detailOpen: detail !== null });
  shown.current = { page, detailOpen: detail !== null };
  useEffect(() => {
    const element = workspace.current;
    if (element === null) return undefined;
    const onScroll = (event: Event) => {
      if (shown.current.detailOpen || restoring.current) return;
      const target = event.target as HTMLElement;
      if (target === scrollerOf()) scrolls.current.set(shown.current.page, target.scrollTop);
    };
    element.addEventListener('scroll', onScroll, true);
    return () => element.removeEventListener('scroll', onScroll, true);
  });
  // Restored before the page is painted: a page that opens with its list (the history pages keep
  // theirs) is drawn at the remembered place at once. A page whose list is still on its way (the
  // dictionary reads its entries when shown) gets the place once its content has grown to hold it,
  // unless the user does anything first (scrolls, presses, types). The scroll event sent with it
  // lets the page's virtual list read the new place at once.
  useLayoutEffect(() => {
    const scroller = scrollerOf();
    const wanted = scrolls.current.get(page) ?? 0;
    if (scroller === null || wanted === 0) return undefined;
    const apply = (): boolean => {
      scroller.scrollTop = wanted;
      scroller.dispatchEvent(new Event('scroll'));
      return Math.abs(scroller.scrollTop - wanted) < 1;
    };
    restoring.current = true;
    if (apply()) {
      restoring.current = false;
      return undefined;
    }
    const observer = new MutationObserver(() => {
      if (apply()) stop();
    });
    const stop = () => {
      restoring.current = false;
      observer.disconnect();
      scroller.removeEventListener('wheel', stop);
      document.removeEventListener('pointerdown', stop, true);
      document.removeEventListener('keydown', stop, true);
    };
    observer.observe(scroller, { childList: true, subtree: true, attributes: true, attributeFilter: ['style', 'class'] });
    scroller.addEventListener('wheel', stop);
    document.addEventListener('pointerdown', stop, true);
    document.addEventListener('keydown', stop, true);
    return stop;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page]);

  const switchPage = (next: MainPage) => {
    setDetail(null);
    setPage(next);
  };
  const detailShown = (scope: string): OpenDetail | null => (detail !== null && detail.page === page && detail.scope === scope ? detail : null);
  return { page, setPage: changePage, switchPage, workspace, detail, detailShown, openDetail: setDetail, closeDetail: () => setDetail(null) };
}
