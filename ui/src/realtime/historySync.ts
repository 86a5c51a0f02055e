// The history retry synchronisation: before a failed history record is retried, the recorder
// window asks the service what became of the record's service session.

import { traceInfo } from '../diagnostics/trace.ts';
import { deferred, type TimerHandle } from './env.ts';
import { normalizeRealtimeError, realtimeError, RealtimeInputError, serviceError } from './errors.ts';
import type { HistoryItemRef, HistoryRetrySnapshot, HistorySyncConnection } from './historyTypes.ts';
import type { ServerEvent } from './protocol.ts';
import type { TicketProvider } from './ticket.ts';

const RESEND_MS = 5_000;
const SYNC_TIMEOUT_MS = 90_000;
const RECOVERY_STATUSES = new Set(['CREATED', 'STREAMING', 'INTERRUPTED', 'FAILED', 'CANCELLED']);
const BUSY_STATUSES = new Set(['RESULT_READY', 'COMPLETED', 'GENERATING', 'ASR_COMPLETED']);

export const historyRetryError = (code: string) =>
  realtimeError(code, 'CONNECTION', true, 'History retry could not complete');

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const text = (value: unknown) => (typeof value === 'string' ? value : '');

type Slot = { get: () => HistoryRetrySync | null; set: (value: HistoryRetrySync | null) => void };

export class HistoryRetrySync {
  readonly #manager: HistorySyncConnection;
  readonly #item: HistoryItemRef;
  readonly #provider: TicketProvider;
  readonly #done = deferred<HistoryRetrySnapshot>();
  #utteranceId = '';
  #sessionId = '';
  #source = '';
  #status = '';
  #requestId = '';
  #resendTimer: TimerHandle = null;
  #timeoutTimer: TimerHandle = null;
  #slot: Slot | null = null;

  constructor(manager: HistorySyncConnection, item: HistoryItemRef, provider: TicketProvider) {
    this.#manager = manager;
    this.#item = item;
    this.#provider = provider;
  }

  #checkStart(current: HistoryRetrySync | null): void {
    if (!nonBlank(this.#item.utteranceId) || !nonBlank(this.#item.sessionId)) {
      throw historyRetryError('HISTORY_RETRY_IDENTITY_MISSING');
    }
    if (this.#manager.recordingInProgress()) throw historyRetryError('HISTORY_RETRY_RECORDING_IN_PROGRESS');
    if (current !== null && current !== this) throw historyRetryError('HISTORY_RETRY_IN_PROGRESS');
  }

  async run(get: () => HistoryRetrySync | null, set: (value: HistoryRetrySync | null) => void): Promise<HistoryRetrySnapshot> {
    this.#checkStart(get());
    this.#utteranceId = (this.#item.utteranceId as string).trim();
    this.#sessionId = (this.#item.sessionId as string).trim();
    const manager = this.#manager;
    const generation = manager.generation;
    manager.rememberTicketProvider(this.#provider);
    await manager.ensureInitialConnection(this.#provider, generation);
    manager.checkGeneration(generation);
    this.#checkStart(get());
    this.#slot = { get, set };
    set(this);
    this.#requestId = manager.env.uuid();
    const send = () => {
      try {
        manager.checkGeneration(generation);
        manager.sendSync(this.#requestId, [this.#utteranceId]);
      } catch (error) {
        this.fail(normalizeRealtimeError(error));
      }
    };
    const resend = () => {
      this.#resendTimer = manager.env.setTimeout(() => {
        if (this.#done.settled) return;
        send();
        resend();
      }, RESEND_MS);
    };
    this.#timeoutTimer = manager.env.setTimeout(() => this.#onTimeout(), SYNC_TIMEOUT_MS);
    send();
    if (!this.#done.settled) {
      resend();
      traceInfo('realtime', 'history-retry-sync-request', {
        historyId: this.#item.id,
        utteranceId: this.#utteranceId,
        sessionId: this.#sessionId,
        requestId: this.#requestId,
      });
    }
    return this.#done.promise;
  }

  #settle(): void {
    this.#manager.env.clearTimeout(this.#resendTimer);
    this.#manager.env.clearTimeout(this.#timeoutTimer);
    if (this.#slot?.get() === this) this.#slot.set(null);
  }

  fail(error: RealtimeInputError): void {
    if (this.#done.settled) return;
    this.#settle();
    this.#done.reject(error);
  }

  #answer(kind: HistoryRetrySnapshot['kind'], extra: Partial<HistoryRetrySnapshot> = {}): void {
    if (this.#done.settled) return;
    if (kind === 'recovery') {
      if (this.#manager.recordingInProgress(this.#utteranceId)) {
        this.fail(historyRetryError('HISTORY_RETRY_RECORDING_IN_PROGRESS'));
        return;
      }
      // Dropping the socket lets the service let go of the session; the detach also reconnects
      // when an earlier dictation still waits for its text, which would otherwise never come.
      this.#manager.detachFailedInput(this.#utteranceId);
    }
    if (kind !== 'completed') {
      traceInfo('realtime', 'history-retry-sync-resolved', {
        historyId: this.#item.id,
        sessionId: this.#sessionId,
        utteranceId: this.#utteranceId,
        requestId: this.#requestId,
        serverStatus: this.#status,
        kind,
        hasFinalTranscript: this.#source !== '',
      });
    }
    this.#settle();
    this.#done.resolve({
      kind,
      sessionId: this.#sessionId,
      utteranceId: this.#utteranceId,
      source: this.#source,
      ...extra,
    });
  }

  #onTimeout(): void {
    if (this.#status !== '' && this.#source === '' && !BUSY_STATUSES.has(this.#status)) this.#answer('recovery');
    else this.fail(historyRetryError('HISTORY_RETRY_SYNC_TIMEOUT'));
  }

  // Sees every routed event first; answers whether the event was consumed.
  consume(event: ServerEvent): boolean {
    if (this.#done.settled) return false;
    const { type, payload } = event;
    if (type === 'connection.synced') {
      const notFound = Array.isArray(payload.notFound) ? payload.notFound : [];
      if (notFound.includes(this.#utteranceId)) this.fail(historyRetryError('HISTORY_RETRY_SESSION_NOT_FOUND'));
      else if (this.#status === 'FAILED' && this.#source !== '') this.#answer('generation');
      else if (RECOVERY_STATUSES.has(this.#status) && this.#source === '') this.#answer('recovery');
      return false;
    }
    if (event.utteranceId !== this.#utteranceId) return false;
    if (event.sessionId !== undefined && event.sessionId !== this.#sessionId) {
      this.fail(historyRetryError('HISTORY_RETRY_SESSION_MISMATCH'));
      return true;
    }
    switch (type) {
      case 'transcript.final':
        this.#source = text(payload.rawText) || text(payload.fullText);
        break;
      case 'utterance.state':
      case 'utterance.interrupted':
      case 'utterance.failed':
      case 'utterance.cancelled':
        this.#status = text(payload.status);
        break;
      case 'error':
        this.fail(serviceError({ type, payload, utteranceId: event.utteranceId, sessionId: event.sessionId }));
        break;
      case 'generation.completed': {
        const expected = this.#item.mode === 'translate' ? 'TRANSLATE' : 'POLISH';
        if (
          payload.isSensitive === true ||
          !nonBlank(payload.resultText) ||
          !nonBlank(payload.generationId) ||
          payload.operation !== expected
        ) {
          this.fail(historyRetryError('HISTORY_RETRY_RESULT_INVALID'));
          break;
        }
        this.#manager.releaseSession(this.#utteranceId);
        this.#manager.unresolved.markTextResolved(this.#utteranceId);
        this.#answer('completed', {
          source: text(payload.sourceText) || this.#source,
          result: payload.resultText,
          generationId: payload.generationId,
        });
        break;
      }
      case 'generation.failed':
        this.#status = 'FAILED';
        if (this.#source !== '') this.#answer('generation');
        break;
      default:
        break;
    }
    return true;
  }
}
