// The main window's update flow: the start-up and periodic checks, the automatic prompt (an
// island notice first, else the dialog), the install with its progress, and the per-version
// snooze that another window's "Later" also applies.
import { useCallback, useEffect, useRef, useState } from 'react';
import { trackAction } from '../../reporting/telemetry.ts';
import type { UpdateEvent, VelmoraFacade } from '../../facade/facade.ts';
import { isRevokingError, remainingSnooze, snoozedByEvent, snoozeVersion, updateErrorText } from './updateRules.ts';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'current' | 'unconfigured' | 'error' | 'downloading' | 'installed' | 'revoked';
export type Eligibility = 'pending' | 'skipped' | 'scheduled';

export interface UpdateOffer {
  configured?: boolean;
  available?: boolean;
  currentVersion?: string;
  version?: string;
  notes?: string;
  offerId?: string;
  publishedAt?: string;
}

export interface UpdateFlowState {
  phase: UpdatePhase;
  initialCheckComplete: boolean;
  info: UpdateOffer | null;
  error: string;
  dialogOpen: boolean;
  openedAutomatically: boolean;
  received: number;
  total: number | null;
  busy: boolean;
}

export const STARTUP_DELAY_MS = 2_500;
export const PERIODIC_MS = 14_400_000;

const INITIAL: UpdateFlowState = {
  phase: 'idle',
  initialCheckComplete: false,
  info: null,
  error: '',
  dialogOpen: false,
  openedAutomatically: false,
  received: 0,
  total: null,
  busy: false,
};

export function useUpdateFlow(api: VelmoraFacade, eligibility: Eligibility, language: string) {
  const [flow, setFlow] = useState<UpdateFlowState>(INITIAL);
  const flowRef = useRef(flow);
  flowRef.current = flow;
  const update = useCallback((change: Partial<UpdateFlowState>) => {
    flowRef.current = { ...flowRef.current, ...change };
    setFlow(flowRef.current);
  }, []);
  const pendingPrompt = useRef<UpdateOffer | null>(null);
  const openRequested = useRef(false);
  const languageRef = useRef(language);
  languageRef.current = language;
  const eligibilityRef = useRef(eligibility);
  eligibilityRef.current = eligibility;
  const [, setPromptTick] = useState(0);

  const check = useCallback(
    async (automatic: boolean, entry?: string) => {
      const current = flowRef.current;
      const reason = entry ?? (automatic ? 'startup' : 'setting');
      if (automatic && eligibilityRef.current !== 'scheduled') return;
      if (current.busy || current.phase === 'checking' || current.phase === 'downloading') return;
      update({ busy: true, phase: 'checking', error: '' });
      void trackAction('app_update_check', { entry: reason, phase: 'start' });
      try {
        const offer = ((await api.checkForUpdate(reason)) ?? {}) as UpdateOffer;
        pendingPrompt.current = null;
        let phase: UpdatePhase;
        if (offer.configured !== true) phase = 'unconfigured';
        else if (offer.available !== true) phase = 'current';
        else phase = 'available';
        if (phase === 'available' && automatic) pendingPrompt.current = offer;
        update({ info: offer, phase, ...(phase === 'available' && !automatic ? { dialogOpen: true, openedAutomatically: false } : {}) });
        void trackAction('app_update_check', { entry: reason, phase, version: offer.version ?? offer.currentVersion });
        if (pendingPrompt.current !== null) setPromptTick((tick) => tick + 1);
      } catch (error) {
        update({ error: updateErrorText(error, 'check', languageRef.current), phase: automatic ? 'idle' : 'error' });
        void trackAction('app_update_check', { entry: reason, phase: 'failed' });
      } finally {
        update({ busy: false, initialCheckComplete: true });
      }
    },
    [api, update],
  );

  // The start-up check waits for an eligible home page and a signed-in account.
  const startupDone = useRef(false);
  useEffect(() => {
    if (eligibility !== 'scheduled' || startupDone.current) return undefined;
    startupDone.current = true;
    let alive = true;
    let timer: ReturnType<typeof setTimeout>;
    const attempt = () => {
      timer = setTimeout(async () => {
        let signedIn = false;
        try {
          signedIn = ((await api.getLoginState()) as { loggedIn?: boolean } | null)?.loggedIn === true;
        } catch {
          signedIn = false;
        }
        if (!alive) return;
        if (signedIn) void check(true, 'startup');
        else attempt();
      }, STARTUP_DELAY_MS);
    };
    attempt();
    return () => {
      alive = false;
      clearTimeout(timer);
      if (flowRef.current.initialCheckComplete === false && !flowRef.current.busy) startupDone.current = false;
    };
  }, [api, eligibility, check]);

  // The periodic count runs as long as the page: a visit to another page skips the checks that
  // fall due meanwhile (the check asks for an eligible home page) and does not start it over.
  useEffect(() => {
    const timer = setInterval(() => void check(true, 'periodic'), PERIODIC_MS);
    return () => clearInterval(timer);
  }, [check]);

  // The automatic prompt: wait out a snooze, offer the island notice, else open the dialog.
  useEffect(() => {
    const offer = pendingPrompt.current;
    if (offer === null || eligibility !== 'scheduled' || flow.phase !== 'available') return undefined;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const version = offer.version ?? '';
    const run = async () => {
      const wait = remainingSnooze(version, Date.now());
      if (wait > 0) {
        timer = setTimeout(() => void run(), wait);
        return;
      }
      let presented = false;
      try {
        presented = (await api.presentUpdateNotice()) === true;
      } catch {
        presented = false;
      }
      if (!alive || pendingPrompt.current !== offer) return;
      if (remainingSnooze(version, Date.now()) > 0) {
        void run();
        return;
      }
      pendingPrompt.current = null;
      if (!presented) update({ dialogOpen: true, openedAutomatically: true });
    };
    void run();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [api, eligibility, flow.phase, flow.info, update]);

  const openDialog = useCallback(() => {
    pendingPrompt.current = null;
    update({ dialogOpen: true, openedAutomatically: false });
  }, [update]);

  // "app-update:open" from the island notice opens the dialog once the home page is eligible.
  useEffect(() => api.onAppUpdateOpen(() => (eligibilityRef.current === 'scheduled' ? openDialog() : (openRequested.current = true))), [api, openDialog]);
  useEffect(() => {
    if (eligibility === 'scheduled' && openRequested.current) {
      openRequested.current = false;
      openDialog();
    }
  }, [eligibility, openDialog]);

  // Another window's "Later" closes a dialog that opened by itself for the same version.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      const version = snoozedByEvent(event);
      const current = flowRef.current;
      if (version !== null && current.dialogOpen && current.openedAutomatically && current.info?.version === version) update({ dialogOpen: false });
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [update]);

  const close = useCallback(() => {
    const current = flowRef.current;
    if (current.phase === 'downloading') return;
    if (current.phase === 'available' && current.info?.version) snoozeVersion(current.info.version, Date.now());
    pendingPrompt.current = null;
    update({ dialogOpen: false });
  }, [update]);

  const install = useCallback(async () => {
    const current = flowRef.current;
    if (current.phase !== 'available' || current.busy || current.info === null) return;
    const version = current.info.version;
    update({ busy: true, phase: 'downloading', error: '', received: 0, total: null });
    void trackAction('app_update_install', { phase: 'start', version });
    const onEvent = (message: UpdateEvent) => {
      const data = message.data ?? {};
      if (message.event === 'Started') {
        const length = data.contentLength;
        update({ total: typeof length === 'number' && length > 0 ? length : null });
      } else if (message.event === 'Progress') {
        const chunk = data.chunkLength;
        update({ received: flowRef.current.received + (typeof chunk === 'number' && chunk > 0 ? chunk : 0) });
      } else if (message.event === 'Finished' && flowRef.current.total !== null) {
        update({ received: flowRef.current.total });
      }
    };
    try {
      await api.installUpdate(onEvent, current.info.offerId ?? '');
      update({ phase: 'installed' });
      void trackAction('app_update_install', { phase: 'success', version });
    } catch (error) {
      const text = updateErrorText(error, 'install', languageRef.current);
      if (isRevokingError(error)) {
        const info = { ...(flowRef.current.info ?? {}), available: false };
        delete info.offerId;
        update({ error: text, phase: 'revoked', info });
      } else {
        update({ error: text, phase: 'available' });
      }
      void trackAction('app_update_install', { phase: 'failed', version });
    } finally {
      update({ busy: false });
    }
  }, [api, update]);

  return { flow, check, install, close, openDialog };
}
