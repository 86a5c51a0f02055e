// The home page: the intro with the dictation shortcut, the two mode cards, and today's records.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Platform } from '../../platform/platform.ts';
import { ShortcutKeycaps } from '../../components/PageParts.tsx';
import { SearchIcon } from '../../shell/Icons.tsx';
import { fill, say } from '../../text/say.ts';
import { todayBounds } from './dates.ts';
import { ListFooter, modeLabel, RecordRow, type RecordOps } from './RecordRow.tsx';
import { searchTerms } from './records.ts';
import { usePagedList, type HistorySource } from './source.ts';

export interface HomeProps {
  source: HistorySource;
  language: string;
  platform: Platform;
  ops: RecordOps;
  dictateShortcuts: readonly string[];
  translateShortcuts: readonly string[];
  recording: { mode: string; status: string };
  pressedMode: string | null;
  onRecord: (mode: 'dictate' | 'translate') => void;
  onShowHistory: () => void;
  onReplayOnboarding: () => void;
  now: () => Date;
  guide?: React.ReactNode;
}

// The mode cards' marks, drawn like the window's other small icons: a line in the text colour at
// the text's size. Dictation is a microphone; translation a character beside a letter.
function ModeIcon({ mode }: { mode: 'dictate' | 'translate' }) {
  return (
    <svg width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round">
      {mode === 'dictate' ? (
        <>
          <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
          <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2M5.5 14.5h5" />
        </>
      ) : (
        <>
          <path d="M1.5 3.5h6M4.5 1.5v2M2.5 3.5c.6 2.4 2 4 4.5 5M6.5 3.5c-.6 2.4-2 4-4.5 5" />
          <path d="M8.5 14.5l3-7.5 3 7.5M9.6 12h3.8" />
        </>
      )}
    </svg>
  );
}

export function HomePage(props: HomeProps) {
  const { language } = props;
  const [filter, setFilter] = useState<'all' | 'dictate' | 'translate'>('all');
  const [filterOpen, setFilterOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [menuId, setMenuId] = useState<string | null>(null);
  const bounds = useMemo(() => todayBounds(props.now()), [props]);
  const query = useMemo(() => ({ mode: filter, query: search, ...bounds }), [filter, search, bounds]);
  const { state, loadMore } = usePagedList(props.source, query);
  const terms = useMemo(() => searchTerms(search), [search]);
  const searchArea = useRef<HTMLDivElement | null>(null);
  const filterArea = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const handler = (event: PointerEvent) => {
      const target = event.target as Node;
      if (searchOpen && searchArea.current !== null && !searchArea.current.contains(target)) {
        setSearch('');
        setSearchOpen(false);
      }
      if (filterOpen && filterArea.current !== null && !filterArea.current.contains(target)) setFilterOpen(false);
    };
    document.addEventListener('pointerdown', handler);
    return () => document.removeEventListener('pointerdown', handler);
  }, [searchOpen, filterOpen]);

  const active = (mode: string) => props.recording.mode === mode && (props.recording.status === 'recording' || props.recording.status === 'connecting');
  const card = (mode: 'dictate' | 'translate', hint: string, bindings: readonly string[], tone: 'blue' | 'green') => {
    const label = modeLabel(mode, language);
    return (
      <button
        type="button"
        className={`modeCard ${mode}${props.pressedMode === mode ? ' pressed' : ''}`}
        aria-label={fill(active(mode) ? say(language, '结束{{value0}}', 'Stop {{value0}}') : say(language, '开始{{value0}}', 'Start {{value0}}'), label)}
        data-pressed={props.pressedMode === mode}
        onClick={() => props.onRecord(mode)}
      >
        <span className="modeIcon" aria-hidden="true">
          <ModeIcon mode={mode} />
        </span>
        <strong>{label}</strong>
        <span className="modeHint">{hint}</span>
        <ShortcutKeycaps bindings={bindings.slice(0, 1)} platform={props.platform} tone={tone} />
      </button>
    );
  };

  const firstDictate = props.dictateShortcuts.filter((binding) => binding.trim() !== '').slice(0, 1);
  return (
    <section className="homePage" data-page="home">
      <header className="homeIntro">
        <h1>
          {say(language, '按下', 'Press')} <ShortcutKeycaps bindings={firstDictate} platform={props.platform} /> {say(language, '立即开始，释放你的键盘', 'to start and free your keyboard')}
        </h1>
        <button type="button" className="demoButton" onClick={props.onReplayOnboarding}>
          {say(language, '查看演示', 'View demo')} ?
        </button>
      </header>
      {props.guide}
      <div className="modeCards" role="group" aria-label={say(language, '处理模式', 'Processing modes')}>
        {card('dictate', say(language, '将你的想法变成文字', 'Turn your thoughts into text'), props.dictateShortcuts, 'blue')}
        {card('translate', say(language, '地道专业的转译', 'Natural, professional translation'), props.translateShortcuts, 'green')}
      </div>
      <section className="todayList">
        <div className="todayHeader">
          <h2>{say(language, '今天', 'Today')}</h2>
          <button type="button" aria-label={say(language, '查看全部历史', 'View all history')} onClick={props.onShowHistory}>
            →
          </button>
          {filter !== 'all' ? <span className="todayFilter">{modeLabel(filter, language)}</span> : null}
          <span className="pageTitleSpacer" />
          <div className="todaySearch" ref={searchArea}>
            {searchOpen ? (
              <>
                <input autoFocus type="search" placeholder={say(language, '搜索记录', 'Search')} value={search} onChange={(event) => setSearch(event.target.value)} />
                <button
                  type="button"
                  aria-label={say(language, '关闭搜索', 'Close search')}
                  onClick={() => {
                    setSearch('');
                    setSearchOpen(false);
                  }}
                >
                  ×
                </button>
              </>
            ) : (
              <button
                type="button"
                aria-label={say(language, '搜索记录', 'Search history')}
                onClick={() => {
                  setFilterOpen(false);
                  setMenuId(null);
                  setSearchOpen(true);
                }}
              >
                <SearchIcon />
              </button>
            )}
          </div>
          <div className="todayFilterMenu" ref={filterArea}>
            <button type="button" aria-label={say(language, '筛选记录', 'Filter history')} aria-expanded={filterOpen} onClick={() => setFilterOpen((open) => !open)}>
              ⚲
            </button>
            {filterOpen ? (
              <div role="menu">
                {(['all', 'dictate', 'translate'] as const).map((value) => (
                  <button
                    key={value}
                    type="button"
                    role="menuitemradio"
                    aria-checked={filter === value}
                    onClick={() => {
                      setFilter(value);
                      setFilterOpen(false);
                    }}
                  >
                    {value === 'all' ? say(language, '全部', 'All') : modeLabel(value, language)}
                  </button>
                ))}
              </div>
            ) : null}
          </div>
        </div>
        {state.items.map((item) => (
          <RecordRow key={item.id} item={item} terms={terms} language={language} ops={props.ops} showMode menuOpen={menuId === item.id} onMenu={setMenuId} />
        ))}
        {state.items.length === 0 && !state.loading && !state.failed ? (
          <div className="emptyState">
            {filter !== 'all' || search.trim() !== '' ? (
              <strong>{say(language, '没有匹配的记录', 'No matching history')}</strong>
            ) : (
              <>
                <strong>{say(language, '暂无转写记录', 'No transcriptions yet')}</strong>
                {firstDictate.length > 0 ? (
                  <p>
                    {say(language, '键盘按下', 'Press')} <ShortcutKeycaps bindings={firstDictate} platform={props.platform} /> {say(language, '立即开始', 'to start')}
                  </p>
                ) : null}
              </>
            )}
          </div>
        ) : null}
        <ListFooter loading={state.loading} failed={state.failed} hasMore={state.cursor !== null} language={language} onMore={loadMore} />
      </section>
    </section>
  );
}
