// Error reporting against a local stand-in for the error-reporting service: the client is
// pointed at a DSN on 127.0.0.1 and the test reads the envelopes it posts.
import { createServer, type Server } from 'node:http';
import * as Sentry from '@sentry/browser';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  buildErrorReportingConfig,
  initErrorReporting,
  installGlobalErrorHandlers,
  recordInterfaceAction,
  recordKey,
  rendererContext,
  reportRendererError,
  reportingSurface,
  resetErrorReportingForTests,
} from './errorReporting.ts';

interface SentEvent {
  release?: string;
  dist?: string;
  environment?: string;
  level?: string;
  tags?: Record<string, string>;
  user?: Record<string, unknown>;
  request?: unknown;
  extra?: unknown;
  breadcrumbs?: Array<Record<string, unknown>>;
  exception?: { values?: Array<{ type?: string; value?: string }> };
}

let server: Server;
let port = 0;
const events: SentEvent[] = [];
const PUBLIC_KEY = '0123456789abcdef0123456789abcdef';

function parseEnvelope(body: string): SentEvent[] {
  const lines = body.split('\n').filter(Boolean);
  const found: SentEvent[] = [];
  for (let index = 1; index + 1 < lines.length; index += 2) {
    const header = JSON.parse(lines[index]!) as { type?: string };
    if (header.type === 'event') found.push(JSON.parse(lines[index + 1]!) as SentEvent);
  }
  return found;
}

// Generous: the page tests and the program's end-to-end tests may run beside this file.
async function waitForEvents(count: number): Promise<void> {
  await Sentry.flush(5000);
  const deadline = Date.now() + 10_000;
  while (events.length < count && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
}

const written: Array<{ level: string; scope: string; phase: string; payload: Record<string, unknown> }> = [];
const captureOff = vi.fn(() => Promise.resolve(null));

beforeAll(async () => {
  server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
    request.on('end', () => {
      if (request.method === 'POST' && request.url?.startsWith('/api/4/envelope/')) events.push(...parseEnvelope(body));
      response.writeHead(200, {
        'access-control-allow-origin': '*',
        'access-control-allow-headers': '*',
        'content-type': 'application/json',
      });
      response.end('{}');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = (server.address() as { port: number }).port;
});

afterAll(async () => {
  await Sentry.close(1000);
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  window.velmora = {
    writeDiagnosticLog: (entry: (typeof written)[number]) => (written.push(entry), Promise.resolve(null)),
    setHotkeyCaptureMode: captureOff,
    getSentryUserId: () => Promise.resolve('  5f4dcc3b5aa765d61d8327deb882cf99 '),
  } as never;
});

describe('error reporting', { timeout: 30_000 }, () => {
  it('reports to the configured address with the release, the filters and the tags', async () => {
    history.replaceState(null, '', '/index.html?overlay=1');
    resetErrorReportingForTests();
    initErrorReporting({ dsn: `http://${PUBLIC_KEY}@127.0.0.1:${port}/4`, dist: '20250106093015' });
    initErrorReporting({ dsn: 'http://other@127.0.0.1:1/9', dist: 'x' });
    await new Promise((resolve) => setTimeout(resolve, 20));

    Sentry.addBreadcrumb({ category: 'velmora.settings', message: 'user typed 你好', data: { text: 'secret' }, level: 'info' });
    Sentry.addBreadcrumb({ category: 'ui.click', message: 'button#send' });
    Sentry.setExtra('draft', 'private text');
    reportRendererError('uncaught-error', new Error('boom'), { source: 'velmora://localhost/assets/a.js', line: 3 });
    await waitForEvents(1);

    expect(events).toHaveLength(1);
    const event = events[0]!;
    expect(event).toMatchObject({
      release: 'velmora@1.1.0',
      dist: '20250106093015',
      environment: 'production',
      level: 'error',
      tags: { runtime: 'webview', surface: 'recorder', phase: 'uncaught-error' },
      user: { id: '5f4dcc3b5aa765d61d8327deb882cf99' },
    });
    expect(event.request).toBeUndefined();
    expect(event.extra).toBeUndefined();
    expect(event.breadcrumbs).toEqual([
      { timestamp: expect.any(Number), type: undefined, category: 'velmora.settings', level: 'info' },
    ].map((crumb) => Object.fromEntries(Object.entries(crumb).filter(([, value]) => value !== undefined))));
    // A broken page turns shortcut capture off.
    expect(captureOff).toHaveBeenCalledWith(false);
  });

  it('reports a failure that is not an error by its type, and writes a summary without its text', async () => {
    events.length = 0;
    written.length = 0;
    reportRendererError('unhandled-rejection', 'the user said 你好');
    await waitForEvents(1);
    expect(events[0]?.exception?.values?.[0]?.value).toBe('Renderer reported a non-Error failure (string).');
    const entry = written.find((candidate) => candidate.scope === 'renderer-error')!;
    expect(entry).toMatchObject({ level: 'warn', phase: 'unhandled-rejection' });
    expect(entry.payload).toMatchObject({ surface: 'recorder', errorName: 'Error', errorMessageLength: 16, errorSource: 'unknown' });
    expect(JSON.stringify(entry.payload)).not.toContain('你好');
  });

  it('writes at most 20 renderer-error entries a minute but still reports the 21st', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      events.length = 0;
      written.length = 0;
      resetErrorReportingForTests();
      initErrorReporting({ dsn: `http://${PUBLIC_KEY}@127.0.0.1:${port}/4`, dist: 'd' });
      for (let index = 0; index < 21; index += 1) reportRendererError('uncaught-error', new Error(`failure ${index}`));
      expect(written.filter((entry) => entry.scope === 'renderer-error')).toHaveLength(20);
      vi.setSystemTime(Date.now() + 60_000);
      reportRendererError('uncaught-error', new Error('after the window'));
      expect(written.filter((entry) => entry.scope === 'renderer-error')).toHaveLength(21);
    } finally {
      vi.useRealTimers();
    }
    await waitForEvents(22);
    expect(events.length).toBe(22);
  });

  it('stays off without an address, and still writes the diagnostic', () => {
    resetErrorReportingForTests();
    written.length = 0;
    initErrorReporting({ dsn: '', dist: '' });
    expect(reportRendererError('uncaught-error', new Error('x'))).toBeUndefined();
    expect(written).toHaveLength(1);
  });
});

describe('the reporting address', () => {
  it("takes the host's collector over the build's address, and the build's when the host names none", () => {
    vi.stubEnv('VITE_SENTRY_DSN', ' https://build@errors.example/1 ');
    const scope = window as { __VELMORA_ERROR_DSN__?: unknown };
    try {
      expect(buildErrorReportingConfig().dsn).toBe('https://build@errors.example/1');
      for (const blank of ['', '  ', 42]) {
        scope.__VELMORA_ERROR_DSN__ = blank;
        expect(buildErrorReportingConfig().dsn).toBe('https://build@errors.example/1');
      }
      scope.__VELMORA_ERROR_DSN__ = ' http://key@127.0.0.1:9/2 ';
      expect(buildErrorReportingConfig().dsn).toBe('http://key@127.0.0.1:9/2');
    } finally {
      delete scope.__VELMORA_ERROR_DSN__;
      vi.unstubAllEnvs();
    }
  });
});

describe('the renderer context', () => {
  it('keeps the last six navigation keys and the last interface action', () => {
    resetErrorReportingForTests();
    history.replaceState(null, '', '/index.html?settingsWindow=1');
    for (const [key, code] of [['a', 'KeyA'], ['Tab', 'Tab'], [' ', 'Space'], ['Enter', 'Enter'], ['ArrowUp', 'ArrowUp'], ['Escape', 'Escape'], ['ArrowLeft', 'ArrowLeft'], ['Tab', 'Tab']]) {
      recordKey(new KeyboardEvent('keydown', { key, code }));
    }
    const button = document.createElement('button');
    button.className = 'settingsTab active';
    button.setAttribute('role', 'tab');
    document.body.append(button);
    button.focus();
    recordInterfaceAction({ action: 'settings-tab-select', previousTab: 'general', nextTab: 'about', trigger: 'keyboard' });
    const context = rendererContext();
    expect(context).toMatchObject({
      surface: 'settings',
      path: '/index.html',
      recentInputSequence: 'Space>Enter>ArrowUp>Escape>ArrowLeft>Tab',
      recentInputCodes: 'Space>Enter>ArrowUp>Escape>ArrowLeft>Tab',
      breadcrumbSequence: 1,
      breadcrumbAction: 'settings-tab-select',
      breadcrumbPreviousTab: 'general',
      breadcrumbNextTab: 'about',
      breadcrumbTrigger: 'keyboard',
      breadcrumbElementTag: 'button',
      breadcrumbElementRole: 'tab',
      breadcrumbElementClass: 'settingsTab',
    });
    expect(context.lastInputAgeMs).toBeGreaterThanOrEqual(0);
    button.remove();
  });

  it.each([
    ['?settingsWindow=1&overlay=1', 'settings'],
    ['?languagePicker=1', 'language-picker'],
    ['?hotWordToast=1', 'hot-word-toast'],
    ['?askResult=1', 'ask-result'],
    ['?islandNotice=1', 'main'],
    ['', 'main'],
  ])('tags the surface of %s as %s', (query, surface) => {
    expect(reportingSurface(query)).toBe(surface);
  });

  it('reports failed resource loads and uncaught errors through the global handlers', () => {
    resetErrorReportingForTests();
    written.length = 0;
    installGlobalErrorHandlers();
    const image = document.createElement('img');
    image.setAttribute('src', 'velmora://localhost/assets/missing-Ab12Cd34.png');
    document.body.append(image);
    image.dispatchEvent(new Event('error'));
    window.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught boom', error: new Error('boom'), filename: 'velmora://localhost/assets/index.js', lineno: 4, colno: 2 }));
    expect(written.map((entry) => entry.phase)).toEqual(['resource-load-failed', 'uncaught-error']);
    expect(written[0]!.payload).toMatchObject({ source: '/assets/missing-Ab12Cd34.png' });
    expect(written[1]!.payload).toMatchObject({ source: '/assets/index.js', line: 4, column: 2, errorName: 'Error', errorMessageLength: 4 });
    image.remove();
  });
});
