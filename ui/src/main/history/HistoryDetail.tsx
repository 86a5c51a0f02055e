// One record over the current page: its failure status, its texts in sections, and a copy of
// the full text.
import { useEffect, useRef } from 'react';
import { failureLabel } from '../../recorder/failurePresentation.ts';
import { handleWindowDragPress } from '../../shell/windowDrag.ts';
import { say } from '../../text/say.ts';
import { detailTitle } from './dates.ts';
import { normalizeMode, type HistoryItem } from './records.ts';

export interface DetailSection {
  label: string | null;
  text: string;
}

export function detailSections(item: HistoryItem, language: string): DetailSection[] {
  const source = item.source ?? '';
  const result = item.result ?? '';
  if (normalizeMode(item.mode) === 'translate') {
    const sections: DetailSection[] = [];
    if (source !== '') sections.push({ label: say(language, '原文', 'Original'), text: source });
    if (result !== '') sections.push({ label: say(language, '译文', 'Translation'), text: result });
    return sections;
  }
  const text = result !== '' ? result : source;
  return text === '' ? [] : [{ label: null, text }];
}

export function detailFullText(sections: DetailSection[]): string {
  return sections.map((section) => (section.label === null ? section.text : `${section.label}\n${section.text}`)).join('\n\n');
}

// What gets the focus back once the detail closes, taken while the element is still in place.
// A history change redraws the rows under the detail: a control of a row that was redrawn gets
// the focus through its successor, the same control of the same record on the same page. A page
// switched away or an account changed leaves nothing to return to (the focus stays where the
// user put it).
function focusReturn(element: Element | null): () => void {
  if (!(element instanceof HTMLElement)) return () => undefined;
  const recordId = element.closest<HTMLElement>('[data-record-id]')?.dataset.recordId;
  const page = element.closest('[data-page]');
  const label = element.getAttribute('aria-label');
  return () => {
    if (element.isConnected) {
      element.focus();
      return;
    }
    if (recordId === undefined || page === null || !page.isConnected || label === null) return;
    const successor = page.querySelector(`[data-record-id="${CSS.escape(recordId)}"]`);
    successor?.querySelector<HTMLElement>(`[aria-label="${CSS.escape(label)}"]`)?.focus();
  };
}

export function HistoryDetail({
  item,
  returnFocus,
  language,
  onClose,
  onCopy,
}: {
  item: HistoryItem;
  // What had the focus when the record was opened: it gets it back once the detail closes.
  returnFocus: Element | null;
  language: string;
  onClose: () => void;
  onCopy: (text: string) => void;
}) {
  const sections = detailSections(item, language);
  const back = useRef<HTMLButtonElement | null>(null);
  const remembered = useRef(returnFocus);
  useEffect(() => focusReturn(remembered.current), []);
  useEffect(() => {
    back.current?.focus();
    const handler = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [onClose]);
  const failed = (typeof item.error === 'string' && item.error.trim() !== '') || item.audioSaveFailed === true;
  return (
    <section className="historyDetail" role="region" aria-label={detailTitle(item, language)} data-detail-id={item.id}>
      <header className="detailHeader" onPointerDown={(event) => handleWindowDragPress(event, { maximizable: () => true })}>
        <button type="button" ref={back} aria-label={say(language, '返回记录列表', 'Back to records')} onClick={onClose}>
          ←
        </button>
        <h1>{detailTitle(item, language)}</h1>
        <button
          type="button"
          disabled={(item.result ?? '') === '' && (item.source ?? '') === ''}
          onClick={() => onCopy(detailFullText(sections))}
        >
          {say(language, '复制全文', 'Copy full text')}
        </button>
      </header>
      <div className="detailBody" aria-label={say(language, '完整内容', 'Full content')}>
        {failed ? (
          <p className="detailStatus">
            <span aria-hidden="true">⚠</span> {failureLabel(item, language)}
          </p>
        ) : null}
        {sections.length === 0 ? <p className="detailEmpty">{say(language, '没有可显示的文字内容', 'No text available')}</p> : null}
        {sections.map((section, index) => (
          <div key={index} className="detailSection">
            {section.label === null ? null : <h2>{section.label}</h2>}
            <p>{section.text}</p>
          </div>
        ))}
      </div>
    </section>
  );
}
