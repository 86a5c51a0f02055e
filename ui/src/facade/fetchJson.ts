// The HTTP helper of browser preview: JSON in, AppRequestError out, with a time-out.

import { AppRequestError, runRequest, type RequestOptions } from './requestError.ts';

export interface FetchJsonOptions extends RequestOptions {
  timeoutMs?: number;
}

const STATUS_MESSAGES: Array<[test: (status: number) => boolean, message: string]> = [
  [(status) => status === 401, '登录状态已失效，请重新登录后再试。'],
  [(status) => status === 403, '当前账号没有执行此操作的权限。'],
  [(status) => status === 429, '请求过于频繁，请稍后再试。'],
  [(status) => status >= 500, '服务暂时不可用，请稍后重试。'],
];

function messageForStatus(status: number): string {
  for (const [test, message] of STATUS_MESSAGES) if (test(status)) return message;
  return `请求失败（HTTP ${status}）。`;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
}

class TimedOut extends Error {}

async function readBody(response: Response): Promise<unknown> {
  if (response.status === 204) return undefined;
  const text = await response.text();
  if (text.length === 0) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    if (response.ok) {
      throw new AppRequestError({
        status: response.status,
        code: 'RESPONSE_INVALID',
        message: '服务返回了无法识别的数据。',
        retryable: true,
      });
    }
    // A short plain-text answer is a message; a page of markup is not.
    const trimmed = text.trim();
    return trimmed.length <= 160 && !/[<>]/.test(trimmed) ? { message: trimmed } : undefined;
  }
}

function failureOf(response: Response, body: unknown): AppRequestError {
  const fields = record(body);
  const status = typeof fields.status === 'number' ? fields.status : response.status;
  const code = typeof fields.code === 'string' && fields.code.trim() ? fields.code : `HTTP_${status}`;
  const message = typeof fields.message === 'string' && fields.message.trim() ? fields.message : messageForStatus(status);
  const retryable =
    typeof fields.retryable === 'boolean' ? fields.retryable : status === 429 || status >= 500;
  const traceId = typeof fields.traceId === 'string' ? fields.traceId : typeof fields.trace_id === 'string' ? fields.trace_id : '';
  return new AppRequestError({ status, code, message, retryable, traceId });
}

export function fetchJson<T = unknown>(url: string, init: RequestInit = {}, options: FetchJsonOptions = {}): Promise<T> {
  const { timeoutMs = 15_000, ...requestOptions } = options;
  return runRequest(async () => {
    const controller = new AbortController();
    let timedOut = false;
    const timer = timeoutMs >= 1 ? setTimeout(() => {
      timedOut = true;
      controller.abort(new TimedOut());
    }, timeoutMs) : undefined;
    const callerSignal = init.signal;
    const passOn = () => controller.abort(callerSignal?.reason);
    if (callerSignal?.aborted) passOn();
    else callerSignal?.addEventListener('abort', passOn, { once: true });
    try {
      let response: Response;
      try {
        response = await fetch(url, { ...init, signal: controller.signal });
      } catch (error) {
        if (timedOut || callerSignal?.aborted) throw error;
        throw new AppRequestError({ code: 'NETWORK_ERROR', message: '网络连接失败，请检查网络后重试。', retryable: true, cause: error });
      }
      const body = await readBody(response);
      if (!response.ok) throw failureOf(response, body);
      return body as T;
    } catch (error) {
      // The time-out may strike while the body is still arriving, too.
      if (timedOut && !(error instanceof AppRequestError)) {
        throw new AppRequestError({ code: 'REQUEST_TIMEOUT', message: '请求超时，请检查网络后重试。', retryable: true, cause: error });
      }
      throw error;
    } finally {
      if (timer !== undefined) clearTimeout(timer);
      callerSignal?.removeEventListener('abort', passOn);
    }
  }, requestOptions);
}
