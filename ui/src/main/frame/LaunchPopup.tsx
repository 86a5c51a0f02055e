// The launch pop-up over the signed-in main window and the sidebar's activity banner. Both come
// from the host; every failure shows nothing, and a display the host did not count never lets
// its link be used.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { currentWindow } from '../../shell/window.ts';
import { serviceSettingsKey } from '../../records/defaults.ts';
import { say } from '../../text/say.ts';

export interface LaunchPopupItem {
  token: string;
  imageUrl: string;
  linkUrl?: string | null;
  validUntil?: number | null;
  campaignId?: string;
}

export interface HomepageActivity {
  imageUrl: string;
  linkUrl: string;
  validUntil?: number | null;
}

const MAX_TIMER_MS = 2_147_483_647;

export function isStillValid(validUntil: unknown, now: number): boolean {
  return validUntil === null || validUntil === undefined || (typeof validUntil === 'number' && validUntil > now);
}

function asItem(value: unknown): LaunchPopupItem | null {
  const item = value as Partial<LaunchPopupItem> | null;
  return item && typeof item.token === 'string' && typeof item.imageUrl === 'string' && item.imageUrl !== '' ? (item as LaunchPopupItem) : null;
}

export function LaunchPopupView({ api, language, blocked }: { api: VelmoraFacade; language: string; blocked: boolean }) {
  const [visible, setVisible] = useState(() => document.visibilityState === 'visible');
  const [settingsKey, setSettingsKey] = useState<string | null>(null);
  const [testMode, setTestMode] = useState(false);
  const [item, setItem] = useState<LaunchPopupItem | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [counted, setCounted] = useState(false);
  const [forcing, setForcing] = useState(false);
  const request = useRef(0);
  const reported = useRef<string | null>(null);
  const closeButton = useRef<HTMLButtonElement | null>(null);
  const returnFocus = useRef<Element | null>(null);

  useEffect(() => {
    const check = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', check);
    let stop: (() => void) | null = null;
    let alive = true;
    currentWindow.onFocusChanged(check).then(
      (unlisten) => (alive ? (stop = unlisten) : unlisten()),
      () => undefined,
    );
    return () => {
      alive = false;
      document.removeEventListener('visibilitychange', check);
      stop?.();
    };
  }, []);

  useEffect(() => {
    let alive = true;
    const adopt = (settings: unknown) => {
      setSettingsKey(serviceSettingsKey(settings));
      setTestMode(((settings ?? {}) as Record<string, unknown>).testModeEnabled === true);
    };
    api.getSettings().then(
      (settings) => alive && adopt(settings),
      () => alive && setSettingsKey((held) => held ?? 'unknown'),
    );
    const stop = api.onSettingsChanged(adopt);
    return () => {
      alive = false;
      stop();
    };
  }, [api]);

  const fetchItem = useCallback(
    (force: boolean) => {
      const number = ++request.current;
      setItem(null);
      setLoaded(false);
      setCounted(false);
      return api.getAppLaunchPopup(force).then(
        (answer) => {
          if (number === request.current) setItem(asItem(answer));
        },
        () => undefined,
      );
    },
    [api],
  );

  useEffect(() => {
    if (!visible) {
      request.current += 1;
      setItem(null);
      return;
    }
    if (settingsKey !== null) void fetchItem(false);
  }, [visible, settingsKey, fetchItem]);

  // Expiry, with the timer re-armed past the longest a browser timer can wait.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const until = item?.validUntil;
    if (typeof until !== 'number') return undefined;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(MAX_TIMER_MS, Math.max(0, until - Date.now())));
    return () => clearTimeout(timer);
  }, [item, now]);

  const shown = item !== null && loaded && visible && !blocked && isStillValid(item.validUntil, Date.now());
  const close = useCallback(() => {
    request.current += 1;
    setItem(null);
    if (returnFocus.current instanceof HTMLElement) returnFocus.current.focus();
  }, []);

  useEffect(() => {
    if (!shown || item === null) return undefined;
    returnFocus.current = document.activeElement;
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    let cancelled = false;
    if (reported.current !== item.token) {
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          if (cancelled || document.visibilityState !== 'visible' || reported.current === item.token) return;
          reported.current = item.token;
          api.markAppLaunchPopupShown(item.token).then(
            (ok) => (ok === true ? setCounted(true) : close()),
            () => close(),
          );
        }),
      );
    }
    return () => {
      cancelled = true;
      window.removeEventListener('keydown', onKey);
    };
  }, [shown, item, api, close]);

  return (
    <>
      {item !== null && !loaded ? (
        <img
          hidden
          alt=""
          src={item.imageUrl}
          referrerPolicy="no-referrer"
          onLoad={(event) => {
            const image = event.currentTarget;
            if (image.naturalWidth > 0 && image.naturalHeight > 0) setLoaded(true);
            else setItem(null);
          }}
          onError={() => setItem(null)}
        />
      ) : null}
      {shown && item !== null ? (
        <div className="launchPopup" role="dialog" aria-modal="false" aria-label={say(language, '查看活动', 'View activity')} data-popup-token={item.token}>
          {item.linkUrl ? (
            <button type="button" className="launchPopupImage" aria-label={say(language, '查看活动', 'View activity')} disabled={!counted} onClick={() => void api.openAppLaunchPopupLink(item.token).catch(() => undefined)}>
              <img src={item.imageUrl} alt="" referrerPolicy="no-referrer" />
            </button>
          ) : (
            <img className="launchPopupImage" src={item.imageUrl} alt={say(language, '查看活动', 'View activity')} referrerPolicy="no-referrer" />
          )}
          <button type="button" ref={closeButton} className="launchPopupClose" aria-label={say(language, '关闭', 'Close')} onClick={close}>
            ×
          </button>
        </div>
      ) : null}
      {testMode ? (
        <button
          type="button"
          className="forcePopup"
          disabled={!visible || forcing}
          onClick={() => {
            setForcing(true);
            void fetchItem(true).finally(() => setForcing(false));
          }}
        >
          {say(language, '强制展示活动弹窗', 'Force activity popup')}
        </button>
      ) : null}
    </>
  );
}

export function HomepageActivityBanner({ api, language }: { api: VelmoraFacade; language: string }) {
  const [activity, setActivity] = useState<HomepageActivity | null>(null);
  const [failedImage, setFailedImage] = useState<string | null>(null);
  // Ready is kept per address: a reset in an effect could land after a quick image's load event
  // and leave the banner disabled for good.
  const [loadedImage, setLoadedImage] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const request = useRef(0);
  const fetchActivity = useCallback(() => {
    const number = ++request.current;
    setActivity((held) => (held !== null && !isStillValid(held.validUntil, Date.now()) ? null : held));
    api.getHomepageActivity().then(
      (answer) => {
        if (number !== request.current) return;
        const value = answer as HomepageActivity | null;
        setActivity(value && typeof value.imageUrl === 'string' && value.imageUrl !== '' && isStillValid(value.validUntil, Date.now()) ? value : null);
      },
      () => number === request.current && setActivity(null),
    );
  }, [api]);
  useEffect(() => {
    fetchActivity();
    // At every full minute of the clock, hidden or not, and at once when the page shows.
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      timer = setTimeout(() => {
        fetchActivity();
        arm();
      }, 60_000 - (Date.now() % 60_000));
    };
    arm();
    const shown = () => document.visibilityState === 'visible' && fetchActivity();
    document.addEventListener('visibilitychange', shown);
    const stop = api.onSettingsChanged(() => fetchActivity());
    return () => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', shown);
      stop();
    };
  }, [api, fetchActivity]);
  if (activity === null || failedImage === activity.imageUrl) return null;
  const imageReady = loadedImage === activity.imageUrl;
  return (
    <button
      type="button"
      className="activityBanner"
      aria-label={say(language, '查看活动', 'View activity')}
      disabled={!imageReady || opening}
      onClick={() => {
        setOpening(true);
        void api
          .openHomepageActivityLink(activity.linkUrl)
          .catch(() => undefined)
          .finally(() => setOpening(false));
      }}
    >
      <img src={activity.imageUrl} alt="" referrerPolicy="no-referrer" onLoad={() => setLoadedImage(activity.imageUrl)} onError={() => setFailedImage(activity.imageUrl)} />
    </button>
  );
}
