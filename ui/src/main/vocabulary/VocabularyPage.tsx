// The dictionary page: hot words listed 100 at a time with search and a source filter, and the
// dialog that adds, renames and imports. Every answer is tied to the request, list generation
// or dialog session it belongs to, so nothing started for an earlier account or list applies.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { SearchIcon } from '../../shell/Icons.tsx';
import { keepTabInside, moveMenuFocus, useDelayedFlag, useFocusReturn, useSidewaysSlide } from '../components/keyboard.ts';
import { trackAction } from '../../reporting/telemetry.ts';
import { traceInfo, traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { isAccountError, isNetworkError, toAppRequestError } from '../../facade/requestError.ts';
import { PageHeader, SegmentedTabs } from '../../components/PageParts.tsx';
import type { NoticeApi } from '../frame/Notices.tsx';
import { highlightRuns, searchTerms } from '../history/records.ts';
import { fill, say } from '../../text/say.ts';
import {
  addAnswerComplete,
  checkFileChoice,
  checkWord,
  checkWordsToAdd,
  FILE_NOT_UTF8,
  fileSizeLabel,
  isStrictUtf8,
  type CheckText,
  type CreatedHotWord,
} from './checks.ts';

export const PAGE_SIZE = 100;
const MAX_SELECTED = 100;
// Loads quicker than this show no placeholder rows and no searching status.
const SLOW_LOAD_MS = 360;
// A search asks the service once typing pauses, not once per keystroke.
const SEARCH_WAIT_MS = 250;
// "vocabulary_search" reports a search once its text and its count have settled.
const SEARCH_REPORT_MS = 500;

export interface HotWord {
  hotWordId: string;
  word: string;
  addSource: 'MANUAL' | 'AUTO';
}

type SourceFilter = 'all' | 'MANUAL' | 'AUTO';

function asHotWords(value: unknown): HotWord[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is CreatedHotWord => item !== null && typeof item === 'object' && typeof item.hotWordId === 'string' && item.hotWordId.trim() !== '' && typeof item.word === 'string')
    .map((item) => ({ hotWordId: item.hotWordId, word: item.word, addSource: item.addSource === 'AUTO' ? 'AUTO' : 'MANUAL' }));
}

export function vocabularyErrorText(error: unknown, own: CheckText, language: string): string {
  const normal = toAppRequestError(error);
  if (isAccountError(normal)) return say(language, '词典暂时无法同步，请重新登录后再试。', 'The dictionary cannot sync right now. Sign in again and try later.');
  if (isNetworkError(normal)) return say(language, '网络异常，请稍后重试。', 'Connection issue. Try again later.');
  return say(language, own.zh, own.en);
}

const T = {
  load: { zh: '暂时无法加载词典，请稍后重试。', en: 'The dictionary could not be loaded. Try again later.' },
  more: { zh: '暂时无法加载更多词条，请稍后重试。', en: 'More entries could not be loaded. Try again later.' },
  save: { zh: '词条保存失败，请稍后重试。', en: 'The entry could not be saved. Try again later.' },
  deleteOne: { zh: '词条删除失败，请稍后重试。', en: 'The entry could not be deleted. Try again later.' },
  deleteMany: { zh: '所选热词未删除，请刷新词典后重试。', en: 'The selected hot words were not deleted. Refresh and try again.' },
  import: { zh: '词典导入失败，请稍后重试。', en: 'The dictionary could not be imported. Try again later.' },
  refresh: { zh: '导入已完成，但词典刷新失败，请稍后重试。', en: 'The import finished, but the dictionary could not refresh. Try again later.' },
  unreadable: { zh: '无法读取词典文件，请重新选择。', en: 'Could not read the dictionary file. Choose it again.' },
  restore: { zh: '登录状态仍在恢复，请稍后重试。', en: 'Your account session is still being restored. Try again shortly.' },
};

interface ImportResult {
  totalLines?: number;
  createdCount?: number;
  duplicateCount?: number;
  failedCount?: number;
  failures?: Array<{ line?: number; word?: string }>;
}

export interface VocabularyPageProps {
  api: VelmoraFacade;
  language: string;
  notice: NoticeApi;
  signedIn: boolean;
  // The host verified the account's session (the frame's restore or its session event).
  sessionVerified: boolean;
}

export function VocabularyPage({ api, language, notice, signedIn, sessionVerified }: VocabularyPageProps) {
  const [entries, setEntries] = useState<HotWord[]>([]);
  const [nextPage, setNextPage] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [searchText, setSearchText] = useState('');
  const [typedSearch, setSearch] = useState('');
  // The field shows every keystroke at once; the list, its highlighting and the next load take the
  // text as a low-priority update, so a long list never holds up typing.
  const search = useDeferredValue(typedSearch);
  const [filter, setFilter] = useState<SourceFilter>('all');
  const [reload, setReload] = useState(0);
  const [batch, setBatch] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [deleteRequest, setDeleteRequest] = useState<{ mode: 'single' | 'batch'; ids: string[] } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [dialog, setDialog] = useState<{ editId: string | null; word: string } | null>(null);
  const request = useRef(0);
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const keyword = search.trim();
  const keywordRef = useRef(keyword);
  keywordRef.current = keyword;
  // Set by an import: the next first page without a search is its refresh, whose failure says
  // that the import itself went through.
  const refreshAfterImport = useRef(false);
  const list = useCallback(
    async (page: number) => (await api.listHotWords(page, PAGE_SIZE, keyword === '' ? undefined : keyword, { errorMode: 'local' })) as unknown,
    [api, keyword],
  );

  // Opened while the host still verifies the session: the page restores it itself and lists once
  // that succeeded (or the frame's verification arrived first).
  const [restored, setRestored] = useState(false);
  const [restoreAttempt, setRestoreAttempt] = useState(0);
  const ready = signedIn && (sessionVerified || restored);
  const readyRef = useRef(ready);
  readyRef.current = ready;
  useEffect(() => {
    if (!signedIn || readyRef.current) return undefined;
    let alive = true;
    setLoading(true);
    traceInfo('vocabulary', 'vocabulary-session-restore-start', { reason: 'page-opened-before-account-session-ready' });
    const failed = (error: unknown) => {
      if (!alive || readyRef.current) return;
      setLoading(false);
      traceWarn('vocabulary', 'vocabulary-session-restore-failed', error === null ? {} : { errorMessage: String(error) });
      notice.warning(error === null ? say(language, T.restore.zh, T.restore.en) : vocabularyErrorText(error, T.restore, language), {
        label: say(language, '重试', 'Retry'),
        run: () => setRestoreAttempt((value) => value + 1),
      });
    };
    api.restoreAccountSession({ errorMode: 'silent' }).then(
      (answer) => {
        if (!alive) return;
        if ((answer as { sessionStatus?: unknown } | null)?.sessionStatus !== 'verified') {
          failed(null);
          return;
        }
        traceInfo('vocabulary', 'vocabulary-session-restore-complete', { result: 'signed-in' });
        setRestored(true);
      },
      failed,
    );
    return () => {
      alive = false;
    };
    // Once when the page is shown, and again for each retry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restoreAttempt]);

  // The first page for the search text, the interface language and the reload counter; the
  // newest request wins, and a search waits for typing to pause.
  useEffect(() => {
    if (!signedIn) {
      request.current += 1;
      generation.current += 1;
      setEntries([]);
      setHasMore(false);
      setLoading(false);
      return undefined;
    }
    if (!ready) return undefined;
    const number = ++request.current;
    generation.current += 1;
    setLoading(true);
    const afterImport = refreshAfterImport.current && keyword === '';
    if (afterImport) refreshAfterImport.current = false;
    const load = () =>
      list(0).then(
        (answer) => {
          if (!mounted.current || number !== request.current) return;
          const words = asHotWords(answer);
          setEntries(words);
          setNextPage(1);
          setHasMore(words.length >= PAGE_SIZE);
          setLoading(false);
        },
        (error) => {
          if (!mounted.current || number !== request.current) return;
          setLoading(false);
          if (afterImport) notice.warning(say(language, T.refresh.zh, T.refresh.en), { label: say(language, '重新加载', 'Reload'), run: () => setReload((value) => value + 1) });
          else notice.warning(vocabularyErrorText(error, T.load, language), { label: say(language, '重试', 'Retry'), run: () => setReload((value) => value + 1) });
        },
      );
    if (keyword === '') {
      void load();
      return undefined;
    }
    const wait = setTimeout(() => void load(), SEARCH_WAIT_MS);
    return () => clearTimeout(wait);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, reload, language, ready, signedIn]);

  const loadMore = useCallback(() => {
    if (loading || !hasMore) return;
    const number = ++request.current;
    const atGeneration = generation.current;
    setLoading(true);
    list(nextPage).then(
      (answer) => {
        if (!mounted.current || number !== request.current || atGeneration !== generation.current) return;
        const words = asHotWords(answer);
        setEntries((held) => {
          const seen = new Set(held.map((entry) => entry.hotWordId));
          return [...held, ...words.filter((word) => !seen.has(word.hotWordId))];
        });
        setNextPage((page) => page + 1);
        setHasMore(words.length >= PAGE_SIZE);
        setLoading(false);
      },
      (error) => {
        if (!mounted.current || number !== request.current) return;
        setLoading(false);
        notice.warning(vocabularyErrorText(error, T.more, language), {
          label: say(language, '重试', 'Retry'),
          run: () => atGeneration === generation.current && loadMore(),
        });
      },
    );
  }, [list, loading, hasMore, nextPage, notice, language]);

  const shown = useMemo(() => entries.filter((entry) => filter === 'all' || entry.addSource === filter), [entries, filter]);

  // Reported once the search text and the number listed have held still for a while.
  const listedCount = shown.length;
  useEffect(() => {
    if (keyword === '') return undefined;
    const report = setTimeout(() => void trackAction('vocabulary_search', { entry: 'vocabulary', result_count: listedCount }), SEARCH_REPORT_MS);
    return () => clearTimeout(report);
  }, [keyword, listedCount]);

  // A source filter with nothing to show keeps paging until entries of that source appear.
  const autoPaged = useRef(new Set<string>());
  useEffect(() => {
    if (filter === 'all' || shown.length > 0 || loading || !hasMore) return;
    const key = JSON.stringify([filter, search, entries.map((entry) => entry.hotWordId)]);
    if (autoPaged.current.has(key)) return;
    autoPaged.current.add(key);
    loadMore();
  }, [filter, shown.length, loading, hasMore, search, entries, loadMore]);

  useEffect(() => {
    const listed = new Set(entries.map((entry) => entry.hotWordId));
    setSelected((held) => (held.every((id) => listed.has(id)) ? held : held.filter((id) => listed.has(id))));
  }, [entries]);
  useEffect(() => setSelected([]), [filter]);

  // Leaving batch mode gives the focus back to where batch mode was entered: the row's box that
  // started it, or the more menu's button (its item is gone with the menu).
  // The menu's button is drawn anew with the toolbar, so it is found once batch mode has ended.
  const batchReturn = useRef<HTMLElement | 'menu' | null>(null);
  const batchReturnDue = useRef(false);
  const leaveBatch = () => {
    batchReturnDue.current = true;
    setBatch(false);
    setSelected([]);
  };
  useEffect(() => {
    if (batch || !batchReturnDue.current) return;
    batchReturnDue.current = false;
    const back = batchReturn.current === 'menu' ? menuButton.current : batchReturn.current;
    batchReturn.current = null;
    if (back !== null && back.isConnected) back.focus();
  }, [batch]);
  useEffect(() => {
    if (!batch) return undefined;
    const handler = (event: KeyboardEvent) => event.key === 'Escape' && deleteRequest === null && dialog === null && leaveBatch();
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [batch, deleteRequest, dialog]);

  const toggle = (id: string) =>
    setSelected((held) => (held.includes(id) ? held.filter((value) => value !== id) : held.length >= MAX_SELECTED ? held : [...held, id]));
  const allListed = shown.length > 0 && shown.every((entry) => selected.includes(entry.hotWordId));
  const selectAll = () => {
    if (allListed) {
      const listed = new Set(shown.map((entry) => entry.hotWordId));
      setSelected((held) => held.filter((id) => !listed.has(id)));
      return;
    }
    setSelected((held) => {
      const next = [...held];
      for (const entry of shown) {
        if (next.length >= MAX_SELECTED) break;
        if (!next.includes(entry.hotWordId)) next.push(entry.hotWordId);
      }
      return next;
    });
  };

  const confirmDelete = async () => {
    if (deleteRequest === null || deleting) return;
    const ids = [...new Set(deleteRequest.ids)].slice(0, MAX_SELECTED);
    if (ids.length === 0) {
      setDeleteRequest(null);
      return;
    }
    setDeleting(true);
    try {
      let deleted = ids;
      if (deleteRequest.mode === 'batch') {
        const answer = (await api.batchDeleteHotWords(ids, { errorMode: 'local' })) as { deleted?: boolean; hotWordIds?: unknown } | null;
        if (answer?.deleted !== true) throw new Error('Batch delete did not complete.');
        if (Array.isArray(answer.hotWordIds)) deleted = answer.hotWordIds.filter((id): id is string => typeof id === 'string');
      } else {
        await api.deleteHotWord(ids[0] as string, { errorMode: 'local' });
      }
      if (!mounted.current) return;
      const gone = new Set(deleted);
      const remaining = entries.filter((entry) => !gone.has(entry.hotWordId));
      setEntries(remaining);
      setNextPage((page) => Math.min(page, Math.floor(remaining.length / PAGE_SIZE)));
      setDeleteRequest(null);
      if (remaining.length === 0 && hasMore) setReload((value) => value + 1);
      void trackAction(deleteRequest.mode === 'batch' ? 'vocabulary_batch_delete' : 'vocabulary_delete', {
        entry: 'vocabulary',
        result: 'success',
        requested_count: ids.length,
        deleted_count: deleted.length,
      });
    } catch (error) {
      if (mounted.current) notice.warning(vocabularyErrorText(error, deleteRequest.mode === 'batch' ? T.deleteMany : T.deleteOne, language));
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  const onSaved = (words: HotWord[], edited: boolean) => {
    const ids = new Set(words.map((word) => word.hotWordId));
    setEntries((held) => [...words, ...held.filter((entry) => !ids.has(entry.hotWordId))]);
    if (!edited) setReload((value) => value + 1);
  };
  // The page's own first-page load does the listing, so that its request number orders it against
  // every other load and its answer ends loading. A search in force lists anew once its clearing
  // reaches the list; a blank one stays as it is, so the reload counter asks for the listing.
  const onImported = () => {
    refreshAfterImport.current = true;
    setSearchText('');
    setSearch('');
    if (keywordRef.current === '') setReload((value) => value + 1);
  };

  const terms = searchTerms(search);
  const slow = useDelayedFlag(loading, SLOW_LOAD_MS);
  const [searchOpen, setSearchOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const searchArea = useRef<HTMLSpanElement | null>(null);
  const searchField = useRef<HTMLInputElement | null>(null);
  const searchToggle = useRef<HTMLButtonElement | null>(null);
  const toggleFocusDue = useRef(false);
  const menuArea = useRef<HTMLSpanElement | null>(null);
  const menuButton = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (!searchOpen && toggleFocusDue.current) {
      toggleFocusDue.current = false;
      searchToggle.current?.focus();
    }
  }, [searchOpen]);
  useEffect(() => {
    if (!searchOpen || searchText.trim() !== '') return undefined;
    const press = (event: PointerEvent) => {
      if (!searchArea.current?.contains(event.target as Node)) setSearchOpen(false);
    };
    document.addEventListener('pointerdown', press);
    return () => document.removeEventListener('pointerdown', press);
  }, [searchOpen, searchText]);
  useEffect(() => {
    if (!menuOpen) return undefined;
    const press = (event: PointerEvent) => {
      if (!menuArea.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('pointerdown', press);
    return () => document.removeEventListener('pointerdown', press);
  }, [menuOpen]);
  const batchBox = useRef<HTMLInputElement | null>(null);
  const batchFocusDue = useRef(false);
  useEffect(() => {
    if (batch && batchFocusDue.current) {
      batchFocusDue.current = false;
      batchBox.current?.focus();
    }
  }, [batch]);
  const tabs: Array<{ value: SourceFilter; label: string }> = [
    { value: 'all', label: say(language, '全部', 'All') },
    { value: 'MANUAL', label: say(language, '手动添加', 'Manual') },
    { value: 'AUTO', label: say(language, '自动识别', 'Automatic') },
  ];
  const toolbar = batch ? (
    <div className="selectionToolbar" role="toolbar">
      <input
        type="checkbox"
        aria-label={allListed ? say(language, '取消当前列表', 'Clear visible') : say(language, '选择当前列表', 'Select visible')}
        checked={allListed}
        ref={(element) => {
          batchBox.current = element;
          if (element) element.indeterminate = !allListed && shown.some((entry) => selected.includes(entry.hotWordId));
        }}
        disabled={shown.length === 0 || (selected.length >= MAX_SELECTED && !allListed)}
        onChange={selectAll}
      />
      <span className="selectionCount">{fill(say(language, '已选 {{value0}} 项', '{{value0}} selected'), selected.length)}</span>
      {selected.length >= MAX_SELECTED ? <span>{say(language, '已达 100 项上限，取消已选项后可继续选择', '100-item limit reached. Clear a selection to continue.')}</span> : null}
      <button type="button" aria-label={say(language, '退出批量', 'Exit batch mode')} onClick={leaveBatch}>
        {say(language, '取消', 'Cancel')}
      </button>
      <button type="button" className="danger" disabled={selected.length === 0} onClick={() => setDeleteRequest({ mode: 'batch', ids: selected })}>
        {say(language, '删除所选', 'Delete selected')}
      </button>
    </div>
  ) : (
    <>
      <SegmentedTabs label={say(language, '词典来源筛选', 'Dictionary source filters')} options={tabs} value={filter} onChange={setFilter} />
      <span className="vocabularySearch" ref={searchArea}>
      {loading && slow && keyword !== '' ? <span className="searchStatus" role="status">{say(language, '正在搜索…', 'Searching…')}</span> : null}
      {searchOpen ? (
        <>
        <input
          ref={searchField}
          autoFocus
          type="search"
          autoComplete="off"
          spellCheck={false}
          placeholder={say(language, '搜索词典', 'Search dictionary')}
          aria-label={say(language, '搜索词典', 'Search dictionary')}
          value={searchText}
          onChange={(event) => {
            setSearchText(event.target.value);
            if (!(event.nativeEvent as InputEvent).isComposing) setSearch(event.target.value);
          }}
          onCompositionEnd={(event) => setSearch((event.target as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && !event.nativeEvent.isComposing) {
              // The page's own Escape (leaving batch mode) must not see this one.
              event.stopPropagation();
              setSearchText('');
              setSearch('');
              toggleFocusDue.current = true;
              setSearchOpen(false);
            }
          }}
        />
        {searchText !== '' ? (
          <button
            type="button"
            aria-label={say(language, '清空搜索', 'Clear search')}
            onClick={() => {
              setSearchText('');
              setSearch('');
              searchField.current?.focus();
            }}
          >
            ×
          </button>
        ) : null}
        </>
      ) : (
        <button ref={searchToggle} type="button" aria-label={say(language, '搜索词典', 'Search dictionary')} onClick={() => setSearchOpen(true)}>
          <SearchIcon />
        </button>
      )}
      </span>
      <span
        className="historyMore"
        ref={menuArea}
        onKeyDown={(event) => {
          if (!menuOpen) return;
          if (event.key === 'Escape') {
            event.stopPropagation();
            setMenuOpen(false);
            menuButton.current?.focus();
            return;
          }
          moveMenuFocus(event, menuArea.current);
        }}
      >
        <button ref={menuButton} type="button" aria-label={say(language, '更多词典操作', 'More dictionary actions')} aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)}>
          ⋯
        </button>
        {menuOpen ? (
          <span className="historyMoreMenu" role="menu">
            <button type="button" role="menuitem" onClick={() => { setMenuOpen(false); setDialog({ editId: null, word: '' }); }}>
              {say(language, '批量导入', 'Import TXT')}
            </button>
            <button type="button" role="menuitem" disabled={shown.length === 0} onClick={() => { setMenuOpen(false); batchReturn.current = 'menu'; batchFocusDue.current = true; setBatch(true); setSelected([]); }}>
              {say(language, '批量删除', 'Batch delete')}
            </button>
          </span>
        ) : null}
      </span>
    </>
  );

  return (
    <section className="vocabularyPage homePage" data-page="vocabulary" data-batch={batch}>
      <PageHeader
        title={say(language, '词典', 'Dictionary')}
        accessory={
          <button
            type="button"
            className="helpButton"
            aria-label={say(language, '词典说明', 'About the dictionary')}
            title={say(language, '添加或管理常用的人名、品牌名和专业词汇，让语音识别更准确。', 'Add or manage frequently used names, brand names, and specialized vocabulary to improve speech recognition accuracy.')}
          >
            ?
          </button>
        }
        action={
          <button type="button" className="primary" onClick={() => setDialog({ editId: null, word: '' })}>
            ＋ {say(language, '添加新词', 'Add word')}
          </button>
        }
        toolbar={toolbar}
      />
      <div className="vocabularyList historyTimeline" data-page-scroller="true">
        {shown.map((entry) => {
          const isSelected = selected.includes(entry.hotWordId);
          return (
            <div
              key={entry.hotWordId}
              className={`vocabularyRow recordRow${isSelected ? ' selected' : ''}`}
              data-hot-word-id={entry.hotWordId}
              tabIndex={batch ? 0 : undefined}
              onClick={() => batch && toggle(entry.hotWordId)}
              onKeyDown={(event) => {
                if (batch && (event.key === 'Enter' || event.key === ' ')) {
                  event.preventDefault();
                  toggle(entry.hotWordId);
                }
              }}
            >
              <span className="wordCheck">
                <input
                  type="checkbox"
                  aria-label={fill(say(language, '选择 {{value0}}', 'Select {{value0}}'), entry.word)}
                  checked={isSelected}
                  onClick={(event) => event.stopPropagation()}
                  onChange={(event) => {
                    if (!batch) {
                      batchReturn.current = event.currentTarget;
                      setBatch(true);
                      setSelected([entry.hotWordId]);
                    } else toggle(entry.hotWordId);
                  }}
                />
                <svg viewBox="0 0 20 20" aria-hidden="true">
                  <path className="wordCheckShape" />
                  <path className="wordCheckMark" d="M6.2 10.2l2.6 2.6 5-5.4" />
                </svg>
              </span>
              {!batch && entry.addSource === 'AUTO' ? <span className="autoSource" aria-hidden="true">✦</span> : null}
              <SlidingWord word={entry.word} terms={terms} />
              {batch ? null : (
                <>
                  <button type="button" aria-label={fill(say(language, '编辑 {{value0}}', 'Edit {{value0}}'), entry.word)} onClick={() => setDialog({ editId: entry.hotWordId, word: entry.word })}>
                    ✎
                  </button>
                  <button type="button" aria-label={fill(say(language, '删除 {{value0}}', 'Delete {{value0}}'), entry.word)} onClick={() => setDeleteRequest({ mode: 'single', ids: [entry.hotWordId] })}>
                    <TrashIcon />
                  </button>
                </>
              )}
            </div>
          );
        })}
        {loading && slow && (shown.length === 0 || keyword === '') ? <PlaceholderRows count={shown.length === 0 ? 5 : 2} /> : null}
        {shown.length === 0 && !loading ? (
          <div className="emptyState">
            {search.trim() !== '' || filter !== 'all' ? say(language, '没有匹配的词条', 'No matching entries') : say(language, '还没有添加词条', 'No entries added yet')}
          </div>
        ) : null}
        {hasMore ? (
          <div className="listFooter">
            <button type="button" disabled={loading} onClick={loadMore}>
              {loading ? say(language, '正在加载词典…', 'Loading dictionary…') : say(language, '加载更多', 'Load more')}
            </button>
          </div>
        ) : null}
      </div>
      {deleteRequest !== null ? (
        <div className="dialogBackdrop" onPointerDown={(event) => event.target === event.currentTarget && !deleting && setDeleteRequest(null)}>
          <div className="modalDialog" role="dialog" aria-modal="true" aria-label={say(language, '删除热词', 'Delete hot words')}>
            <p>
              {deleteRequest.mode === 'single'
                ? say(language, '确定删除这个热词吗？', 'Delete this hot word?')
                : fill(say(language, '确定删除选中的 {{value0}} 个热词吗？', 'Delete the {{value0}} selected hot words?'), deleteRequest.ids.length)}
            </p>
            <div className="dialogButtons">
              <button type="button" disabled={deleting} onClick={() => setDeleteRequest(null)}>
                {say(language, '取消', 'Cancel')}
              </button>
              <button type="button" className="danger" disabled={deleting} onClick={() => void confirmDelete()}>
                {deleting ? say(language, '正在删除…', 'Deleting…') : say(language, '删除', 'Delete')}
              </button>
            </div>
          </div>
        </div>
      ) : null}
      {dialog !== null ? (
        <WordDialog api={api} language={language} notice={notice} editId={dialog.editId} initialWord={dialog.word} onClose={() => setDialog(null)} onSaved={onSaved} onImported={onImported} />
      ) : null}
    </section>
  );
}

// The delete mark, drawn like the window's other small icons (no font here draws a wastebasket
// character): a line in the text colour at the text's size.
function TrashIcon() {
  return (
    <svg width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2.5 4h11M6.5 4V2.5h3V4M4 4l.7 9.5h6.6L12 4M6.8 6.5v4.5M9.2 6.5v4.5" />
    </svg>
  );
}

function SlidingWord({ word, terms }: { word: string; terms: string[] }) {
  const cell = useRef<HTMLSpanElement | null>(null);
  useSidewaysSlide(cell, word);
  return (
    <span className="recordText slidingName" ref={cell}>
      <span className="slidingText">
        {highlightRuns(word, terms).map((run, index) => (run.highlighted ? <mark key={index}>{run.text}</mark> : <span key={index}>{run.text}</span>))}
      </span>
    </span>
  );
}

function PlaceholderRows({ count }: { count: number }) {
  return (
    <>
      {Array.from({ length: count }, (_, index) => (
        <div key={index} className="vocabularyRow recordRow placeholderRow" data-placeholder="true" aria-hidden="true" />
      ))}
    </>
  );
}

function WordDialog(props: {
  api: VelmoraFacade;
  language: string;
  notice: NoticeApi;
  editId: string | null;
  initialWord: string;
  onClose: () => void;
  onSaved: (words: HotWord[], edited: boolean) => void;
  onImported: () => void;
}) {
  const { api, language, notice, editId } = props;
  const [text, setText] = useState(props.initialWord);
  const [wordError, setWordError] = useState<string | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [fileError, setFileError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [added, setAdded] = useState(0);
  const [result, setResult] = useState<ImportResult | null>(null);
  const chooser = useRef<HTMLInputElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  useFocusReturn();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    const handler = (event: KeyboardEvent) => event.key === 'Escape' && !busy && props.onClose();
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [busy, props]);

  const take = (chosen: File | undefined) => {
    if (chosen === undefined || busy) return;
    const error = checkFileChoice(chosen);
    if (error !== null) {
      setFile(null);
      setFileError(say(language, error.zh, error.en));
      return;
    }
    setFileError(null);
    setFile(chosen);
  };

  const saveWords = async (): Promise<boolean> => {
    if (editId !== null) {
      const word = text.trim();
      const error = checkWord(word);
      if (error !== null) {
        setWordError(say(language, error.zh, error.en));
        return false;
      }
      const answer = asHotWords([await api.updateHotWord(editId, word, { errorMode: 'local' })]);
      if (answer.length !== 1) throw new Error('incomplete answer');
      if (!alive.current) return false;
      props.onSaved(answer, true);
      void trackAction('vocabulary_edit', { entry: 'vocabulary', result: 'success' });
      return true;
    }
    const checked = checkWordsToAdd(text);
    if (!checked.ok) {
      setWordError(say(language, checked.error.zh, checked.error.en));
      return false;
    }
    if (checked.words.length === 0) return true;
    const answer = await api.createHotWords(checked.words.map((word) => ({ word, addSource: 'MANUAL' })), { errorMode: 'local' });
    if (!addAnswerComplete(checked.words, answer)) throw new Error('incomplete answer');
    if (!alive.current) return false;
    props.onSaved(asHotWords(answer), false);
    setText('');
    setAdded((count) => count + checked.words.length);
    void trackAction('vocabulary_add', { entry: 'vocabulary', result: 'success' });
    return true;
  };

  const submit = async () => {
    if (busy || result !== null || (text.trim() === '' && file === null)) return;
    setBusy(true);
    try {
      let bytes: Uint8Array | null = null;
      if (file !== null) {
        try {
          bytes = new Uint8Array(await file.arrayBuffer());
        } catch {
          setFileError(say(language, T.unreadable.zh, T.unreadable.en));
          return;
        }
        if (!isStrictUtf8(bytes)) {
          setFileError(say(language, FILE_NOT_UTF8.zh, FILE_NOT_UTF8.en));
          return;
        }
      }
      if (text.trim() !== '') {
        let saved = false;
        try {
          saved = await saveWords();
        } catch (error) {
          if (alive.current) {
            setWordError(null);
            notice.warning(vocabularyErrorText(error, T.save, language));
          }
          return;
        }
        if (!saved) return;
        if (file === null) {
          props.onClose();
          return;
        }
      }
      if (file !== null && bytes !== null) {
        let answer: ImportResult;
        try {
          answer = ((await api.importHotWords(file.name, [...bytes], { errorMode: 'local' })) ?? {}) as ImportResult;
        } catch (error) {
          if (!alive.current) return;
          if (toAppRequestError(error).code === 'VELMORA_AUTH_SIGNED_OUT_HANDLED') props.onClose();
          else notice.warning(vocabularyErrorText(error, T.import, language));
          return;
        }
        if (!alive.current) return;
        props.onImported();
        void trackAction('vocabulary_import', {
          entry: 'vocabulary',
          created_count: answer.createdCount ?? 0,
          duplicate_count: answer.duplicateCount ?? 0,
          failed_count: answer.failedCount ?? 0,
        });
        if (alive.current) setResult(answer);
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  return (
    <div className="dialogBackdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && props.onClose()}>
      <div className="modalDialog wordDialog" ref={box} onKeyDown={(event) => keepTabInside(event, box.current)} role="dialog" aria-modal="true" aria-label={editId === null ? say(language, '添加新词', 'Add new words') : say(language, '编辑词条', 'Edit entry')}>
        <div className="dialogTitleRow">
          <h2>{editId === null ? say(language, '添加新词', 'Add new words') : say(language, '编辑词条', 'Edit entry')}</h2>
          <button type="button" aria-label={say(language, '关闭', 'Close')} disabled={busy} onClick={props.onClose}>
            ×
          </button>
        </div>
        {result !== null ? (
          <div className="importResult">
            <h3>{say(language, '导入完成', 'Import complete')}</h3>
            <dl>
              <dt>{say(language, '总行数', 'Total lines')}</dt>
              <dd>{count(result.totalLines)}</dd>
              <dt>{say(language, '成功新增', 'Created')}</dt>
              <dd>{count(result.createdCount)}</dd>
              <dt>{say(language, '重复更新', 'Duplicates')}</dt>
              <dd>{count(result.duplicateCount)}</dd>
              <dt>{say(language, '导入失败', 'Failed')}</dt>
              <dd className={count(result.failedCount) > 0 ? 'marked' : undefined}>{count(result.failedCount)}</dd>
            </dl>
            {Array.isArray(result.failures) && result.failures.length > 0 ? (
              <>
                <h4>{say(language, '逐行失败原因', 'Failure details')}</h4>
                <ul>
                  {result.failures.map((failure, index) => (
                    <li key={index}>
                      {fill(say(language, '第 {{value0}} 行', 'Line {{value0}}'), count(failure.line))} {failure.word ?? ''}{' '}
                      {say(language, '词条格式不符合要求，请检查后重试。', 'The entry format is not supported. Check it and try again.')}
                    </li>
                  ))}
                </ul>
              </>
            ) : null}
            <div className="dialogButtons">
              <button type="button" autoFocus onClick={() => { setFile(null); setResult(null); setAdded(0); setWordError(null); setFileError(null); }}>
                {say(language, '继续添加', 'Add more')}
              </button>
              <button type="button" className="primary" onClick={props.onClose}>
                {say(language, '完成', 'Done')}
              </button>
            </div>
          </div>
        ) : (
          <>
            <input
              autoFocus
              aria-label={say(language, '热词', 'Hot word')}
              placeholder={editId === null ? say(language, '输入热词，例如Velmora，多个词请用空格分隔', 'Separate words with spaces (multiple spaces work too)') : say(language, '输入热词', 'Enter a word')}
              value={text}
              disabled={busy}
              onChange={(event) => {
                setText(event.target.value);
                setWordError(null);
              }}
              onKeyDown={(event) => event.key === 'Enter' && !event.nativeEvent.isComposing && void submit()}
            />
            {wordError !== null ? <p role="alert" className="wordError">{wordError}</p> : null}
            {added > 0 ? <p role="status">{fill(say(language, '已添加 {{value0}} 个词条', added > 1 ? 'Added {{value0}} entries' : 'Added {{value0}} entry'), added)}</p> : null}
            {editId === null ? (
              <div
                className={`dropZone${dragging ? ' active' : ''}`}
                data-drop-zone="true"
                onClick={() => chooser.current?.click()}
                onDragOver={(event) => {
                  event.preventDefault();
                  setDragging(true);
                }}
                onDragLeave={() => setDragging(false)}
                onDrop={(event) => {
                  event.preventDefault();
                  setDragging(false);
                  take(event.dataTransfer.files[0]);
                }}
              >
                <input ref={chooser} type="file" accept=".txt" hidden aria-label="TXT" onChange={(event) => take(event.target.files?.[0])} />
                {file === null ? (
                  <>
                    <p>{say(language, '点击选择或拖拽 TXT 文件到这里', 'Click to choose or drag a TXT file here')}</p>
                    <p>{say(language, 'TXT · 最大 1 MB · 每行一个词条', 'TXT · Up to 1 MB · One entry per line')}</p>
                  </>
                ) : (
                  <p className="chosenFile" onClick={(event) => event.stopPropagation()}>
                    <span className="fileName">{file.name}</span> <span className="fileSize">{fileSizeLabel(file.size)}</span>
                    <button type="button" onClick={() => chooser.current?.click()}>
                      {say(language, '重新选择', 'Choose again')}
                    </button>
                    <button type="button" aria-label={say(language, '移除文件', 'Remove file')} onClick={() => setFile(null)}>
                      ×
                    </button>
                  </p>
                )}
              </div>
            ) : null}
            {fileError !== null ? <p role="alert" className="fileError">{fileError}</p> : null}
            <div className="dialogButtons">
              {busy ? <span>{file !== null ? say(language, '正在上传并解析…', 'Uploading and parsing…') : say(language, '正在保存…', 'Saving…')}</span> : null}
              <button type="button" className="primary" disabled={busy || (text.trim() === '' && file === null)} onClick={() => void submit()}>
                {editId === null ? say(language, '确定添加', 'Add words') : say(language, '保存', 'Save')}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
