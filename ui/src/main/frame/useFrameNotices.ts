// The main window's one notice queue: the pages' own notices, the host's "app:notice" texts and
// every request error the facade raises all end in the same two regions. Subscribing to
// "app:notice" is what tells the host the page is ready for the notices it held.
import { useEffect } from 'react';
import { traceInfo, traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { displayMessageFor, onRequestError } from '../../facade/requestError.ts';
import { pageText, uiLanguage } from '../../i18n/uiText.ts';
import { mapHostNotice, SHORTCUT_SETTINGS_FAILED } from '../../recorder/hostNotices.ts';
import { useNotices } from './Notices.tsx';

export function useFrameNotices(api: VelmoraFacade) {
  const notices = useNotices();
  const notice = notices.api;
  useEffect(() => {
    const stops = [
      api.onNotice((text) => {
        if (typeof text !== 'string') return;
        const mapped = mapHostNotice(text, uiLanguage());
        if (mapped.pasteFallback) traceInfo('notice', 'paste-delivery-fallback', { message: mapped.text });
        const action = mapped.action
          ? {
              label: mapped.action.label,
              run: () =>
                void api.openSettingsWindow('shortcuts').catch((error: unknown) => {
                  traceWarn('notice', '[hotkey] failed to open shortcut settings from notice', { errorMessage: String(error) });
                  notice.warning(pageText(SHORTCUT_SETTINGS_FAILED));
                }),
            }
          : undefined;
        notice.warning(mapped.text, action);
      }),
      onRequestError((error) => notice.warning(error.displayMessage ?? displayMessageFor(error))),
    ];
    return () => stops.forEach((stop) => stop());
    // The notice functions only set state, so the first render's are as good as any.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);
  return notices;
}
