// The error every wrapped request rejects with, its display text, and the request wrapper
// that writes the request diagnostic and raises the page-wide "velmora:request-error" event.

import { traceWarn } from '../diagnostics/trace.ts';

export type ErrorMode = 'global' | 'local' | 'silent';

export interface RequestOptions {
  errorMode?: ErrorMode;
}

export const REQUEST_ERROR_EVENT = 'velmora:request-error';
export const DEFAULT_REQUEST_FAILURE = '请求失败，请稍后重试。';

export interface AppRequestErrorFields {
  message: string;
  status?: number;
  code?: string;
  retryable?: boolean;
  traceId?: string;
  cause?: unknown;
}

export class AppRequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryable: boolean;
  readonly traceId: string;
  override readonly cause: unknown;
  displayMessage: string;

  constructor(fields: AppRequestErrorFields) {
    super(fields.message);
    this.name = 'AppRequestError';
    this.status = fields.status ?? 0;
    this.code = fields.code?.trim() || 'REQUEST_FAILED';
    this.retryable = fields.retryable ?? false;
    this.traceId = fields.traceId?.trim() ?? '';
    this.cause = fields.cause;
    this.displayMessage = fields.message;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

// The browser's own abort error carries a numeric code, so it never passes as a service code.
function isAbortError(value: unknown): boolean {
  return isRecord(value) && (value as { name?: unknown }).name === 'AbortError';
}

export function toAppRequestError(error: unknown, fallback: string = DEFAULT_REQUEST_FAILURE): AppRequestError {
  if (error instanceof AppRequestError) return error;
  let value = error;
  if (typeof value === 'string' && value.trim().startsWith('{')) {
    try {
      value = JSON.parse(value.trim()) as unknown;
    } catch {
      // not JSON after all: the text itself is the message
    }
  }
  if (isRecord(value)) {
    const ownMessage = trimmedText(value.message);
    const status = typeof value.status === 'number' && Number.isFinite(value.status) ? value.status : undefined;
    const code = trimmedText(value.code) || (isAbortError(value) ? 'REQUEST_ABORTED' : undefined);
    return new AppRequestError({
      message: ownMessage || fallback,
      status,
      code,
      retryable: typeof value.retryable === 'boolean' ? value.retryable : undefined,
      traceId: trimmedText(value.traceId) || trimmedText(value.trace_id),
      cause: error,
    });
  }
  const text = trimmedText(value);
  return new AppRequestError({ message: text || fallback, cause: error });
}

export interface DisplayTexts {
  account: string;
  network: string;
  forbidden: string;
  other: string;
}

export const REQUEST_DISPLAY_TEXTS: DisplayTexts = {
  account: '登录状态已失效，请重新登录后再试。',
  network: '网络异常，请稍后重试。',
  forbidden: '当前账号没有执行此操作的权限。',
  other: '请求失败，请稍后重试。',
};

export function isAccountError(error: AppRequestError): boolean {
  return error.status === 401 || error.code.startsWith('AUTH_');
}

const NETWORK_CODES = new Set(['NETWORK_ERROR', 'REQUEST_TIMEOUT', 'HOT_WORD_TRANSPORT_ERROR']);

export function isNetworkError(error: AppRequestError): boolean {
  return NETWORK_CODES.has(error.code) || error.status === 429 || error.status >= 500 || error.retryable;
}

// Account errors are tested first: an expired session that is also retryable is an account error.
export function displayMessageFor(error: AppRequestError, texts: DisplayTexts = REQUEST_DISPLAY_TEXTS): string {
  if (isAccountError(error)) return texts.account;
  if (isNetworkError(error)) return texts.network;
  return error.status === 403 ? texts.forbidden : texts.other;
}

export async function runRequest<T>(operation: () => Promise<T>, options: RequestOptions = {}): Promise<T> {
  try {
    return await operation();
  } catch (failure) {
    const error = toAppRequestError(failure);
    error.displayMessage = displayMessageFor(error);
    try {
      traceWarn('request', 'failed', {
        status: error.status,
        code: error.code,
        retryable: error.retryable,
        traceId: error.traceId,
        errorMessage: error.message,
      });
    } catch {
      // a diagnostic must never change the request's outcome
    }
    if ((options.errorMode ?? 'global') === 'global') {
      try {
        window.dispatchEvent(new CustomEvent<AppRequestError>(REQUEST_ERROR_EVENT, { detail: error }));
      } catch {
        // neither may the event
      }
    }
    throw error;
  }
}

export function onRequestError(handler: (error: AppRequestError) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (detail instanceof AppRequestError) handler(detail);
  };
  window.addEventListener(REQUEST_ERROR_EVENT, listener);
  return () => window.removeEventListener(REQUEST_ERROR_EVENT, listener);
}
