// Error reports of the renderer: the browser error-reporting client set up with our filters,
// the renderer-error diagnostic beside each report, and the page's global error handlers.
//
// Neither channel carries the user's text: reports keep only breadcrumbs of our own categories,
// drop request and extra data and know the user by an id; the diagnostic carries lengths and
// fingerprints instead of messages, at most 20 entries a minute.

import * as Sentry from '@sentry/browser';
import { shellFacade } from '../facade/current.ts';
import { roleFlags } from '../role.ts';
import { persistDiagnostic } from '../diagnostics/trace.ts';
import { componentPath, sanitizeExtra, sanitizePath, sanitizeToken, summarizeError } from '../diagnostics/errorSummary.ts';

export const RELEASE = 'velmora@1.1.0';
export const RENDERER_ERROR_LIMIT = 20;
export const RENDERER_ERROR_WINDOW_MS = 60_000;
const KEY_TRAIL_LENGTH = 6;

export interface ErrorReportingConfig {
  dsn: string;
  dist: string;
  // Tests hand in the client's own transport options; the page never does.
  transport?: Sentry.BrowserOptions['transport'];
}

declare const __VELMORA_BUILD_STAMP__: string;

// The host hands its pages a collector of its own when its environment names one (a
// deployment's, or a test's local stand-in); otherwise the address of this build holds.
function hostReportDsn(): string {
  const given = typeof window === 'undefined' ? undefined : (window as { __VELMORA_ERROR_DSN__?: unknown }).__VELMORA_ERROR_DSN__;
  return typeof given === 'string' ? given.trim() : '';
}

export function buildErrorReportingConfig(): ErrorReportingConfig {
  const host = hostReportDsn();
  return {
    dsn: host !== '' ? host : ((import.meta.env.VITE_SENTRY_DSN as string | undefined)?.trim() ?? ''),
    dist: typeof __VELMORA_BUILD_STAMP__ === 'string' ? __VELMORA_BUILD_STAMP__ : '',
  };
}

interface KeyTrailEntry {
  key: string;
  code: string;
  time: number;
}

export interface InterfaceAction {
  action: string;
  previousTab?: string;
  nextTab?: string;
  trigger?: 'keyboard' | 'pointer';
}

interface RecordedAction extends InterfaceAction {
  sequence: number;
  time: number;
  elementTag: string;
  elementRole: string;
  elementClass: string;
}

const state = {
  started: false,
  active: false,
  keyTrail: [] as KeyTrailEntry[],
  lastAction: null as RecordedAction | null,
  actionSequence: 0,
  windowStartedAt: 0,
  windowCount: 0,
  handlersInstalled: false,
};

// Tests start from a fresh page.
export function resetErrorReportingForTests(): void {
  state.started = false;
  state.active = false;
  state.keyTrail = [];
  state.lastAction = null;
  state.actionSequence = 0;
  state.windowStartedAt = 0;
  state.windowCount = 0;
}

function search(): string {
  return typeof location === 'undefined' ? '' : location.search;
}

export function reportingSurface(query: string = search()): string {
  const flags = roleFlags(query);
  if (flags.settingsWindow) return 'settings';
  if (flags.languagePicker) return 'language-picker';
  if (flags.hotWordToast) return 'hot-word-toast';
  if (flags.overlay) return 'recorder';
  if (flags.askResult) return 'ask-result';
  return 'main';
}

function contextSurface(query: string = search()): string {
  const flags = roleFlags(query);
  if (flags.settingsWindow) return 'settings';
  if (flags.overlay) return 'recorder';
  if (flags.askResult) return 'ask-result';
  return 'main';
}

const TRAIL_KEYS = new Set(['Tab', 'Enter', ' ', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

export function recordKey(event: KeyboardEvent): void {
  if (!TRAIL_KEYS.has(event.key)) return;
  state.keyTrail.push({ key: event.key === ' ' ? 'Space' : event.key, code: event.code, time: Date.now() });
  if (state.keyTrail.length > KEY_TRAIL_LENGTH) state.keyTrail.shift();
}

function describeFocus(): Pick<RecordedAction, 'elementTag' | 'elementRole' | 'elementClass'> {
  try {
    const element = document.activeElement;
    if (element === null) return { elementTag: 'none', elementRole: 'none', elementClass: 'none' };
    return {
      elementTag: element.tagName.toLowerCase(),
      elementRole: element.getAttribute('role') ?? 'none',
      elementClass: element.classList.item(0) ?? 'none',
    };
  } catch {
    return { elementTag: 'unavailable', elementRole: 'unavailable', elementClass: 'unavailable' };
  }
}

export function recordInterfaceAction(action: InterfaceAction): void {
  state.actionSequence += 1;
  state.lastAction = { ...action, ...describeFocus(), sequence: state.actionSequence, time: Date.now() };
}

export function rendererContext(): Record<string, unknown> {
  const now = Date.now();
  const last = state.keyTrail[state.keyTrail.length - 1];
  const action = state.lastAction;
  return {
    surface: contextSurface(),
    path: sanitizePath(typeof location === 'undefined' ? '' : location.href),
    visibilityState: document.visibilityState,
    documentHasFocus: document.hasFocus(),
    recentInputSequence: state.keyTrail.length ? state.keyTrail.map((entry) => entry.key).join('>') : 'none',
    recentInputCodes: state.keyTrail.length ? state.keyTrail.map((entry) => entry.code).join('>') : 'none',
    lastInputAgeMs: last ? now - last.time : -1,
    breadcrumbSequence: action?.sequence ?? 0,
    breadcrumbAction: sanitizeToken(action?.action ?? 'none'),
    breadcrumbPreviousTab: sanitizeToken(action?.previousTab ?? 'none'),
    breadcrumbNextTab: sanitizeToken(action?.nextTab ?? 'none'),
    breadcrumbTrigger: sanitizeToken(action?.trigger ?? 'none'),
    breadcrumbElementTag: action?.elementTag ?? 'none',
    breadcrumbElementRole: action?.elementRole ?? 'none',
    breadcrumbElementClass: action?.elementClass ?? 'none',
    breadcrumbAgeMs: action ? now - action.time : -1,
  };
}

const DROPPED_INTEGRATIONS = new Set(['BrowserApiErrors', 'BrowserSession', 'GlobalHandlers']);

function reportedUser(id: unknown): Sentry.User | null {
  if (typeof id === 'number') return { id: String(id) };
  if (typeof id === 'string' && id.trim() !== '') return { id: id.trim() };
  return null;
}

export function initErrorReporting(config: ErrorReportingConfig = buildErrorReportingConfig()): void {
  if (state.started) return;
  state.started = true;
  if (config.dsn === '') return;
  try {
    Sentry.init({
      dsn: config.dsn,
      release: RELEASE,
      dist: config.dist,
      environment: 'production',
      // No personal data of the client's own collecting; the user is set below, as an id.
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
      tracesSampleRate: 0,
      maxBreadcrumbs: 20,
      ...(config.transport ? { transport: config.transport } : {}),
      integrations: (defaults) => defaults.filter((integration) => !DROPPED_INTEGRATIONS.has(integration.name)),
      beforeBreadcrumb: (breadcrumb) => {
        if (!breadcrumb.category?.startsWith('velmora.')) return null;
        return {
          timestamp: breadcrumb.timestamp,
          type: breadcrumb.type,
          category: breadcrumb.category,
          level: breadcrumb.level,
        };
      },
      beforeSend: (event) => {
        const user = reportedUser(event.user?.id);
        const filtered: Sentry.ErrorEvent = { ...event };
        delete filtered.request;
        delete filtered.extra;
        if (user) filtered.user = user;
        else delete filtered.user;
        return filtered;
      },
    });
    Sentry.setTag('runtime', 'webview');
    Sentry.setTag('surface', reportingSurface());
    state.active = true;
  } catch {
    state.active = false;
    return;
  }
  const facade = shellFacade();
  facade?.getSentryUserId().then(
    (id) => {
      const user = reportedUser(id);
      if (user) Sentry.setUser(user);
    },
    () => undefined,
  );
}

function underRateLimit(now: number): boolean {
  if (state.windowCount === 0 || now - state.windowStartedAt >= RENDERER_ERROR_WINDOW_MS) {
    state.windowStartedAt = now;
    state.windowCount = 0;
  }
  if (state.windowCount >= RENDERER_ERROR_LIMIT) return false;
  state.windowCount += 1;
  return true;
}

function asReportable(error: unknown): Error {
  if (error instanceof Error) return error;
  const type = error === null ? 'null' : typeof error;
  return new Error(`Renderer reported a non-Error failure (${type}).`);
}

export function reportRendererError(phase: string, error: unknown, extra: Record<string, unknown> = {}): string | undefined {
  let eventId: string | undefined;
  try {
    if (state.active) {
      eventId = Sentry.captureException(asReportable(error), { level: 'error', tags: { phase } });
    }
  } catch {
    // the reporter itself must never throw
  }
  try {
    // A broken page must not leave the input helper capturing keys.
    shellFacade()
      ?.setHotkeyCaptureMode(false)
      .catch(() => undefined);
  } catch {
    // ignored
  }
  try {
    if (shellFacade() !== undefined && underRateLimit(Date.now())) {
      persistDiagnostic('warn', 'renderer-error', phase, {
        ...rendererContext(),
        ...summarizeError(error),
        ...sanitizeExtra(extra),
      });
    }
  } catch {
    // ignored
  }
  return eventId;
}

export { componentPath };

function sourceOf(event: ErrorEvent): string {
  if (event.filename) return event.filename;
  const target = event.target as (Element & { src?: string; href?: string }) | null;
  return target?.src ?? target?.href ?? '';
}

export function installGlobalErrorHandlers(): void {
  if (state.handlersInstalled) return;
  state.handlersInstalled = true;
  window.addEventListener(
    'error',
    (event) => {
      try {
        if (!event.message && event.error === undefined) {
          reportRendererError('resource-load-failed', 'Renderer resource failed to load', { source: sourceOf(event) });
          return;
        }
        reportRendererError('uncaught-error', event.error ?? event.message, {
          source: sourceOf(event),
          line: event.lineno || 0,
          column: event.colno || 0,
        });
      } catch {
        reportRendererError('uncaught-error', 'Global renderer error handler failed');
      }
    },
    true,
  );
  window.addEventListener('unhandledrejection', (event) => {
    try {
      reportRendererError('unhandled-rejection', event.reason);
    } catch {
      reportRendererError('unhandled-rejection', 'Promise rejection handler failed');
    }
  });
  window.addEventListener('keydown', recordKey, true);
}
