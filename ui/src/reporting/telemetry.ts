// Usage events through the program's telemetry. Each carries the page's session id, a running
// sequence number and its send time; fields without a value are left out. Failures are ignored.

import { shellFacade } from '../facade/current.ts';
import { randomBase36 } from '../diagnostics/traceId.ts';

export type UsageKind = 'page_view' | 'action';
type Params = Record<string, unknown>;

const PAGE_VIEW_DEDUPE_MS = 750;

function newSessionId(): string {
  const crypto = globalThis.crypto as Crypto | undefined;
  if (typeof crypto?.randomUUID === 'function') return crypto.randomUUID();
  return `session-${Date.now()}-${randomBase36(8)}`;
}

const appSessionId = newSessionId();
let eventSequence = 0;
const recentPageViews = new Map<string, number>();
let deviceInfo: Promise<void> | null = null;

export function usageSessionId(): string {
  return appSessionId;
}

function withoutEmpty(params: Params): Params {
  const out: Params = {};
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') out[name] = value;
  }
  return out;
}

export function sendUsageEvent(kind: UsageKind, name: string, params: Params = {}): Promise<void> {
  const facade = shellFacade();
  if (facade === undefined) return Promise.resolve();
  eventSequence += 1;
  const event = {
    kind,
    name,
    params: withoutEmpty({ ...params, app_session_id: appSessionId, event_sequence: eventSequence, occurred_at_ms: Date.now() }),
  };
  try {
    return facade.sendTelemetryEvent(event).then(
      () => undefined,
      () => undefined,
    );
  } catch {
    return Promise.resolve();
  }
}

export function trackAction(name: string, params: Params = {}): Promise<void> {
  return sendUsageEvent('action', name, params);
}

export function trackPageView(name: string, params: Params = {}): Promise<void> {
  const now = Date.now();
  for (const [key, sentAt] of recentPageViews) {
    if (now - sentAt >= PAGE_VIEW_DEDUPE_MS) recentPageViews.delete(key);
  }
  const key = `${name}\n${JSON.stringify(params)}`;
  if (recentPageViews.has(key)) return Promise.resolve();
  recentPageViews.set(key, now);
  return sendUsageEvent('page_view', name, params);
}

export function trackTabView(group: string, tab: string, params: Params = {}): Promise<void> {
  return trackPageView('tab_view', { ...params, tab_group: group, tab });
}

interface SystemInfo {
  osName: string;
  osVersion: string;
  architecture: string;
  chip: string;
  deviceModel: string;
}

export function browserSystemInfo(userAgent: string, platform: string): SystemInfo {
  const mac = /Mac OS X ([0-9_.]+)/.exec(userAgent);
  const windows = /Windows NT ([0-9.]+)/.exec(userAgent);
  const osVersion = mac?.[1]?.replace(/_/g, '.') ?? windows?.[1] ?? 'unknown';
  let architecture: string;
  if (/arm64|aarch64/i.test(userAgent)) architecture = 'arm64';
  else if (/x86_64|x64|Win64|Intel/i.test(userAgent) || /x86_64|x64|Win64|Intel/i.test(platform)) architecture = 'x86_64';
  else architecture = platform || 'unknown';
  return {
    osName: platform || 'unknown',
    osVersion,
    architecture,
    chip: platform || architecture,
    deviceModel: 'unknown',
  };
}

async function systemInfo(): Promise<SystemInfo> {
  const facade = shellFacade();
  if (facade !== undefined) {
    try {
      return (await facade.getTelemetrySystemInfo()) as unknown as SystemInfo;
    } catch {
      // derive it from the browser instead
    }
  }
  return browserSystemInfo(navigator.userAgent, navigator.platform);
}

// Once per page: later calls share the first call's promise.
export function reportDeviceInfo(): Promise<void> {
  deviceInfo ??= (async () => {
    const info = await systemInfo();
    await trackAction('device_info', {
      mid: info.osVersion,
      os_name: info.osName,
      os_version: info.osVersion,
      chip: info.chip,
      architecture: info.architecture,
      model: info.deviceModel,
      device_model: info.deviceModel,
      screen: `${screen.width}x${screen.height}`,
      viewport: `${window.innerWidth}x${window.innerHeight}`,
      pixel_ratio: window.devicePixelRatio,
      ua: navigator.userAgent,
      language: navigator.language,
      browser_vendor: navigator.vendor,
      hardware_concurrency: navigator.hardwareConcurrency,
    });
  })().catch(() => undefined);
  return deviceInfo;
}
