// The hot-word toast window: it draws only what the recorder window sends it, and answers with
// the user's action. Its state is the current presentation and nothing else.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { VelmoraFacade } from '../facade/facade.ts';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import type { WindowEvents } from './windowEvents.ts';
import { say } from '../text/say.ts';
import { RECORDER_LABEL, TOAST_EVENTS, type Presentation, type ToastAction } from './recorderFeed.ts';
import '../styles/hotWordToast.css';


const characters = (text: string) => Array.from(text).length;

export function singleWordToastWidth(word: string): number {
  return Math.min(352, 328 + 14 * Math.max(0, characters(word) - 6));
}

// What the window accepts as a presentation; anything else clears it.
export function readPresentation(value: unknown): Presentation {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  const language = record.language === 'en' ? 'en' : 'zh';
  const autoDismissMs = typeof record.autoDismissMs === 'number' && record.autoDismissMs >= 0 ? record.autoDismissMs : 0;
  if (record.kind === 'config') {
    if (typeof record.eventId !== 'string' || typeof record.scope !== 'string') return null;
    return { kind: 'config', scope: record.scope, eventId: record.eventId, message: typeof record.message === 'string' ? record.message : '', language, autoDismissMs };
  }
  const group = record.group as Record<string, unknown> | undefined;
  if (typeof group !== 'object' || group === null || typeof group.correctionId !== 'string' || !Array.isArray(group.words)) return null;
  const words = group.words.filter(
    (item): item is { id: string; correctionId: string; hotWordId: string; word: string } =>
      typeof item === 'object' && item !== null && typeof item.id === 'string' && typeof item.word === 'string',
  );
  if (words.length === 0) return null;
  return { language, autoDismissMs, group: { id: String(group.id ?? group.correctionId), correctionId: group.correctionId, words } };
}

// The close ring empties over the presentation's time; the pointer over the toast holds it.
function useCountdown(durationMs: number, key: string, onEnd: () => void): { paused: boolean; hold(on: boolean): void } {
  const [paused, setPaused] = useState(false);
  const remaining = useRef(durationMs);
  const end = useRef(onEnd);
  end.current = onEnd;
  useEffect(() => {
    remaining.current = durationMs;
    setPaused(false);
  }, [durationMs, key]);
  useEffect(() => {
    if (durationMs <= 0 || paused) return undefined;
    const startedAt = performance.now();
    const timer = setTimeout(() => end.current(), remaining.current);
    return () => {
      clearTimeout(timer);
      remaining.current = Math.max(0, remaining.current - (performance.now() - startedAt));
    };
  }, [durationMs, key, paused]);
  return { paused, hold: setPaused };
}

export function HotWordToastWindow({ api, events }: { api: Pick<VelmoraFacade, 'setHotWordToastVisible'>; events: WindowEvents }) {
  const [presentation, setPresentation] = useState<Presentation>(null);

  useEffect(() => {
    const sendReady = (phase: string) => {
      traceInfo('personalization', phase, {});
      events.emitTo(RECORDER_LABEL, TOAST_EVENTS.ready).catch(() => traceWarn('personalization', 'hot-word-toast-ready-failed', {}));
    };
    let listening = 0;
    const bothListening = () => {
      listening += 1;
      if (listening === 2) sendReady('hot-word-toast-renderer-ready');
    };
    // A window that cannot listen never says it is ready: the recorder keeps its presentation.
    const failed = (event: string) => () => traceWarn('personalization', 'hot-word-toast-listen-failed', { event });
    const stops = [
      events.listen<unknown>(TOAST_EVENTS.show, (payload) => setPresentation(readPresentation(payload)), bothListening, failed(TOAST_EVENTS.show)),
      events.listen<unknown>(TOAST_EVENTS.probe, () => sendReady('hot-word-toast-ready-probe-received'), bothListening, failed(TOAST_EVENTS.probe)),
    ];
    return () => stops.forEach((stop) => stop());
  }, [events]);

  const act = useCallback(
    (action: ToastAction) => {
      setPresentation(null);
      events.emitTo(RECORDER_LABEL, TOAST_EVENTS.action, action).catch(() => traceWarn('personalization', 'hot-word-toast-action-failed', { type: action.type }));
    },
    [events],
  );
  const close = useCallback(() => {
    if (presentation === null) return;
    if ('group' in presentation) act({ type: 'dismiss', correctionId: presentation.group.correctionId });
    else act({ type: 'config-dismiss', eventId: presentation.eventId, scope: presentation.scope });
  }, [act, presentation]);

  const key = presentation === null ? '' : JSON.stringify(presentation);
  const first = useRef(true);
  useEffect(() => {
    // Nothing shown at start needs no call; every later change of what is shown does.
    if (first.current && key === '') return;
    first.current = false;
    api.setHotWordToastVisible(key !== '').catch(() => traceWarn('personalization', 'hot-word-toast-visibility-failed', {}));
  }, [api, key]);
  const countdown = useCountdown(presentation?.autoDismissMs ?? 0, key, close);
  if (presentation === null) return <main className="hotWordToastShell" data-role="hot-word-toast" />;

  const language = presentation.language;
  const words = 'group' in presentation ? presentation.group.words : [];
  const only = words.length === 1 ? words[0] : undefined;
  const width = only !== undefined ? singleWordToastWidth(only.word) : undefined;
  return (
    <main className="hotWordToastShell" data-role="hot-word-toast">
      <section
        className="hotWordToast"
        data-kind={'group' in presentation ? (words.length === 1 ? 'single' : 'list') : 'config'}
        data-countdown={countdown.paused ? 'paused' : 'running'}
        style={width !== undefined ? { width } : undefined}
        onPointerEnter={() => countdown.hold(true)}
        onPointerLeave={() => countdown.hold(false)}
      >
        {'group' in presentation ? (
          only !== undefined ? (
            <div className="hotWordToastRow">
              <p className="hotWordToastText">{say(language, `「${only.word}」已加入词典`, `“${only.word}” added to dictionary`)}</p>
              <button type="button" className="hotWordToastUndo" onClick={() => act({ type: 'undo', correctionId: only.correctionId, itemId: only.id })}>
                {say(language, '撤销', 'Undo')}
              </button>
            </div>
          ) : (
            <WordList language={language} words={words} onUndo={(item) => act({ type: 'undo', correctionId: item.correctionId, itemId: item.id })} />
          )
        ) : (
          <p className="hotWordToastText">{presentation.message}</p>
        )}
        <CloseRing language={language} durationMs={presentation.autoDismissMs} paused={countdown.paused} runKey={key} onClose={close} />
      </section>
    </main>
  );
}

function WordList({
  language,
  words,
  onUndo,
}: {
  language: string;
  words: Array<{ id: string; correctionId: string; word: string }>;
  onUndo: (item: { id: string; correctionId: string }) => void;
}) {
  const list = useRef<HTMLUListElement>(null);
  const [more, setMore] = useState(false);
  const measure = useCallback(() => {
    const element = list.current;
    if (element !== null) setMore(element.scrollHeight - element.clientHeight - element.scrollTop > 1);
  }, []);
  useEffect(measure, [measure, words]);
  // The turn is the list's alone: React's wheel listener is passive, and the browser's own
  // scroll on top of this one moved the list twice as far.
  useEffect(() => {
    const element = list.current;
    if (element === null) return undefined;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const unit = event.deltaMode === 1 ? 32 : event.deltaMode === 2 ? element.clientHeight : 1;
      element.scrollTop += event.deltaY * unit;
      measure();
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [measure]);
  return (
    <div className="hotWordToastGroup">
      <p className="hotWordToastHeader">
        {say(language, `已识别 (${words.length}个) 词汇，将自动加入到词典`, `${words.length} terms recognized and added to dictionary`)}
      </p>
      <ul className="hotWordToastList" ref={list} onScroll={measure}>
        {words.map((item) => (
          <li key={item.id} className="hotWordToastRow">
            <span className="hotWordToastWord">{`「${item.word}」`}</span>
            <button type="button" className="hotWordToastUndo" onClick={() => onUndo(item)}>
              {say(language, '撤销', 'Undo')}
            </button>
          </li>
        ))}
      </ul>
      {more ? <span className="hotWordToastMore" aria-hidden="true" /> : null}
    </div>
  );
}

function CloseRing({ language, durationMs, paused, runKey, onClose }: { language: string; durationMs: number; paused: boolean; runKey: string; onClose: () => void }) {
  const circumference = 2 * Math.PI * 9;
  return (
    <button type="button" className="hotWordToastClose" aria-label={say(language, '关闭', 'Close')} title={say(language, '关闭', 'Close')} onClick={onClose}>
      <svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true">
        {durationMs > 0 ? (
          <circle
            key={runKey}
            className="hotWordToastRing"
            cx="12"
            cy="12"
            r="9"
            strokeDasharray={circumference}
            style={{ animationDuration: `${durationMs}ms`, animationPlayState: paused ? 'paused' : 'running', ['--ring-length' as string]: `${circumference}` }}
          />
        ) : null}
        <path d="M8.5 8.5l7 7M15.5 8.5l-7 7" className="hotWordToastCross" />
      </svg>
    </button>
  );
}
