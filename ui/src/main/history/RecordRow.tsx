// One record of the history pages: its time, its text with search matches marked, a failure
// label, and its actions (copy, and a menu with retry, audio saving and delete).
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { failureLabel } from '../../recorder/failurePresentation.ts';
import { say } from '../../text/say.ts';
import { CopyIcon } from '../../shell/CopyIcon.tsx';
import { rowTime } from './dates.ts';
import { rowMenuSide, scrollViewport, type MenuSide } from './rowMenu.ts';
import {
  canRetry,
  failedShownText,
  hasSaveableAudio,
  highlightRuns,
  isFailed,
  isOpenable,
  normalizeMode,
  type HistoryItem,
} from './records.ts';

export interface RecordOps {
  openDetail: (id: string) => void;
  copyResult: (id: string) => void;
  deleteOne: (id: string) => void;
  saveAudio: (id: string) => void;
  retry: (id: string) => Promise<void>;
  // Held by the frame, not the row: a row scrolled out of the list is unmounted while its retry runs.
  retrying: (id: string) => boolean;
}

function Marked({ text, terms }: { text: string; terms: string[] }) {
  return (
    <>
      {highlightRuns(text, terms).map((run, index) => (run.highlighted ? <mark key={index}>{run.text}</mark> : <span key={index}>{run.text}</span>))}
    </>
  );
}

function FailureLabel({ item, language }: { item: HistoryItem; language: string }) {
  return (
    <span className="recordFailure">
      <span aria-hidden="true">⚠</span> {failureLabel(item, language)}
    </span>
  );
}

export function modeLabel(mode: string, language: string): string {
  const normal = normalizeMode(mode);
  if (normal === 'dictate') return say(language, '口述', 'Dictation');
  if (normal === 'translate') return say(language, '翻译', 'Translate');
  return mode;
}

interface RowProps {
  item: HistoryItem;
  terms: string[];
  language: string;
  ops: RecordOps;
  showMode?: boolean;
  selecting?: boolean;
  selected?: boolean;
  toggleDisabled?: boolean;
  onToggle?: (id: string) => void;
  menuOpen: boolean;
  onMenu: (id: string | null) => void;
}

export const RecordRow = memo(function RecordRow(props: RowProps) {
  const { item, terms, language, ops, menuOpen } = props;
  const retrying = ops.retrying(item.id);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const failed = isFailed(item);
  const hasError = typeof item.error === 'string' && item.error.trim() !== '';
  const translate = normalizeMode(item.mode) === 'translate';
  const time = rowTime(item.createdAt, language);
  // The menu's side, measured before it is painted and again on resize and on any scroll.
  const [menuSide, setMenuSide] = useState<MenuSide>('down');
  useLayoutEffect(() => {
    if (!menuOpen) return undefined;
    const place = () => {
      const anchor = menuRef.current;
      const menu = anchor?.querySelector<HTMLElement>('.recordMenu');
      const button = anchor?.querySelector<HTMLElement>('button');
      if (!anchor || !menu || !button) return;
      setMenuSide(rowMenuSide(button.getBoundingClientRect(), scrollViewport(anchor), menu.offsetHeight));
    };
    place();
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
    };
  }, [menuOpen]);
  useEffect(() => {
    if (!menuOpen) return undefined;
    const close = (event: PointerEvent) => {
      if (menuRef.current !== null && !menuRef.current.contains(event.target as Node)) props.onMenu(null);
    };
    document.addEventListener('pointerdown', close, true);
    return () => document.removeEventListener('pointerdown', close, true);
  }, [menuOpen, props]);

  let content;
  if (hasError) {
    content = (
      <span className="recordText failed">
        <Marked text={failedShownText(item, terms)} terms={terms} />
        <FailureLabel item={item} language={language} />
      </span>
    );
  } else if (translate && (item.result ?? '') !== '') {
    // A translation whose audio could not be kept says so on its result's line, ahead of the
    // result, where a long result cannot push it out of sight.
    content = (
      <span className="recordText translation">
        <span className="recordSource">
          <Marked text={(item.source ?? '') === '' ? '—' : (item.source ?? '')} terms={terms} />
        </span>
        <span className="recordResult">
          {failed ? (
            <>
              <FailureLabel item={item} language={language} />{' '}
            </>
          ) : null}
          <Marked text={item.result ?? ''} terms={terms} />
        </span>
      </span>
    );
  } else {
    const text = [item.error, item.result, item.source].find((value) => typeof value === 'string' && value !== '') ?? '—';
    content = (
      <span className="recordText">
        <Marked text={text} terms={terms} />
        {failed ? <FailureLabel item={item} language={language} /> : null}
      </span>
    );
  }

  const openable = isOpenable(item);
  const activate = () => {
    if (props.selecting) {
      if (!props.toggleDisabled) props.onToggle?.(item.id);
      return;
    }
    if (openable) ops.openDetail(item.id);
  };

  return (
    <div className={`recordRow${props.selected ? ' selected' : ''}`} data-record-id={item.id} onClick={activate}>
      {props.selecting ? (
        <input
          type="checkbox"
          className="recordCheck"
          aria-label={`${say(language, '选择记录', 'Select record')} ${time}`}
          checked={props.selected === true}
          disabled={props.toggleDisabled}
          onClick={(event) => event.stopPropagation()}
          onChange={() => props.onToggle?.(item.id)}
        />
      ) : null}
      <span className="recordTime">{time}</span>
      {props.showMode ? <span className="recordMode">{modeLabel(item.mode, language)}</span> : null}
      {content}
      {props.selecting ? null : (
        <span className="recordActions" onClick={(event) => event.stopPropagation()}>
          {(item.result ?? '') !== '' ? (
            <button type="button" className="recordCopy" aria-label={say(language, '复制结果', 'Copy result')} onClick={() => ops.copyResult(item.id)}>
              <CopyIcon />
            </button>
          ) : null}
          <span className="recordMenuAnchor" ref={menuRef}>
            <button type="button" aria-label={say(language, '更多操作', 'More actions')} aria-expanded={menuOpen} aria-haspopup="menu" onClick={() => props.onMenu(menuOpen ? null : item.id)}>
              ⋯
            </button>
            {menuOpen ? (
              <span className="recordMenu" role="menu" data-side={menuSide}>
                {canRetry(item) ? (
                  <button
                    type="button"
                    role="menuitem"
                    disabled={retrying}
                    onClick={() => void ops.retry(item.id)}
                  >
                    {retrying ? say(language, '重试中', 'Retrying') : say(language, '重试', 'Retry')}
                  </button>
                ) : null}
                {hasSaveableAudio(item) ? (
                  <button type="button" role="menuitem" onClick={() => { props.onMenu(null); ops.saveAudio(item.id); }}>
                    {say(language, '保存音频', 'Save audio')}
                  </button>
                ) : null}
                <button type="button" role="menuitem" className="danger" onClick={() => { props.onMenu(null); ops.deleteOne(item.id); }}>
                  {say(language, '删除', 'Delete')}
                </button>
              </span>
            ) : null}
          </span>
        </span>
      )}
    </div>
  );
});

export function ListFooter({ loading, failed, hasMore, language, onMore }: { loading: boolean; failed: boolean; hasMore: boolean; language: string; onMore: () => void }) {
  if (loading) return <div className="listFooter">{say(language, '正在加载记录…', 'Loading history…')}</div>;
  if (failed) {
    return (
      <div className="listFooter">
        <span role="alert">{say(language, '加载记录失败', 'Could not load history')}</span>
        <button type="button" onClick={onMore}>
          {say(language, '重试', 'Retry')}
        </button>
      </div>
    );
  }
  if (hasMore) {
    return (
      <div className="listFooter">
        <button type="button" onClick={onMore}>
          {say(language, '加载更多', 'Load more')}
        </button>
      </div>
    );
  }
  return null;
}
