import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorFields, sanitizePayload, textPreview } from './sanitize.ts';
import { persistDiagnostic, traceInfo, traceWarn } from './trace.ts';
import { browserSystemInfo, reportDeviceInfo, trackAction, trackPageView, trackTabView, usageSessionId } from '../reporting/telemetry.ts';
import { newTraceId } from './traceId.ts';

interface Written {
  level: string;
  scope: string;
  phase: string;
  payload: Record<string, unknown>;
}

function fakeFacade() {
  const written: Written[] = [];
  const events: Array<{ kind: string; name: string; params: Record<string, unknown> }> = [];
  window.velmora = {
    writeDiagnosticLog: (entry: Written) => (written.push(entry), Promise.resolve(null)),
    sendTelemetryEvent: (event: (typeof events)[number]) => (events.push(event), Promise.resolve(null)),
    getTelemetrySystemInfo: () =>
      Promise.resolve({ osName: 'windows', osVersion: '10.0.22631', architecture: 'x86_64', chip: 'Intel', deviceModel: 'Surface' }),
  } as never;
  return { written, events };
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.velmora;
});

describe('diagnostic entries', () => {
  it('write info entries on the allow-lists only, and every warning', () => {
    const { written } = fakeFacade();
    traceInfo('realtime', 'socket-open');
    traceWarn('realtime', 'socket-open');
    traceInfo('realtime', 'connection-ready', { attempt: 1 });
    traceInfo('renderer', 'recording-ready');
    traceInfo('renderer', 'recording-unknown');
    traceInfo('personalization', 'hot-word-sync-start');
    traceInfo('personalization', 'sync-start');
    traceInfo('account-config', 'request-timing');
    traceInfo('window-controls', 'close-request-completed');
    traceInfo('account', 'login-started');
    expect(written.map((entry) => `${entry.level} ${entry.scope} ${entry.phase}`)).toEqual([
      'warn realtime socket-open',
      'info realtime connection-ready',
      'info renderer recording-ready',
      'info personalization hot-word-sync-start',
      'info account-config request-timing',
      'info window-controls close-request-completed',
    ]);
    expect(console.info).toHaveBeenCalledWith('[trace][realtime]', '{"phase":"socket-open"}');
  });

  it('print each entry as text, which the web engine passes on as it is', () => {
    traceWarn('request', 'failed', { status: 405, code: 'USAGE_RESPONSE_INVALID' });
    expect(console.warn).toHaveBeenCalledWith('[trace][request]', '{"phase":"failed","status":405,"code":"USAGE_RESPONSE_INVALID"}');
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    traceWarn('request', 'looped', { circular });
    expect(console.warn).toHaveBeenCalledWith('[trace][request]', '{"phase":"looped"}');
  });

  it('redact user text and secrets, and cut long texts', () => {
    const { written } = fakeFacade();
    traceWarn('realtime', 'x', {
      transcript: '今天下午开会',
      nested: { api_key: 'k-123', AuthorizationHeader: 'Bearer x', keep: 'fine' },
      list: ['y'.repeat(600), 'short'],
      result: { any: 'shape' },
      count: 3,
    });
    expect(written[0]!.payload).toEqual({
      transcript: '[redacted]',
      nested: { api_key: '[redacted]', AuthorizationHeader: '[redacted]', keep: 'fine' },
      list: [`${'y'.repeat(500)}...[truncated]`, 'short'],
      result: '[redacted]',
      count: 3,
    });
  });

  it('keep quiet outside the shell and when the program fails the write', async () => {
    persistDiagnostic('warn', 'renderer', 'x', {});
    window.velmora = { writeDiagnosticLog: () => Promise.reject(new Error('log gone')) } as never;
    expect(() => traceWarn('renderer', 'x')).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(console.warn).toHaveBeenCalledWith('[trace][diagnostics] failed to persist log');
  });

  it('previews text without its white space runs and names errors', () => {
    expect(textPreview('  a \n\t b  ')).toEqual({ textLength: 10, textPreview: 'a b' });
    expect(textPreview('x'.repeat(130)).textPreview).toBe(`${'x'.repeat(120)}...`);
    expect(errorFields(new RangeError('out'))).toEqual({ errorName: 'RangeError', errorMessage: 'out' });
    expect(errorFields(42)).toEqual({ errorMessage: '42' });
    expect(sanitizePayload({ password: 1 })).toEqual({ password: '[redacted]' });
  });
});

describe('usage events', () => {
  it('carry the session id, a running sequence and the send time, without empty fields', async () => {
    const { events } = fakeFacade();
    await trackAction('voice_record', { entry: 'home', mode: 'dictate', error_code: '', trace_id: null, extra: undefined });
    await trackAction('login_state', { result: 'logged_in' });
    expect(events[0]).toMatchObject({ kind: 'action', name: 'voice_record', params: { entry: 'home', mode: 'dictate', app_session_id: usageSessionId() } });
    expect(Object.keys(events[0]!.params).sort()).toEqual(['app_session_id', 'entry', 'event_sequence', 'mode', 'occurred_at_ms']);
    expect((events[1]!.params.event_sequence as number) - (events[0]!.params.event_sequence as number)).toBe(1);
    expect(usageSessionId()).toMatch(/^[0-9a-f-]{36}$/);
  });

  it('send two identical page views 500 ms apart once, and different ones both', async () => {
    vi.useFakeTimers();
    const { events } = fakeFacade();
    await trackPageView('history', { entry: 'sidebar' });
    vi.advanceTimersByTime(500);
    await trackPageView('history', { entry: 'sidebar' });
    await trackPageView('history', { entry: 'other' });
    vi.advanceTimersByTime(800);
    await trackPageView('history', { entry: 'sidebar' });
    await trackTabView('settings', 'general', { entry: 'settings_window' });
    expect(events.map((event) => [event.kind, event.name, event.params.entry, event.params.tab])).toEqual([
      ['page_view', 'history', 'sidebar', undefined],
      ['page_view', 'history', 'other', undefined],
      ['page_view', 'history', 'sidebar', undefined],
      ['page_view', 'tab_view', 'settings_window', 'general'],
    ]);
  });

  it('report the device once, from the program when it answers', async () => {
    const { events } = fakeFacade();
    await Promise.all([reportDeviceInfo(), reportDeviceInfo()]);
    const device = events.filter((event) => event.name === 'device_info');
    expect(device).toHaveLength(1);
    expect(device[0]!.params).toMatchObject({ mid: '10.0.22631', os_name: 'windows', chip: 'Intel', model: 'Surface' });
  });

  it('derive the system from the browser when the program cannot say', () => {
    expect(browserSystemInfo('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'MacIntel')).toEqual({
      osName: 'MacIntel',
      osVersion: '10.15.7',
      architecture: 'x86_64',
      chip: 'MacIntel',
      deviceModel: 'unknown',
    });
    expect(browserSystemInfo('Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win32')).toMatchObject({ osVersion: '10.0', architecture: 'x86_64' });
    expect(browserSystemInfo('Mozilla/5.0 (X11; Linux aarch64)', 'Linux aarch64')).toMatchObject({ osVersion: 'unknown', architecture: 'arm64' });
    expect(browserSystemInfo('Mozilla/5.0', '')).toMatchObject({ osName: 'unknown', architecture: 'unknown', chip: 'unknown' });
  });

  it('drop events outside the shell and ignore the program refusing them', async () => {
    await expect(trackAction('x')).resolves.toBeUndefined();
    window.velmora = { sendTelemetryEvent: () => Promise.reject('埋点类型无效。') } as never;
    await expect(trackAction('x')).resolves.toBeUndefined();
  });
});

describe('newTraceId', () => {
  it('is the prefix, the time in base 36 and six random characters', () => {
    const id = newTraceId('recording-dictate', 1_736_000_000_000);
    expect(id).toMatch(/^recording-dictate-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(parseInt(id.split('-')[2]!, 36)).toBe(1_736_000_000_000);
    expect(newTraceId()).toMatch(/^dictation-[0-9a-z]+-[0-9a-z]{6}$/);
  });
});
