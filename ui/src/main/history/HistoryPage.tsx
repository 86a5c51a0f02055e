// The history page: filter tabs, search, the more menu, the retention card, the virtual
// timeline of day groups, and selection with batch delete and export.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { trackAction, trackTabView } from '../../reporting/telemetry.ts';
import { AppSelect, type AppSelectOption } from '../components/AppSelect.tsx';
import { ConfirmDialog } from '../components/ConfirmDialog.tsx';
import { PageHeader, SegmentedTabs, ToolbarIconButton } from '../../components/PageParts.tsx';
import { fill, say } from '../../text/say.ts';
import { groupByDay } from './dates.ts';
import { ListFooter, RecordRow, type RecordOps } from './RecordRow.tsx';
import { rowHeight, searchTerms } from './records.ts';
import { usePagedList, type HistorySource } from './source.ts';
import { layoutTimeline, sliceKey, visibleSlice } from './virtualList.ts';

export type HistoryFilter = 'all' | 'dictate' | 'translate';

export interface HistoryPageOps extends RecordOps {
  deleteMany: (ids: string[]) => Promise<void>;
  exportMany: (ids: string[]) => Promise<boolean>;
  changeRetention: (keep: boolean, days: number | null) => void;
  askClear: (filter: HistoryFilter) => void;
}

function retentionOptions(language: string, shown: string): AppSelectOption[] {
  const options = [
    { value: 'forever', label: say(language, '永久', 'Forever') },
    { value: '1', label: say(language, '24 小时', '24 hours') },
    { value: '7', label: say(language, '7 天', '7 days') },
    { value: '30', label: say(language, '1 个月', '1 month') },
    { value: 'never', label: say(language, '不保存新记录', "Don't save new records") },
  ];
  // A stored number of days the list does not offer still shows as itself.
  return options.some((option) => option.value === shown) ? options : [...options, { value: shown, label: shown }];
}

export function retentionValue(keepHistory: boolean, days: unknown): string {
  if (!keepHistory) return 'never';
  return typeof days === 'number' && Number.isFinite(days) ? String(days) : 'forever';
}

export function HistoryPage({
  source,
  language,
  ops,
  settings,
  retentionBusy,
  now,
}: {
  source: HistorySource;
  language: string;
  ops: HistoryPageOps;
  settings: { keepHistory: boolean; historyRetentionDays?: unknown };
  retentionBusy: boolean;
  now: () => Date;
}) {
  const [filter, setFilter] = useState<HistoryFilter>('all');
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [moreOpen, setMoreOpen] = useState(false);
  const [menuId, setMenuId] = useState<string | null>(null);
  const [selectMode, setSelectMode] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [allIds, setAllIds] = useState<string[] | null>(null);
  const [selectingAll, setSelectingAll] = useState(false);
  const [selectFailed, setSelectFailed] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleteFailed, setDeleteFailed] = useState(false);
  const selectionEpoch = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const query = useMemo(() => ({ mode: filter, query: search }), [filter, search]);
  const { state, loadMore } = usePagedList(source, query);
  const terms = useMemo(() => searchTerms(search), [search]);
  const busy = deleting || exporting || selectingAll;
  const inSelection = selectMode || selected.size > 0;

  // A new filter, search or account forgets the selection and its dialog.
  useEffect(() => {
    selectionEpoch.current += 1;
    setSelected(new Set());
    setSelectMode(false);
    setAllIds(null);
    setDeleteOpen(false);
    setSelectFailed(false);
  }, [filter, search, source.scopeKey]);

  useEffect(() => {
    void trackTabView('history_filter', filter, { entry: 'history' });
  }, [filter]);

  const listed = state.items.length;
  useEffect(() => {
    if (search.trim() === '') return undefined;
    const timer = setTimeout(() => void trackAction('history_search', { entry: 'history', result_count: listed }), 500);
    return () => clearTimeout(timer);
  }, [search, listed]);

  const toggle = useCallback((id: string) => {
    setSelected((held) => {
      const next = new Set(held);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const allChecked = listed > 0 && state.items.every((item) => selected.has(item.id)) && allIds !== null && allIds.every((id) => selected.has(id));
  const selectAll = async () => {
    if (busy) return;
    if (allChecked) {
      setSelected(new Set());
      return;
    }
    const epoch = selectionEpoch.current;
    setSelectingAll(true);
    setSelectFailed(false);
    try {
      const ids = await source.loadIds({ mode: filter, query: search });
      if (!mounted.current || epoch !== selectionEpoch.current) return;
      const list = Array.isArray(ids) ? ids.filter((id): id is string => typeof id === 'string') : [];
      setAllIds(list);
      setSelected(new Set(list));
    } catch {
      if (mounted.current && epoch === selectionEpoch.current) setSelectFailed(true);
    } finally {
      if (mounted.current) setSelectingAll(false);
    }
  };

  const leaveSelection = useCallback(() => {
    setSelected(new Set());
    setSelectMode(false);
  }, []);

  const confirmDelete = async () => {
    if (deleting) return;
    const epoch = selectionEpoch.current;
    setDeleting(true);
    setDeleteFailed(false);
    try {
      await ops.deleteMany([...selected]);
      if (!mounted.current || epoch !== selectionEpoch.current) return;
      setDeleteOpen(false);
      leaveSelection();
    } catch {
      if (mounted.current && epoch === selectionEpoch.current) setDeleteFailed(true);
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  const exportSelected = async () => {
    if (busy || selected.size === 0) return;
    const epoch = selectionEpoch.current;
    setExporting(true);
    try {
      const done = await ops.exportMany([...selected]);
      if (done && mounted.current && epoch === selectionEpoch.current) leaveSelection();
    } catch {
      // The frame shows the export failure.
    } finally {
      if (mounted.current) setExporting(false);
    }
  };

  const closeDeleteDialog = useCallback(() => {
    if (!deleting) setDeleteOpen(false);
  }, [deleting]);

  useEffect(() => {
    if (!inSelection || deleteOpen) return undefined;
    // The frame's dialogs (the retention change) are open over the page too, and Escape is theirs.
    const handler = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !busy && document.querySelector('[role="dialog"][aria-modal="true"]') === null) leaveSelection();
    };
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [inSelection, deleteOpen, busy, leaveSelection]);

  // A press outside the more menu (and its button) closes it.
  const moreArea = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!moreOpen) return undefined;
    const handler = (event: PointerEvent) => {
      if (!moreArea.current?.contains(event.target as Node)) setMoreOpen(false);
    };
    document.addEventListener('pointerdown', handler);
    return () => document.removeEventListener('pointerdown', handler);
  }, [moreOpen]);

  // A press outside the search, the timeline, the selection bar and dialogs clears the search.
  const searchArea = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!searchOpen) return undefined;
    const handler = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (target?.closest('.historySearch, .historyTimeline, .selectionToolbar, [role="dialog"]')) return;
      setSearch('');
      setSearchOpen(false);
    };
    document.addEventListener('pointerdown', handler);
    return () => document.removeEventListener('pointerdown', handler);
  }, [searchOpen]);

  const retention = retentionValue(settings.keepHistory, settings.historyRetentionDays);
  const chooseRetention = (value: string) => {
    if (value === 'never') ops.changeRetention(false, typeof settings.historyRetentionDays === 'number' ? settings.historyRetentionDays : null);
    else if (value === 'forever') ops.changeRetention(true, null);
    else ops.changeRetention(true, Number(value));
  };

  const filterOptions: Array<{ value: HistoryFilter; label: string }> = [
    { value: 'all', label: say(language, '全部', 'All') },
    { value: 'dictate', label: say(language, '口述', 'Dictation') },
    { value: 'translate', label: say(language, '翻译', 'Translate') },
  ];

  const toolbar = inSelection ? (
    <div className="selectionToolbar" role="toolbar" aria-label={say(language, '批量选择', 'Select records')}>
      <label className="selectAll">
        <input
          type="checkbox"
          aria-label={say(language, '全选筛选结果', 'Select all filtered records')}
          checked={allChecked}
          ref={(element) => {
            if (element) element.indeterminate = !allChecked && selected.size > 0;
          }}
          disabled={busy}
          onChange={() => void selectAll()}
        />
        <span className="selectionCount">{fill(say(language, '已选 {{value0}} 项', '{{value0}} selected'), selected.size)}</span>
      </label>
      {selectFailed ? <span role="alert">{say(language, '选择失败，请重试', 'Selection failed. Try again.')}</span> : null}
      <button type="button" aria-label={say(language, '取消选择', 'Cancel selection')} disabled={busy} onClick={leaveSelection}>
        {say(language, '取消', 'Cancel')}
      </button>
      <button type="button" aria-label={say(language, '导出所选', 'Export selected')} disabled={busy || selected.size === 0} onClick={() => void exportSelected()}>
        {exporting ? say(language, '导出中', 'Exporting') : say(language, '导出', 'Export')}
      </button>
      <button
        type="button"
        className="danger"
        aria-label={say(language, '删除所选', 'Delete selected')}
        disabled={busy || selected.size === 0}
        onClick={() => {
          setDeleteFailed(false);
          setDeleteOpen(true);
        }}
      >
        {say(language, '删除', 'Delete')}
      </button>
    </div>
  ) : (
    <>
      <SegmentedTabs
        label={say(language, '历史筛选', 'History filters')}
        options={filterOptions}
        value={filter}
        onChange={(value) => {
          setFilter(value);
          void trackAction('history_filter', { entry: 'history', filter: value });
        }}
      />
      <div className="historySearch" ref={searchArea}>
        {searchOpen ? (
          <>
            <input
              autoFocus
              type="search"
              placeholder={say(language, '搜索历史', 'Search history')}
              aria-label={say(language, '搜索历史', 'Search history')}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
            {search !== '' ? (
              <button type="button" aria-label={say(language, '清空搜索', 'Clear search')} onClick={() => setSearch('')}>
                ×
              </button>
            ) : null}
          </>
        ) : (
          <ToolbarIconButton icon="search" label={say(language, '搜索历史', 'Search history')} onClick={() => setSearchOpen(true)} />
        )}
      </div>
      <div className="historyMore" ref={moreArea}>
        <ToolbarIconButton icon="more" label={say(language, '更多操作', 'More actions')} active={moreOpen} onClick={() => setMoreOpen((open) => !open)} />
        {moreOpen ? (
          <div className="historyMoreMenu" role="menu">
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMoreOpen(false);
                setSelectMode(true);
              }}
            >
              {say(language, '批量选择', 'Select records')}
            </button>
            <button
              type="button"
              role="menuitem"
              className="danger"
              onClick={() => {
                setMoreOpen(false);
                ops.askClear(filter);
              }}
            >
              {say(language, '清空历史', 'Clear history')}
            </button>
          </div>
        ) : null}
      </div>
    </>
  );

  return (
    <section className="historyPage" data-page="history">
      <PageHeader title={say(language, '历史', 'History')} toolbar={toolbar} />
      <div className="retentionCard">
        <div>
          <strong>{say(language, '保存历史', 'Save history')}</strong>
          <p>{say(language, '历史记录仅保存在本地', 'History is stored only on this device.')}</p>
        </div>
        <AppSelect
          className="retentionSelect"
          variant="compact"
          label={say(language, '历史保存期限', 'History retention')}
          value={retention}
          disabled={retentionBusy || busy}
          onChange={chooseRetention}
          options={retentionOptions(language, retention)}
        />
      </div>
      <Timeline
        state={state}
        terms={terms}
        language={language}
        ops={ops}
        now={now}
        selecting={inSelection}
        selected={selected}
        toggleDisabled={busy}
        onToggle={toggle}
        menuId={menuId}
        onMenu={setMenuId}
        resetKey={`${filter}|${search}|${source.scopeKey}`}
        loadMore={loadMore}
        empty={
          filter !== 'all' || search.trim() !== '' ? (
            <div className="emptyState">
              <strong>{say(language, '没有匹配的历史记录', 'No matching history')}</strong>
              <p>{say(language, '尝试调整筛选条件或搜索内容。', 'Try changing the filter or search.')}</p>
              <button
                type="button"
                onClick={() => {
                  setFilter('all');
                  setSearch('');
                }}
              >
                {say(language, '清除筛选', 'Clear filters')}
              </button>
            </div>
          ) : (
            <div className="emptyState">
              <strong>{say(language, '还没有会话记录', 'No sessions yet')}</strong>
              <p>{say(language, '完成一次语音处理后，记录会显示在这里。', 'Complete a voice action to create your first record.')}</p>
            </div>
          )
        }
      />
      {deleteOpen ? (
        <ConfirmDialog
          title={fill(say(language, '删除选中的 {{value0}} 条记录？', 'Delete {{value0}} selected records?'), selected.size)}
          text={say(language, '所选记录及对应的本地录音将永久删除，无法恢复。', 'Selected records and their local recordings will be permanently deleted.')}
          cancel={say(language, '取消', 'Cancel')}
          confirm={deleting ? say(language, '删除中…', 'Deleting…') : say(language, '确认删除', 'Confirm delete')}
          busy={deleting}
          danger
          alert={deleteFailed ? <p role="alert">{say(language, '删除失败，记录未移除，请重试。', 'Could not delete the records. Try again.')}</p> : null}
          onCancel={closeDeleteDialog}
          onConfirm={() => void confirmDelete()}
        />
      ) : null}
    </section>
  );
}

function Timeline(props: {
  state: ReturnType<typeof usePagedList>['state'];
  terms: string[];
  language: string;
  ops: RecordOps;
  now: () => Date;
  selecting: boolean;
  selected: Set<string>;
  toggleDisabled: boolean;
  onToggle: (id: string) => void;
  menuId: string | null;
  onMenu: (id: string | null) => void;
  resetKey: string;
  loadMore: () => void;
  empty: React.ReactNode;
}) {
  const { state, language } = props;
  const scroller = useRef<HTMLDivElement | null>(null);
  const { now } = props;
  const groups = useMemo(() => groupByDay(state.items, now(), language), [state.items, language, now]);
  const layout = useMemo(() => layoutTimeline(groups.map((group) => group.items.map(rowHeight))), [groups]);
  // The window as last read; a scroll renders again only when the rows it covers change.
  const view = useRef({ top: 0, height: 800 });
  const [moved, markMoved] = useReducer((count: number) => count + 1, 0);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const slices = useMemo(() => visibleSlice(layout, view.current.top, view.current.height), [layout, moved]);
  const shownKey = sliceKey(slices);
  const held = useRef({ key: '', slices });
  if (held.current.key !== shownKey) held.current = { key: shownKey, slices };
  const layoutNow = useRef(layout);
  layoutNow.current = layout;

  useLayoutEffect(() => {
    const element = scroller.current;
    if (element === null) return undefined;
    let frame = 0;
    const read = () => {
      frame = 0;
      view.current = { top: element.scrollTop, height: element.clientHeight || 800 };
      if (sliceKey(visibleSlice(layoutNow.current, view.current.top, view.current.height)) !== held.current.key) markMoved();
    };
    // The frame's restore of a remembered position sends its own scroll event before the page
    // is painted: read at once, so that the first frame draws the rows at that position.
    const onScroll = (event: Event) => {
      props.onMenu(null);
      if (!event.isTrusted) read();
      else if (frame === 0) frame = requestAnimationFrame(read);
    };
    read();
    element.addEventListener('scroll', onScroll, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => read());
    observer?.observe(element);
    return () => {
      element.removeEventListener('scroll', onScroll);
      observer?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new filter, search, list or account starts at the top with every menu closed; the list
  // the page opens with keeps the position the frame gives it back.
  const shownList = useRef({ resetKey: props.resetKey, key: state.key });
  useEffect(() => {
    if (shownList.current.resetKey === props.resetKey && shownList.current.key === state.key) return;
    shownList.current = { resetKey: props.resetKey, key: state.key };
    if (scroller.current !== null) scroller.current.scrollTop = 0;
    props.onMenu(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.resetKey, state.key]);

  const nothing = state.items.length === 0 && !state.loading && !state.failed;
  return (
    <div className="historyTimeline" ref={scroller} data-page-scroller="true">
      {nothing ? props.empty : null}
      <div className="timelineBody" style={{ height: layout.totalHeight, position: 'relative' }}>
        {held.current.slices.map((slice) => {
          const group = groups[slice.group];
          const box = layout.groups[slice.group];
          if (group === undefined || box === undefined) return null;
          const before = (box.rowTops[slice.firstRow] ?? 0) - (box.rowTops[0] ?? 0);
          const after = (box.rowTops[box.rowTops.length - 1] ?? 0) - (box.rowTops[slice.endRow] ?? 0);
          return (
            <section key={group.key + slice.group} className="dayGroup" style={{ position: 'absolute', top: box.top, left: 0, right: 0, height: box.height }}>
              <h2 className="dayLabel">{group.label}</h2>
              <div style={{ height: before }} />
              {group.items.slice(slice.firstRow, slice.endRow).map((item) => (
                <div key={item.id} style={{ height: rowHeight(item) }}>
                  <RecordRow
                    item={item}
                    terms={props.terms}
                    language={language}
                    ops={props.ops}
                    selecting={props.selecting}
                    selected={props.selected.has(item.id)}
                    toggleDisabled={props.toggleDisabled}
                    onToggle={props.onToggle}
                    menuOpen={props.menuId === item.id}
                    onMenu={props.onMenu}
                  />
                </div>
              ))}
              <div style={{ height: after }} />
            </section>
          );
        })}
      </div>
      <ListFooter loading={state.loading} failed={state.failed} hasMore={state.cursor !== null} language={language} onMore={props.loadMore} />
    </div>
  );
}
