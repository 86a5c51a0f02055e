// The ask-result window: the question and the answer of an ask exchange that the host holds,
// each with a copy button. The texts are rendered as text, never as markup.

import { useEffect, useRef, useState } from 'react';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import { errorFields, textPreview } from '../diagnostics/sanitize.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { PRODUCT_NAME } from '../shell/product.ts';
import { handleWindowDragPress } from '../shell/windowDrag.ts';
import appIcon from '../assets/orvane-velmora-icon.png';

export interface AskAnswer {
  transcript: string;
  answer: string;
  createdAt?: unknown;
}

type CopyTarget = 'transcript' | 'answer';
const COPIED_MS = 1200;

export function readAskAnswer(value: unknown): AskAnswer | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  return {
    transcript: typeof record.transcript === 'string' ? record.transcript : '',
    answer: typeof record.answer === 'string' ? record.answer : '',
    createdAt: record.createdAt,
  };
}

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

// Copies through the host, and through the page's own clipboard when the host could not.
export async function copyAskText(
  api: Pick<VelmoraFacade, 'writeClipboard'>,
  target: CopyTarget,
  text: string,
  clipboard: ClipboardLike | null = typeof navigator === 'undefined' ? null : (navigator.clipboard ?? null),
  now: () => number = () => performance.now(),
): Promise<boolean> {
  if (text.trim() === '') return false;
  const started = now();
  const elapsedMs = () => Math.round(now() - started);
  const { textLength, textPreview: preview } = textPreview(text);
  traceInfo('ask-result', 'ask-copy-start', { target, textLength, textPreview: preview });
  let didCopy = false;
  try {
    didCopy = (await api.writeClipboard(text)) === true;
    traceInfo('ask-result', 'ask-copy-ipc-result', { target, elapsedMs: elapsedMs(), didCopy });
  } catch (error) {
    traceWarn('ask-result', 'ask-copy-ipc-failed', { target, elapsedMs: elapsedMs(), ...errorFields(error) });
  }
  if (!didCopy && clipboard !== null) {
    try {
      await clipboard.writeText(text);
      didCopy = true;
      traceInfo('ask-result', 'ask-copy-browser-fallback', { target, elapsedMs: elapsedMs() });
    } catch {
      didCopy = false;
    }
  }
  traceInfo('ask-result', 'ask-copy-complete', { target, elapsedMs: elapsedMs(), didCopy });
  return didCopy;
}

const tr = (language: string, zh: string, en: string) => (language === 'en' ? en : zh);

export function AskResultWindow({ api, language }: { api: VelmoraFacade; language: string }) {
  const [exchange, setExchange] = useState<AskAnswer | null>(null);
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let alive = true;
    api.getAskResult().then(
      (value) => alive && setExchange(readAskAnswer(value)),
      () => undefined,
    );
    const stop = api.onAskResult((value) => setExchange(readAskAnswer(value)));
    return () => {
      alive = false;
      stop();
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [api]);

  const question = exchange?.transcript ?? '';
  const answer = exchange?.answer ?? '';

  const copy = async (target: CopyTarget, text: string) => {
    if (!(await copyAskText(api, target, text))) return;
    setCopied(target);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied((current) => (current === target ? null : current)), COPIED_MS);
  };

  return (
    // The frameless window moves by its background; the texts stay selectable, and the window
    // has no maximised form to toggle.
    <main className="shell appShell app askResultWindow" data-role="ask-result" onPointerDown={(event) => handleWindowDragPress(event, { maximizable: () => false })}>
      <header className="askResultHeader">
        <img className="askResultMark" src={appIcon} alt="" width={28} height={28} />
        <h1 className="askResultTitle">{PRODUCT_NAME}</h1>
        <button type="button" className="askResultClose" onClick={() => void api.closeAskResult().catch(() => undefined)}>
          {tr(language, '关闭', 'Close')}
        </button>
      </header>
      <section className="askQuestionRow">
        <span className="askIcon" aria-hidden="true">
          ?
        </span>
        <p className="askQuestion" title={question} data-no-window-drag="">
          {question}
        </p>
        <button type="button" className="askCopy" disabled={question.trim() === ''} onClick={() => void copy('transcript', question)}>
          {copied === 'transcript' ? tr(language, '已复制问题', 'Question copied') : tr(language, '复制问题', 'Copy question')}
        </button>
      </section>
      <section className="askAnswerCard">
        <header className="askAnswerHeader">
          <span className="askIcon" aria-hidden="true">
            ✦
          </span>
          <h2>{tr(language, '回答', 'Answer')}</h2>
          <button type="button" className="askCopy" disabled={answer === ''} onClick={() => void copy('answer', answer)}>
            {copied === 'answer' ? tr(language, '已复制回答', 'Answer copied') : tr(language, '复制回答', 'Copy answer')}
          </button>
        </header>
        <div className="askAnswerText" data-no-window-drag="">{answer === '' ? tr(language, '正在等待回答...', 'Waiting for the answer...') : answer}</div>
      </section>
    </main>
  );
}
