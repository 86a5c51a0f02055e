// The island notice: one small notice at a time that the host chose, a typing hint with the
// dictate shortcut or an update offer. The host shows the window once the page says the
// notice is presented, and hides it on its own timer.

import { useEffect, useState } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { currentPlatform } from '../platform/platform.ts';
import { pollPassthrough, rectsOf, type Rect } from '../shell/pointerPassthrough.ts';
import { PRODUCT_NAME } from '../shell/product.ts';
import { currentWindow } from '../shell/window.ts';
import { bindingDisplayText } from '../shortcuts/keyNames.ts';
import appIcon from '../assets/orvane-velmora-icon.png';

export interface IslandNotice {
  id: number;
  kind: string;
  language: 'zh' | 'en';
  shortcut: string;
  version: string;
}

export function readIslandNotice(value: unknown): IslandNotice | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.id !== 'number' || !Number.isFinite(record.id)) return null;
  return {
    id: record.id,
    kind: typeof record.kind === 'string' ? record.kind : 'typing',
    language: record.language === 'en' ? 'en' : 'zh',
    shortcut: typeof record.shortcut === 'string' ? record.shortcut : '',
    version: typeof record.version === 'string' ? record.version : '',
  };
}

export function previewNotice(search: string): IslandNotice | null {
  const query = new URLSearchParams(search);
  const kind = query.get('noticePreview');
  if (kind !== 'typing' && kind !== 'update') return null;
  return {
    id: 1,
    kind,
    language: query.get('noticeLanguage') === 'en' ? 'en' : 'zh',
    shortcut: query.get('noticeShortcut') ?? 'RightAlt',
    version: '1.0.31',
  };
}

const tr = (language: string, zh: string, en: string) => (language === 'en' ? en : zh);
const warn = (phase: string, error: unknown) => traceWarn('island-notice', phase, { errorMessage: String(error) });

// The card takes the pointer within 4 px of its edge; elsewhere clicks reach the windows below.
const HIT_MARGIN = 4;

export function IslandNoticeWindow({ api, search }: { api: VelmoraFacade; search: string }) {
  const shell = isShellPresent();
  const [notice, setNotice] = useState<IslandNotice | null>(() => (shell ? null : previewNotice(search)));
  const [actionFailed, setActionFailed] = useState(false);

  useEffect(() => {
    if (!shell) return undefined;
    let alive = true;
    let stop: () => void = () => undefined;
    // Events always win; the subscribe answer never replaces a newer notice.
    stop = api.onIslandNoticeChanged((payload) => setNotice(readIslandNotice(payload)));
    api.islandNoticeSubscribe().then(
      (answer) => {
        const first = readIslandNotice(answer);
        if (alive && first !== null) setNotice((held) => (held !== null && held.id > first.id ? held : first));
      },
      (error: unknown) => {
        stop();
        warn('island notice subscribe', error);
      },
    );
    return () => {
      alive = false;
      stop();
    };
  }, [api, shell]);

  useEffect(() => {
    setActionFailed(false);
    if (shell && notice !== null) void api.islandNoticePresented(notice.id).catch((error: unknown) => warn('island notice presented', error));
  }, [api, shell, notice]);

  useEffect(() => {
    if (!shell || notice === null) return undefined;
    const stop = pollPassthrough({
      window: currentWindow,
      hitRects: (): Rect[] => rectsOf('[data-notice-hit]'),
      margin: HIT_MARGIN,
      apply: (through) => currentWindow.setIgnoreCursorEvents(through),
      onError: (error) => warn('island pointer passthrough', error),
    });
    return () => {
      stop();
      void currentWindow.setIgnoreCursorEvents(false).catch(() => undefined);
    };
  }, [shell, notice]);

  const close = () => {
    if (notice === null) return;
    if (!shell) {
      setNotice(null);
      return;
    }
    void api.dismissIslandNotice(notice.id).catch((error: unknown) => warn('island notice dismiss', error));
  };

  const openUpdate = () => {
    if (notice === null) return;
    api.openIslandUpdate(notice.id).catch((error: unknown) => {
      warn('island notice update', error);
      setActionFailed(true);
    });
  };

  const language = notice?.language ?? 'zh';
  // The page's one platform rule: inside the program the Windows key names.
  const keyPlatform = currentPlatform();
  return (
    <main className="shell islandNoticeShell" data-role="island-notice">
      <h1 className="visuallyHidden">{PRODUCT_NAME}</h1>
      {notice === null ? null : notice.kind === 'update' ? (
        <section className="islandCard islandUpdate" lang={language === 'en' ? 'en' : 'zh-CN'} data-notice-hit="" aria-live="polite" data-notice-id={notice.id}>
          <img src={appIcon} alt="" width={36} height={36} />
          <div className="islandUpdateText">
            <strong>{tr(language, 'Velmora有新版本', 'Velmora update available')}</strong>
            <span>v{notice.version}</span>
          </div>
          <button type="button" className="islandUpdateButton" onClick={openUpdate}>
            {actionFailed ? tr(language, '打开失败，请重试', 'Could not open. Try again.') : tr(language, '查看更新', 'View update')}
            <span aria-hidden="true"> ›</span>
          </button>
          <button type="button" className="islandClose" aria-label={tr(language, '关闭提示', 'Dismiss tip')} onClick={close}>
            ×
          </button>
        </section>
      ) : (
        <section className="islandCard islandTyping" data-notice-hit="" aria-live="polite" data-notice-id={notice.id}>
          <span>{tr(language, '按', 'Press')}</span>
          <kbd className="islandKeycap">{bindingDisplayText(notice.shortcut, keyPlatform)}</kbd>
          <span>{tr(language, '开始说话', 'to start speaking')}</span>
          <button type="button" className="islandClose small" aria-label={tr(language, '关闭提示', 'Dismiss tip')} onClick={close}>
            ×
          </button>
        </section>
      )}
    </main>
  );
}
