import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  AppRequestError,
  displayMessageFor,
  onRequestError,
  runRequest,
  toAppRequestError,
  type ErrorMode,
} from './requestError.ts';
import { fetchJson } from './fetchJson.ts';

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete window.velmora;
});

describe('toAppRequestError', () => {
  const abort = new DOMException('The user aborted a request.', 'AbortError');
  const cases: Array<[name: string, input: unknown, expected: Partial<AppRequestError>]> = [
    [
      'a JSON text of a service error',
      ' {"status":401,"code":" AUTH_REQUIRED ","message":"会话已过期","retryable":false,"trace_id":" t-1 "}',
      { status: 401, code: 'AUTH_REQUIRED', message: '会话已过期', retryable: false, traceId: 't-1' },
    ],
    ['a text that only looks like JSON', '{not json', { code: 'REQUEST_FAILED', message: '{not json', status: 0 }],
    ['a plain sentence', '  设置窗口尚未创建。 ', { message: '设置窗口尚未创建。', code: 'REQUEST_FAILED' }],
    ['an empty text', '   ', { message: '请求失败，请稍后重试。' }],
    ['nothing at all', undefined, { message: '请求失败，请稍后重试。', retryable: false, traceId: '' }],
    ['a browser abort', abort, { code: 'REQUEST_ABORTED', message: 'The user aborted a request.' }],
    ['an error value', new TypeError('Failed to fetch'), { message: 'Failed to fetch', code: 'REQUEST_FAILED' }],
    [
      'an object with odd fields',
      { status: Number.NaN, code: 7, message: '', retryable: 'yes', traceId: '  ' },
      { status: 0, code: 'REQUEST_FAILED', message: '请求失败，请稍后重试。', retryable: false, traceId: '' },
    ],
  ];

  it.each(cases)('converts %s', (_, input, expected) => {
    const error = toAppRequestError(input);
    expect(error).toBeInstanceOf(AppRequestError);
    expect(error.name).toBe('AppRequestError');
    expect(error).toMatchObject(expected);
    expect(error.cause).toBe(input);
  });

  it('returns an AppRequestError unchanged and takes the fallback text given', () => {
    const existing = new AppRequestError({ message: 'x', code: 'KEEP' });
    expect(toAppRequestError(existing)).toBe(existing);
    expect(toAppRequestError(null, '加载失败').message).toBe('加载失败');
  });
});

describe('displayMessageFor', () => {
  const cases: Array<[fields: ConstructorParameters<typeof AppRequestError>[0], text: string]> = [
    [{ message: 'x', status: 401 }, '登录状态已失效，请重新登录后再试。'],
    [{ message: 'x', code: 'AUTH_EXPIRED', retryable: true }, '登录状态已失效，请重新登录后再试。'],
    [{ message: 'x', code: 'NETWORK_ERROR' }, '网络异常，请稍后重试。'],
    [{ message: 'x', code: 'HOT_WORD_TRANSPORT_ERROR' }, '网络异常，请稍后重试。'],
    [{ message: 'x', status: 429 }, '网络异常，请稍后重试。'],
    [{ message: 'x', status: 503 }, '网络异常，请稍后重试。'],
    [{ message: 'x', status: 403, retryable: true }, '网络异常，请稍后重试。'],
    [{ message: 'x', status: 403 }, '当前账号没有执行此操作的权限。'],
    [{ message: 'x', status: 400, code: 'HOT_WORD_NOT_FOUND' }, '请求失败，请稍后重试。'],
  ];
  it.each(cases)('%o shows "%s"', (fields, text) => {
    expect(displayMessageFor(new AppRequestError(fields))).toBe(text);
  });

  it('shows the account text for a JSON rejection with AUTH_REQUIRED', () => {
    const error = toAppRequestError(JSON.stringify({ code: 'AUTH_REQUIRED', message: '请先登录' }));
    expect(error.message).toBe('请先登录');
    expect(displayMessageFor(error)).toBe('登录状态已失效，请重新登录后再试。');
  });
});

describe('runRequest', () => {
  function recordDiagnostics() {
    const written: unknown[] = [];
    window.velmora = { writeDiagnosticLog: (entry: unknown) => (written.push(entry), Promise.resolve(null)) } as never;
    return written;
  }

  it.each<[ErrorMode | undefined, boolean]>([
    [undefined, true],
    ['global', true],
    ['local', false],
    ['silent', false],
  ])('with error mode %s raises the window event: %s, and always writes the diagnostic', async (mode, raised) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const written = recordDiagnostics();
    const seen: AppRequestError[] = [];
    const stop = onRequestError((error) => seen.push(error));
    const failure = await runRequest(() => Promise.reject({ status: 502, code: 'UPSTREAM', message: 'bad gateway', traceId: 'tr' }), {
      errorMode: mode,
    }).catch((error: unknown) => error as AppRequestError);
    stop();
    expect(failure).toBeInstanceOf(AppRequestError);
    expect(failure.displayMessage).toBe('网络异常，请稍后重试。');
    expect(seen).toEqual(raised ? [failure] : []);
    expect(written).toEqual([
      {
        level: 'warn',
        scope: 'request',
        phase: 'failed',
        // The page's list of user-text keys lacks errorMessage; the program redacts it on writing.
        payload: { status: 502, code: 'UPSTREAM', retryable: false, traceId: 'tr', errorMessage: 'bad gateway' },
      },
    ]);
  });

  it('passes a result through untouched', async () => {
    await expect(runRequest(() => Promise.resolve(42))).resolves.toBe(42);
  });
});

describe('fetchJson', () => {
  function respond(body: string | null, init: ResponseInit) {
    return vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response(body, init));
  }
  const silent = { errorMode: 'silent' as const };

  it('reads JSON, and no value for 204 or an empty body', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    respond('{"code":0,"data":{"n":1}}', { status: 200 });
    await expect(fetchJson('/x', {}, silent)).resolves.toEqual({ code: 0, data: { n: 1 } });
    respond(null, { status: 204 });
    await expect(fetchJson('/x', {}, silent)).resolves.toBeUndefined();
    respond('', { status: 200 });
    await expect(fetchJson('/x', {}, silent)).resolves.toBeUndefined();
  });

  const failures: Array<[name: string, body: string, status: number, expected: Partial<AppRequestError>]> = [
    ['a successful answer that is not JSON', '<html>', 200, { status: 200, code: 'RESPONSE_INVALID', message: '服务返回了无法识别的数据。', retryable: true }],
    ['a 502 with a long page of markup', `<html>${'x'.repeat(200)}</html>`, 502, { status: 502, code: 'HTTP_502', message: '服务暂时不可用，请稍后重试。', retryable: true }],
    ['a 400 with a short text', '  bad input  ', 400, { status: 400, code: 'HTTP_400', message: 'bad input', retryable: false }],
    ['a 404 with a short text holding markup', 'a <b> tag', 404, { code: 'HTTP_404', message: '请求失败（HTTP 404）。' }],
    ['a 401 without a body', '', 401, { code: 'HTTP_401', message: '登录状态已失效，请重新登录后再试。' }],
    ['a 403', '', 403, { message: '当前账号没有执行此操作的权限。', retryable: false }],
    ['a 429', '', 429, { message: '请求过于频繁，请稍后再试。', retryable: true }],
    [
      'a JSON error body',
      '{"status":409,"code":"CONFLICT","message":"已存在","retryable":true,"trace_id":"abc"}',
      400,
      { status: 409, code: 'CONFLICT', message: '已存在', retryable: true, traceId: 'abc' },
    ],
  ];
  it.each(failures)('turns %s into an AppRequestError', async (_, body, status, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    respond(body, { status });
    const error = await fetchJson('/x', {}, silent).catch((failure: unknown) => failure);
    expect(error).toBeInstanceOf(AppRequestError);
    expect(error).toMatchObject(expected);
  });

  it('times out with REQUEST_TIMEOUT and reports a failed connection as NETWORK_ERROR', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.useFakeTimers();
    vi.spyOn(globalThis, 'fetch').mockImplementation(
      (_url, init) =>
        new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const timedOut = fetchJson('/slow', {}, { timeoutMs: 12_000, errorMode: 'silent' }).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(11_999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await timedOut).toMatchObject({ code: 'REQUEST_TIMEOUT', message: '请求超时，请检查网络后重试。', retryable: true });

    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('Failed to fetch'));
    expect(await fetchJson('/down', {}, silent).catch((error: unknown) => error)).toMatchObject({
      code: 'NETWORK_ERROR',
      message: '网络连接失败，请检查网络后重试。',
      retryable: true,
    });
  });

  it("passes the caller's own abort on as an abort", async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(globalThis, 'fetch').mockImplementation(
      (_url, init) =>
        new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const controller = new AbortController();
    const pending = fetchJson('/x', { signal: controller.signal }, silent).catch((error: unknown) => error);
    controller.abort();
    expect(await pending).toMatchObject({ code: 'REQUEST_ABORTED' });
  });
});
