// The notice regions: the notice (3 s, a close button, maybe an action) and the light notice
// (1 s). The same notice again restarts its timer through `shownAt`.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LIGHT_NOTICE_MS, NOTICE_MS, nextNotice, type Notice, type NoticeAction, type NoticeTone } from './notices.ts';
import { say } from '../../text/say.ts';
import { AppRequestError } from '../../facade/requestError.ts';
import { pageText, type TextPair } from '../../i18n/uiText.ts';

export interface NoticeApi {
  warning: (text: string, action?: NoticeAction) => void;
  success: (text: string) => void;
  // A failed request says what went wrong in its own display text; anything else, the fallback.
  error: (error: unknown, fallback: TextPair) => void;
  light: (text: string, tone?: NoticeTone) => void;
}

function useTimedNotice(durationMs: number) {
  const [notice, setNotice] = useState<Notice | null>(null);
  const ids = useRef(0);
  const show = useCallback((text: string, tone: NoticeTone, action?: NoticeAction) => {
    setNotice((held) => nextNotice(held, { text, tone, action }, performance.now(), () => ++ids.current));
  }, []);
  useEffect(() => {
    if (notice === null) return undefined;
    const timer = setTimeout(() => setNotice((held) => (held?.id === notice.id && held.shownAt === notice.shownAt ? null : held)), durationMs);
    return () => clearTimeout(timer);
  }, [notice, durationMs]);
  return { notice, show, close: () => setNotice(null) };
}

export function useNotices() {
  const main = useTimedNotice(NOTICE_MS);
  const light = useTimedNotice(LIGHT_NOTICE_MS);
  const api: NoticeApi = {
    warning: (text, action) => main.show(text, 'warning', action),
    success: (text) => main.show(text, 'success'),
    error: (error, fallback) => main.show(error instanceof AppRequestError && error.displayMessage.trim() !== '' ? error.displayMessage : pageText(fallback), 'warning'),
    light: (text, tone = 'info') => light.show(text, tone),
  };
  return { main, light, api };
}

// The notice itself: the notice regions show it, and the onboarding its own toast, as no
// region shows over the onboarding.
export function NoticeToast({ timed, language, className = '' }: { timed: ReturnType<typeof useTimedNotice>; language: string; className?: string }) {
  const { notice, close } = timed;
  if (notice === null) return null;
  return (
    <div
      key={`${notice.id}:${notice.shownAt}`}
      className={`toast appNotice ${notice.tone}${className === '' ? '' : ` ${className}`}`}
      role={notice.tone === 'warning' ? 'alert' : 'status'}
      aria-live={notice.tone === 'warning' ? 'assertive' : 'polite'}
      data-notice-id={notice.id}
      style={{ '--notice-duration': `${NOTICE_MS}ms` } as React.CSSProperties}
    >
      <span className="noticeRing" aria-hidden="true" />
      <span className="noticeText">{notice.text}</span>
      {notice.action ? (
        <button type="button" className="toastAction" onClick={notice.action.run}>
          {notice.action.label}
        </button>
      ) : null}
      <button type="button" className="noticeClose" aria-label={say(language, '关闭通知', 'Close notification')} onClick={close}>
        ×
      </button>
    </div>
  );
}

export function NoticeRegions({ notices, language }: { notices: ReturnType<typeof useNotices>; language: string }) {
  const { main, light } = notices;
  return (
    <>
      <div className="noticeRegion" role="region" aria-label={say(language, '应用通知', 'App notifications')}>
        <NoticeToast timed={main} language={language} />
      </div>
      <div className="lightNoticeRegion" role="region" aria-label={say(language, '操作结果', 'Operation result')}>
        {light.notice === null ? null : (
          <div key={`${light.notice.id}:${light.notice.shownAt}`} className={`lightNotice ${light.notice.tone}`} role="status" aria-live="polite">
            {light.notice.text}
          </div>
        )}
      </div>
    </>
  );
}
