// The composite retry of a failed history record (main window) and its other half in the
// recorder window, which asks the service about the record's session through the realtime
// connection and replies by window event.

import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import type { PageEventName } from '../events.ts';
import { browserEnv, type RealtimeEnv } from './env.ts';
import type { HistoryRetrySnapshot } from './historyTypes.ts';
import type { RealtimeConnectionManager } from './manager.ts';
import type { TicketProvider } from './ticket.ts';

export const SYNC_EVENT = 'history-retry:sync' satisfies PageEventName;
export const SYNC_REPLY_EVENT = 'history-retry:sync-reply' satisfies PageEventName;
const REPLY_TIMEOUT_MS = 110_000;

export interface HistoryRetryErrorSummary {
  code: string;
  status: number;
  retryable: boolean;
}

type Record_ = Record<string, unknown>;
const asRecord = (value: unknown): Record_ => (typeof value === 'object' && value !== null ? (value as Record_) : {});

function parsed(value: unknown): unknown {
  if (typeof value === 'string' && value.trim().startsWith('{')) {
    try {
      return JSON.parse(value) as unknown;
    } catch {
      return value;
    }
  }
  return value;
}

export function summarizeHistoryRetryError(error: unknown): HistoryRetryErrorSummary {
  const record = asRecord(parsed(error));
  return {
    code: typeof record.code === 'string' && /^[A-Z0-9_]+$/.test(record.code) ? record.code : 'HISTORY_RETRY_UNKNOWN',
    status: typeof record.status === 'number' && Number.isFinite(record.status) ? record.status : 0,
    retryable: record.retryable === true,
  };
}

interface HistoryRecord {
  id: string;
  sessionId?: string | null;
  utteranceId?: string | null;
  error?: unknown;
  mode?: string | null;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export interface RetryDependencies {
  getLoginState(): Promise<unknown>;
  getHistoryItem(id: string, expectedLogin: unknown): Promise<unknown>;
  resolveFailedHistoryRetry(historyId: string, expectedLogin: unknown): Promise<unknown>;
  sendRetry(historyId: string, serverSnapshot: HistoryRetrySnapshot | null, expectedLogin: unknown): Promise<unknown>;
  listen(event: PageEventName, handler: (payload: unknown) => void): Promise<() => void>;
  emitTo(label: string, event: PageEventName, payload: unknown): Promise<void>;
  env?: RealtimeEnv;
}

async function snapshotFromRecorder(
  deps: RetryDependencies,
  env: RealtimeEnv,
  record: HistoryRecord,
  expectedLogin: unknown,
): Promise<HistoryRetrySnapshot> {
  const requestId = env.uuid();
  let stop: (() => void) | null = null;
  let timer: unknown = null;
  try {
    return await new Promise<HistoryRetrySnapshot>((resolve, reject) => {
      deps
        .listen(SYNC_REPLY_EVENT, (payload) => {
          const reply = asRecord(payload);
          if (reply.requestId !== requestId) return;
          if (reply.snapshot !== undefined && reply.snapshot !== null) resolve(reply.snapshot as HistoryRetrySnapshot);
          else reject(reply.error ?? { code: 'HISTORY_RETRY_UNKNOWN', status: 0, retryable: false });
        })
        .then((unlisten) => {
          stop = unlisten;
          timer = env.setTimeout(
            () => reject({ code: 'HISTORY_RETRY_SYNC_TIMEOUT', status: 0, retryable: true }),
            REPLY_TIMEOUT_MS,
          );
          return deps.emitTo('recorder', SYNC_EVENT, {
            requestId,
            historyId: record.id,
            sessionId: record.sessionId,
            utteranceId: record.utteranceId,
            expectedLogin,
          });
        })
        .catch(reject);
    });
  } finally {
    env.clearTimeout(timer);
    (stop as (() => void) | null)?.();
  }
}

export async function retryFailedHistory(deps: RetryDependencies, historyId: string): Promise<unknown> {
  const env = deps.env ?? browserEnv;
  const requestId = env.uuid();
  let record: HistoryRecord | null = null;
  let snapshot: HistoryRetrySnapshot | null = null;
  try {
    const expectedLogin = await deps.getLoginState();
    const found = await deps.getHistoryItem(historyId, expectedLogin);
    if (found === null || found === undefined) throw { code: 'HISTORY_ITEM_NOT_FOUND', status: 404, retryable: false };
    record = found as HistoryRecord;
    if (!nonBlank(record.sessionId) && nonBlank(record.utteranceId) && record.error !== undefined && record.error !== null) {
      record = (await deps.resolveFailedHistoryRetry(historyId, expectedLogin)) as HistoryRecord;
    }
    const current = record;
    if (nonBlank(current.sessionId) && nonBlank(current.utteranceId)) {
      snapshot = await snapshotFromRecorder(deps, env, current, expectedLogin);
    }
    const send = (withSnapshot: HistoryRetrySnapshot | null) => {
      traceInfo('renderer', 'history-retry-request', {
        requestId,
        historyId,
        sessionId: current.sessionId,
        utteranceId: current.utteranceId,
        route: withSnapshot?.kind ?? 'legacy-generation',
      });
      return deps.sendRetry(historyId, withSnapshot, expectedLogin);
    };
    try {
      return await send(snapshot);
    } catch (failure) {
      if (snapshot?.kind !== 'recovery' || summarizeHistoryRetryError(failure).code !== 'RECOVERY_NOT_REQUIRED') throw failure;
      // The service still held the session: ask again, and send again unless it still says recovery.
      const again = await snapshotFromRecorder(deps, env, current, expectedLogin);
      if (again.kind === 'recovery') throw failure;
      snapshot = again;
      return await send(again);
    }
  } catch (failure) {
    const summary = summarizeHistoryRetryError(failure);
    traceWarn('renderer', 'history-retry-request-failed', {
      requestId,
      historyId,
      sessionId: record?.sessionId,
      utteranceId: record?.utteranceId,
      ...summary,
    });
    throw parsed(failure);
  }
}

export interface ResponderDependencies {
  manager: RealtimeConnectionManager;
  getLoginState(): Promise<unknown>;
  getHistoryItem(id: string, expectedLogin: unknown): Promise<unknown>;
  ticketProvider: TicketProvider;
  onSync(handler: (payload: unknown) => void): () => void;
  emitTo(label: string, event: PageEventName, payload: unknown): Promise<void>;
}

function sameLogin(current: unknown, expected: unknown): boolean {
  const a = asRecord(current);
  const b = asRecord(expected);
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (JSON.stringify(a[key]) !== JSON.stringify(b[key])) return false;
  }
  return true;
}

export function installHistoryRetryResponder(deps: ResponderDependencies): () => void {
  return deps.onSync((payload) => {
    const request = asRecord(payload);
    const requestId = request.requestId;
    void (async () => {
      let reply: Record_;
      try {
        const login = await deps.getLoginState();
        if (!sameLogin(login, request.expectedLogin)) throw { code: 'ACCOUNT_SESSION_CHANGED' };
        const record = asRecord(await deps.getHistoryItem(String(request.historyId ?? ''), login));
        if (
          Object.keys(record).length === 0 ||
          record.sessionId !== request.sessionId ||
          record.utteranceId !== request.utteranceId
        ) {
          throw { code: 'HISTORY_RETRY_SESSION_MISMATCH' };
        }
        const snapshot = await deps.manager.inspectHistory(
          {
            id: String(record.id ?? request.historyId),
            utteranceId: record.utteranceId as string,
            sessionId: record.sessionId as string,
            mode: typeof record.mode === 'string' ? record.mode : null,
          },
          deps.ticketProvider,
        );
        reply = { requestId, snapshot };
      } catch (error) {
        reply = { requestId, error: summarizeHistoryRetryError(error) };
      }
      try {
        await deps.emitTo('main', SYNC_REPLY_EVENT, reply);
      } catch {
        traceWarn('renderer', 'history-retry-sync-reply-failed', { ...(reply.error as Record_ | undefined) });
      }
    })();
  });
}
