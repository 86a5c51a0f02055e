// The recorder window's side of the hot-word suggestions: it feeds the machine from the
// realtime stream once the account is known, pauses it around recordings, and presents the
// oldest toast group (or a configuration notice) to the toast window, which only draws.

import type { PageEventName } from '../events.ts';
import { machineAccountKey, type SuggestionEvent, type ToastGroup, type ToastSnapshot } from './machine.ts';
import { serviceSettingsKey } from '../records/defaults.ts';
import { KeptNotices, SeenNotices, noticeDurationMs, noticeMessage, noticeScope, type ConfigNotice } from './notices.ts';

export const TOAST_LABEL = 'hot-word-toast';
export const RECORDER_LABEL = 'recorder';
export const TOAST_EVENTS = {
  ready: 'hot-word-toast:ready',
  probe: 'hot-word-toast:probe',
  show: 'hot-word-toast:show',
  action: 'hot-word-toast:action',
} as const satisfies Record<string, PageEventName>;
export const VOICE_CONFIG_SUCCESS = 'voice-config:success' satisfies PageEventName;
export const POLISH_INVALIDATED = 'account-polish:invalidated' satisfies PageEventName;
export const GROUP_DISMISS_MS = 3_000;
const MAX_QUEUED_EVENTS = 50;

export type Presentation =
  | { language: string; group: ToastGroup; autoDismissMs: number }
  | { kind: 'config'; scope: string; eventId: string; message: string; language: string; autoDismissMs: number }
  | null;

export type ToastAction =
  | { type: 'dismiss'; correctionId: string }
  | { type: 'undo'; correctionId: string; itemId: string }
  | { type: 'config-dismiss'; eventId: string; scope: string };

export interface SuggestionMachineLike {
  setAccount(key: string): void;
  enqueue(event: SuggestionEvent): boolean;
  undo(itemId: string): boolean;
  dismissToastGroup(correctionId: string): boolean;
  setPresentationPaused(paused: boolean): void;
  snapshot(): ToastSnapshot;
}

export interface RecorderHotWordDeps {
  machine: SuggestionMachineLike;
  getLoginState(): Promise<unknown>;
  setToastVisible(visible: boolean): Promise<unknown>;
  emitTo(label: string, event: PageEventName, payload: unknown): Promise<void>;
  language(): string;
  log(level: 'info' | 'warn', phase: string, payload?: Record<string, unknown>): void;
}

export function presentationKey(presentation: Presentation): string {
  if (presentation === null) return 'none';
  if ('group' in presentation) {
    const items = presentation.group.words.map((item) => item.id).join(',');
    return JSON.stringify(['group', presentation.group.id, presentation.language, items]);
  }
  return JSON.stringify(['config:', presentation.scope, presentation.eventId, presentation.language]);
}

// A notice the service sent, checked once per window: its scope and whether it is new there.
export function admitNotice(
  seen: SeenNotices,
  raw: { eventId?: unknown; msg?: unknown },
  scope: string,
): ConfigNotice | null {
  const eventId = typeof raw.eventId === 'string' ? raw.eventId.trim() : '';
  if (eventId === '' || scope === '' || !seen.admit(scope, eventId)) return null;
  return { eventId, msg: noticeMessage(raw.msg), scope };
}

export class RecorderHotWords {
  readonly #d: RecorderHotWordDeps;
  #accountSet = false;
  #accountKey = '';
  #queued: SuggestionEvent[] = [];
  #reloading = false;
  #snapshot: ToastSnapshot | null = null;
  #toastReady = false;
  #shownKey: string | null = null;
  #waitingKey: string | null = null;
  #recordingActive = false;
  #login: unknown = null;
  #serviceKey = serviceSettingsKey(null);
  #settings: unknown = null;
  readonly #seen = new SeenNotices();
  readonly #kept = new KeptNotices();
  #disposed = false;

  constructor(deps: RecorderHotWordDeps) {
    this.#d = deps;
  }

  get scope(): string {
    return noticeScope(this.#login, this.#settings);
  }

  // ---- feeding

  loginChanged(login: unknown): void {
    if (this.#disposed) return;
    const before = this.scope;
    this.#login = login;
    this.#accountKey = machineAccountKey(login);
    this.#accountSet = true;
    this.#d.machine.setAccount(this.#accountKey);
    if (this.scope !== before) this.#clearNotices();
    const queued = this.#queued;
    this.#queued = [];
    if (this.#accountKey !== '') for (const event of queued) this.#d.machine.enqueue(event);
    this.present();
  }

  settingsChanged(settings: unknown): void {
    const key = serviceSettingsKey(settings);
    this.#settings = settings;
    if (key === this.#serviceKey) return;
    this.#serviceKey = key;
    this.#clearNotices();
    this.present();
  }

  suggestions(event: SuggestionEvent): void {
    if (this.#disposed) return;
    if (!this.#accountSet) {
      this.#queued.push(event);
      if (this.#queued.length > MAX_QUEUED_EVENTS) this.#queued.shift();
      this.#reloadAccount();
      return;
    }
    if (this.#accountKey === '') {
      this.#d.log('warn', 'hot-word-event-dropped-without-account', { eventId: event.eventId });
      return;
    }
    this.#d.machine.enqueue(event);
  }

  #reloadAccount(): void {
    if (this.#reloading) return;
    this.#reloading = true;
    this.#d.getLoginState().then(
      (login) => {
        this.#reloading = false;
        if (!this.#accountSet) this.loginChanged(login);
      },
      () => {
        this.#reloading = false;
        this.#d.log('warn', 'hot-word-account-reload-failed', { queuedCount: this.#queued.length });
      },
    );
  }

  // Before a recording starts nothing of the toast may stay on screen.
  beforeRecording(): void {
    const shown = this.#d.machine.snapshot().groups;
    this.#d.machine.setPresentationPaused(true);
    for (const group of shown) this.#d.machine.dismissToastGroup(group.correctionId);
    this.#d.setToastVisible(false).catch(() =>
      this.#d.log('warn', 'hot-word-toast-hide-failed', { pendingGroupCount: shown.length }),
    );
  }

  // paused: a recording is starting, recording or processing; active: also while its result
  // or error shows, when configuration notices wait.
  recordingChanged(paused: boolean, active: boolean): void {
    this.#d.machine.setPresentationPaused(paused);
    this.#recordingActive = active || paused;
    this.present();
  }

  snapshotChanged(snapshot: ToastSnapshot): void {
    this.#snapshot = snapshot;
    this.present();
  }

  // ---- configuration notices

  // From this window's own realtime stream. Answers the notice to invalidate polish settings with.
  configUpdate(raw: { eventId?: unknown; msg?: unknown }): ConfigNotice | null {
    const notice = admitNotice(this.#seen, raw, this.scope);
    if (notice === null) return null;
    this.keepNotice(notice);
    return notice;
  }

  // Kept for the current scope only, whichever window saw it first.
  keepNotice(notice: { eventId?: unknown; msg?: unknown; scope?: unknown }): void {
    if (typeof notice.eventId !== 'string' || typeof notice.scope !== 'string') return;
    if (this.#kept.keep({ eventId: notice.eventId, msg: noticeMessage(notice.msg), scope: notice.scope }, this.scope)) this.present();
  }

  #clearNotices(): void {
    this.#kept.clear();
    this.#seen.clear();
  }

  // ---- the toast window

  toastReady(): void {
    this.#toastReady = true;
    this.#shownKey = null;
    this.present();
  }

  toastAction(action: unknown): void {
    if (typeof action !== 'object' || action === null) return;
    const value = action as Record<string, unknown>;
    const text = (field: unknown) => (typeof field === 'string' ? field : '');
    if (value.type === 'config-dismiss') {
      this.#kept.remove(text(value.eventId), text(value.scope));
    } else if (value.type === 'undo' && text(value.itemId) !== '') {
      const undone = this.#d.machine.undo(text(value.itemId));
      this.#d.log('info', undone ? 'hot-word-auto-add-undone' : 'hot-word-auto-add-undo-not-eligible', {
        correctionId: text(value.correctionId),
      });
    } else {
      this.#d.machine.dismissToastGroup(text(value.correctionId));
    }
    this.present();
  }

  current(): Presentation {
    const language = this.#d.language();
    const group = this.#snapshot?.groups[0];
    if (group !== undefined) return { language, group, autoDismissMs: GROUP_DISMISS_MS };
    if (this.#recordingActive) return null;
    const notice = this.#kept.first(this.scope);
    if (notice === null) return null;
    return {
      kind: 'config',
      scope: notice.scope,
      eventId: notice.eventId,
      message: notice.msg,
      language,
      autoDismissMs: noticeDurationMs(notice.msg),
    };
  }

  present(): void {
    if (this.#disposed) return;
    const presentation = this.current();
    const key = presentationKey(presentation);
    if (key === this.#shownKey) return;
    if (presentation === null) {
      this.#shownKey = key;
      if (this.#toastReady) this.#send(null);
      this.#d.setToastVisible(false).catch(() => undefined);
      return;
    }
    if (!this.#toastReady) {
      if (this.#waitingKey !== key) this.#d.log('info', 'hot-word-toast-waiting-for-renderer', {});
      this.#waitingKey = key;
      return;
    }
    this.#shownKey = key;
    this.#send(presentation);
  }

  #send(presentation: Presentation): void {
    this.#d.emitTo(TOAST_LABEL, TOAST_EVENTS.show, presentation).catch(() => {
      this.#shownKey = null;
      this.#d.log('warn', 'hot-word-toast-show-failed', {});
    });
  }

  dispose(): void {
    this.#disposed = true;
  }
}
