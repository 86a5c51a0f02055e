// The share dialog: previews of the four cards, and saving or copying the framed card.
import { useCallback, useEffect, useState } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { NoticeApi } from '../frame/Notices.tsx';
import { fill, say } from '../../text/say.ts';
import { blobToBase64, CARD_ORDER, renderShareImage, type ShareData } from './shareCards.ts';

export function ShareDialog({
  api,
  data,
  identity,
  notice,
  onClose,
}: {
  api: VelmoraFacade;
  data: ShareData;
  identity: { avatarUrl: string | null; displayName: string };
  notice: NoticeApi;
  onClose: () => void;
}) {
  const language = data.language;
  const [index, setIndex] = useState(0);
  const [previews, setPreviews] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);
  const card = CARD_ORDER[index] ?? 'speed';

  useEffect(() => {
    let alive = true;
    let urls: string[] = [];
    Promise.all(CARD_ORDER.map((name) => renderShareImage(name, data, null))).then(
      (blobs) => {
        urls = blobs.map((blob) => URL.createObjectURL(blob));
        if (alive) setPreviews(urls);
        else urls.forEach((url) => URL.revokeObjectURL(url));
      },
      () => alive && notice.warning(say(language, '分享图片生成失败，请重试。', 'Could not create the image. Try again.')),
    );
    return () => {
      alive = false;
      urls.forEach((url) => URL.revokeObjectURL(url));
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data]);

  const step = useCallback((delta: number) => setIndex((held) => (held + delta + CARD_ORDER.length) % CARD_ORDER.length), []);
  useEffect(() => {
    const handler = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
      else if (event.key === 'ArrowLeft') step(-1);
      else if (event.key === 'ArrowRight') step(1);
    };
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [onClose, step]);

  const framed = () => renderShareImage(card, data, { ...identity, savedAt: new Date() });
  const save = async () => {
    if (busy) return;
    setBusy(true);
    try {
      const pngBase64 = await blobToBase64(await framed());
      const saved = await api.saveShareImage({ fileName: `velmora-usage-${card}.png`, pngBase64 });
      // The program answers the written file's path, or null when the dialog was closed.
      if (saved === true || (typeof saved === 'string' && saved !== '')) notice.success(say(language, '图片保存成功', 'Image saved'));
    } catch {
      notice.warning(say(language, '图片保存失败，请重试。', 'Could not save the image. Try again.'));
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (busy) return;
    const diagnostic = (phase: string, error: unknown) =>
      void api
        .writeDiagnosticLog({
          level: 'warn',
          scope: 'usage-share-copy',
          phase,
          payload: {
            errorName: error === undefined ? 'none' : error instanceof Error ? error.name : typeof error,
            errorMessageLength: error instanceof Error ? error.message.length : 0,
            hasClipboardItem: typeof ClipboardItem !== 'undefined',
            hasClipboardWrite: typeof navigator.clipboard?.write === 'function',
            secureContext: window.isSecureContext,
            userActivation: navigator.userActivation ? navigator.userActivation.isActive : null,
            variant: card,
          },
        })
        .catch(() => undefined);
    if (typeof ClipboardItem === 'undefined' || typeof navigator.clipboard?.write !== 'function') {
      diagnostic('api-unavailable', undefined);
      notice.warning(say(language, '复制失败', 'Copy failed'));
      return;
    }
    setBusy(true);
    try {
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': framed() })]);
      notice.success(say(language, '复制成功', 'Copy successful'));
    } catch (error) {
      diagnostic('write-failed', error);
      notice.warning(say(language, '复制失败', 'Copy failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="dialogBackdrop" onPointerDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="modalDialog shareDialog" role="dialog" aria-modal="true" aria-label={say(language, '分享使用情况', 'Share usage')} data-card={card}>
        <div className="dialogTitleRow">
          <h2>{say(language, '分享使用情况', 'Share usage')}</h2>
          <button type="button" aria-label={say(language, '关闭', 'Close')} onClick={onClose}>
            ×
          </button>
        </div>
        <div className="sharePreviewRow">
          <button type="button" aria-label={say(language, '上一张分享卡片', 'Previous share card')} onClick={() => step(-1)}>
            ‹
          </button>
          {previews === null ? (
            <div className="sharePreview placeholder" aria-label={say(language, '使用情况分享卡片预览', 'Usage share card preview')} />
          ) : (
            <img className="sharePreview" src={previews[index]} alt={say(language, '使用情况分享卡片预览', 'Usage share card preview')} width={468} height={325} />
          )}
          <button type="button" aria-label={say(language, '下一张分享卡片', 'Next share card')} onClick={() => step(1)}>
            ›
          </button>
        </div>
        <div className="shareDots" role="group" aria-label={say(language, '分享卡片样式', 'Share card style')}>
          {CARD_ORDER.map((name, at) => (
            <button key={name} type="button" aria-label={fill(say(language, '第 {{value0}} 张卡片', 'Card {{value0}}'), at + 1)} aria-pressed={at === index} onClick={() => setIndex(at)} />
          ))}
        </div>
        <div className="dialogButtons">
          <button type="button" disabled={busy} onClick={() => void save()}>
            {say(language, '保存图片', 'Save image')}
          </button>
          <button type="button" className="primary" disabled={busy} onClick={() => void copy()}>
            {say(language, '复制图片', 'Copy image')}
          </button>
        </div>
      </div>
    </div>
  );
}
