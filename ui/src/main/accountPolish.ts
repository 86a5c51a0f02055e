// A window's instance of the polish settings synchronisation: bound to one login and one set
// of service addresses, with its own source id so that it ignores its own invalidations, and
// telling the main and settings windows after every change it wrote.
//
// The settings window's general tab uses `useAccountPolish` (state, update, reload); the main
// window runs one without showing it.

import { useEffect, useMemo, useRef, useState } from 'react';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { toAppRequestError } from '../facade/requestError.ts';
import { noticeScope } from '../hotwords/notices.ts';
import { AccountPolishSync, IDLE_POLISH_STATE, type PolishState } from '../hotwords/polishSync.ts';
import { POLISH_INVALIDATED } from '../hotwords/recorderFeed.ts';
import { sendPolishInvalidated } from '../recorder/useRecorderHotWords.ts';
import { pageWindowEvents, type WindowEvents } from '../hotwords/windowEvents.ts';

export type PolishApi = Pick<VelmoraFacade, 'getAccountPolishConfig' | 'updateAccountPolishConfig'>;

export interface PolishInstanceOptions {
  api: PolishApi;
  events: WindowEvents;
  login: unknown;
  settings: unknown;
  onState(state: PolishState): void;
  sourceId?: string;
}

export class AccountPolishInstance {
  readonly scope: string;
  readonly sourceId: string;
  readonly #sync: AccountPolishSync;
  readonly #events: WindowEvents;
  #active = false;
  #stopListening: () => void;

  constructor(options: PolishInstanceOptions) {
    this.scope = noticeScope(options.login, options.settings);
    this.sourceId = options.sourceId ?? crypto.randomUUID();
    this.#events = options.events;
    this.#sync = new AccountPolishSync({
      read: (login) => options.api.getAccountPolishConfig(login),
      write: (login, patch) => options.api.updateAccountPolishConfig(login, patch),
      onChange: options.onState,
      classifyError: (error) => toAppRequestError(error),
    });
    this.#sync.bind(options.login);
    this.#stopListening = options.events.listen<{ scope?: unknown; source?: unknown }>(
      POLISH_INVALIDATED,
      (payload) => {
        if (!this.#active || this.scope === '') return;
        if (payload?.scope === this.scope && payload.source !== this.sourceId) void this.#sync.invalidate();
      },
      undefined,
      () => traceWarn('personalization', 'account-polish-listen-failed', {}),
    );
  }

  get state(): PolishState {
    return this.#sync.state;
  }

  setActive(active: boolean): void {
    const becameActive = active && !this.#active;
    this.#active = active;
    if (becameActive) void this.#sync.refresh();
  }

  // Focus, coming back online, becoming visible: worth a read while the instance is shown.
  wake(): void {
    if (this.#active) void this.#sync.refresh();
  }

  reload(): Promise<void> {
    return this.#sync.refresh();
  }

  async update(patch: unknown): Promise<void> {
    const before = this.#sync.state;
    await this.#sync.update(patch);
    const after = this.#sync.state;
    if (before.config !== null && after.error === null && this.scope !== '') sendPolishInvalidated(this.#events, this.scope, this.sourceId);
  }

  dispose(): void {
    this.#stopListening();
    this.#sync.dispose();
  }
}

export interface AccountPolishView {
  state: PolishState;
  update(patch: unknown): Promise<void>;
  reload(): Promise<void>;
}

export function useAccountPolish(
  api: PolishApi,
  login: unknown,
  settings: unknown,
  active: boolean,
  events: WindowEvents = pageWindowEvents,
): AccountPolishView {
  const scope = noticeScope(login, settings);
  const [published, setPublished] = useState<{ scope: string; state: PolishState }>({ scope: '', state: IDLE_POLISH_STATE });
  const [instance, setInstance] = useState<AccountPolishInstance | null>(null);
  const latest = useRef({ login, settings });
  latest.current = { login, settings };
  // One instance per login and service addresses, built in an effect so that strict mode's
  // second mount gets a fresh one rather than a disposed one.
  useEffect(() => {
    if (scope === '') {
      setInstance(null);
      return undefined;
    }
    const created = new AccountPolishInstance({
      api,
      events,
      login: latest.current.login,
      settings: latest.current.settings,
      onState: (state) => setPublished({ scope, state }),
    });
    setInstance(created);
    return () => created.dispose();
  }, [api, events, scope]);
  useEffect(() => instance?.setActive(active), [instance, active]);
  useEffect(() => {
    if (instance === null) return undefined;
    const wake = () => instance.wake();
    const visible = () => {
      if (document.visibilityState === 'visible') wake();
    };
    window.addEventListener('focus', wake);
    window.addEventListener('online', wake);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('focus', wake);
      window.removeEventListener('online', wake);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [instance]);
  const state = published.scope === scope && instance !== null && instance.scope === scope ? published.state : IDLE_POLISH_STATE;
  return useMemo(
    () => ({
      state,
      update: (patch: unknown) =>
        instance === null
          ? Promise.resolve()
          : instance.update(patch).catch((error: unknown) => {
              traceWarn('account-config', 'account-polish-update-refused', { errorMessage: String(error) });
              throw error;
            }),
      reload: () => instance?.reload() ?? Promise.resolve(),
    }),
    [instance, state],
  );
}
