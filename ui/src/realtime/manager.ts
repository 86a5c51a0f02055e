// The window's one realtime connection: the socket and its handshake, retries, reconnects with
// re-synchronisation, routing of server events to utterances and listeners, the hand-off of
// microphone and service between utterances, the audio send queue, reset and shutdown.

import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import { closeSocketForExit, EXIT_SOCKET_BUDGET_MS } from '../shell/exit.ts';
import { QUEUE_CAP, QUEUE_DRAIN_MS, SOCKET_HIGH_WATER, SOCKET_LOW_WATER } from './audio.ts';
import {
  deferred,
  jitter,
  sleep,
  SOCKET_CLOSING,
  SOCKET_OPEN,
  type Deferred,
  type RealtimeEnv,
  type SocketLike,
  type TimerHandle,
} from './env.ts';
import {
  connectionErrors,
  normalizeRealtimeError,
  realtimeError,
  RealtimeInputError,
  serviceError,
  t,
} from './errors.ts';
import { HistoryRetrySync } from './historySync.ts';
import type { HistoryItemRef, HistoryRetrySnapshot } from './historyTypes.ts';
import {
  clientMessage,
  closeErrorCode,
  isRecoverableClose,
  KNOWN_SERVER_EVENTS,
  parseServerEvent,
  TERMINAL_EVENTS,
  type ServerEvent,
} from './protocol.ts';
import { AppliedTerminalEvents, UnresolvedUtterances } from './stores.ts';
import { validateTicketGrant, type RealtimeTicket, type TicketProvider } from './ticket.ts';

const HANDSHAKE_TIMEOUT_MS = 12_000;
const INITIAL_RETRY_DELAYS = [200, 500, 1_000];
const RECONNECT_DELAYS = [200, 500, 1_000, 2_000, 5_000, 10_000];
const CONFIG_MSG_MAX = 2_048;

// What the manager needs of an utterance session.
export interface ManagedSession {
  readonly utteranceId: string;
  buildStartPayload(): Record<string, unknown>;
  markWsRequestStarted(timeoutMs?: number): void;
  waitUntilReady(): Promise<void>;
  handleEvent(event: ServerEvent): void;
  handleTransportClosed(code: number, recoverable: boolean): void;
  handleTransportClosing(): boolean;
  handleReconnectFailure(error: RealtimeInputError): void;
  handleLocalFailure(error: unknown, reason?: string, source?: string): void;
  needsResume(): boolean;
  needsLocalRecovery(): boolean;
  buildResumePayload(): Record<string, unknown>;
  waitForTransportRecovery(): Promise<void>;
  releaseRetainedResources(): void;
  assertStartable(): void;
  observeAudioBacklog(bytes: number): void;
  notifySlowUpload(): void;
  recordSent(pcmLength: number, sequence: number | undefined): boolean;
  frameLimit(): number | null;
  isEnded(): boolean;
  isStopping(): boolean;
  isReleasingCapture(): boolean;
  hasFailed(): boolean;
  getFailureCode(): string | undefined;
  getFinalTranscript(): string;
  getSessionId(): string | undefined;
  waitForCaptureRelease(): Promise<void>;
  waitForSubmissionRelease(): Promise<void>;
  cancel(reason?: string): void;
  preserveCapturedAudio(): Promise<void>;
}

export interface ConfigNotice {
  eventId: string;
  msg: string;
}

export interface HotWordSuggestion {
  word: string;
  confidence: number;
  reasonCode: string;
}

export interface HotWordSuggestions {
  eventId: string;
  sessionId: string;
  correctionId: string;
  generationId: string;
  suggestions: HotWordSuggestion[];
}

interface QueuedFrame {
  utteranceId: string;
  frame: Uint8Array;
  pcmLength: number;
  sequence: number | undefined;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export interface ManagerOptions {
  env: RealtimeEnv;
  // Only the recording window keeps the stores in local storage.
  persistStores?: boolean;
}

export class RealtimeConnectionManager {
  readonly env: RealtimeEnv;
  readonly unresolved: UnresolvedUtterances;
  readonly appliedTerminalEvents: AppliedTerminalEvents;

  #shuttingDown = false;
  #shutdown: Promise<void> | null = null;
  #captureOwner: ManagedSession | null = null;
  #lastCaptureOwner: ManagedSession | null = null;
  #starting = new Set<ManagedSession>();
  #predecessors = new WeakMap<ManagedSession, ManagedSession>();
  #released = new WeakSet<ManagedSession>();
  #socket: SocketLike | null = null;
  #ticket: RealtimeTicket | null = null;
  #ready = false;
  #connectionId: string | null = null;
  #pendingConnect: Promise<void> | null = null;
  #pendingInitialConnect: Promise<void> | null = null;
  #pendingReconnect: Promise<void> | null = null;
  // Attempts of the reconnect series so far. A connection that the series opened and lost again
  // before it served its purpose does not end the series: the next close goes on with the next
  // delay, so a service that cuts every new connection runs the series out instead of being
  // reconnected forever. A resume alone is no such purpose: only once the resumed connection
  // has carried audio the service accepted, or the utterance's end, is the paused utterance
  // back (or an utterance has started on it, or the awaited text came).
  #reconnectAttempts = 0;
  #reconnectConnected = false;
  #activeUtteranceId: string | null = null;
  #sessions = new Map<string, ManagedSession>();
  #startRequests = new Map<string, string>();
  #queue: QueuedFrame[] = [];
  #queuedBytes = 0;
  #drainTimer: TimerHandle = null;
  #lastTicketProvider: TicketProvider | null = null;
  #generation = 0;
  #lastActivity = 0;
  #openedAt = 0;
  #historySync: HistoryRetrySync | null = null;
  #configListeners = new Set<(notice: ConfigNotice) => void>();
  #hotWordListeners = new Set<(suggestions: HotWordSuggestions) => void>();

  constructor(options: ManagerOptions) {
    this.env = options.env;
    this.unresolved = new UnresolvedUtterances(options.env, options.persistStores ?? true);
    this.appliedTerminalEvents = new AppliedTerminalEvents(options.env, options.persistStores ?? true);
    this.unresolved.load();
    this.appliedTerminalEvents.load();
  }

  // ---- state the sessions and tests read

  get generation(): number {
    return this.#generation;
  }

  get activeUtteranceId(): string | null {
    return this.#activeUtteranceId;
  }

  get connectionId(): string | null {
    return this.#connectionId;
  }

  get isReady(): boolean {
    return this.#ready && this.#socket !== null && this.#socket.readyState === SOCKET_OPEN && this.#ticket !== null;
  }

  get queuedBytes(): number {
    return this.#queuedBytes;
  }

  get isShuttingDown(): boolean {
    return this.#shuttingDown;
  }

  socketReadyState(): number {
    return this.#socket?.readyState ?? 3;
  }

  bufferedAmount(): number {
    return this.#socket?.bufferedAmount ?? 0;
  }

  session(utteranceId: string): ManagedSession | undefined {
    return this.#sessions.get(utteranceId);
  }

  requireTicket(): RealtimeTicket {
    if (this.#ticket === null) {
      throw realtimeError(
        'TICKET_RESPONSE_INVALID',
        'CONNECTION',
        false,
        t('quendalAsr.the_realtime_connection_is_missing_the_server_audio_configuration'),
      );
    }
    return this.#ticket;
  }

  segmentResumeEnabled(): boolean {
    return this.#ticket?.capabilities.segmentResumeV1 === true;
  }

  checkGeneration(generation: number): void {
    if (this.#shuttingDown) throw connectionErrors.appExiting();
    if (generation !== this.#generation) throw connectionErrors.accountChanged();
  }

  // ---- listeners

  onConfigUpdate(listener: (notice: ConfigNotice) => void): () => void {
    this.#configListeners.add(listener);
    return () => this.#configListeners.delete(listener);
  }

  onHotWordSuggestions(listener: (suggestions: HotWordSuggestions) => void): () => void {
    this.#hotWordListeners.add(listener);
    return () => this.#hotWordListeners.delete(listener);
  }

  markTerminalEventApplied(eventId: string): void {
    this.appliedTerminalEvents.add(eventId);
  }

  // ---- capture and submission hand-off

  async waitForPreviousCapture(session: ManagedSession): Promise<void> {
    const generation = this.#generation;
    const previous = this.#captureOwner ?? this.#lastCaptureOwner;
    if (previous !== null && previous !== session) this.#predecessors.set(session, previous);
    const owner = this.#captureOwner;
    if (owner !== null && owner !== session) {
      session.assertStartable();
      if (!owner.isReleasingCapture()) throw connectionErrors.alreadyActive();
      this.#predecessors.set(session, owner);
      traceInfo('realtime', 'recording-handoff-wait', {
        utteranceId: session.utteranceId,
        previousUtteranceId: owner.utteranceId,
        phase: 'capture-release',
      });
      await owner.waitForCaptureRelease();
      this.checkGeneration(generation);
    }
    this.#captureOwner = session;
    this.#lastCaptureOwner = session;
    this.#starting.add(session);
  }

  captureReleased(session: ManagedSession): void {
    if (this.#captureOwner === session) this.#captureOwner = null;
  }

  submissionReleased(session: ManagedSession): void {
    this.#starting.delete(session);
    this.#released.add(session);
    let last = this.#lastCaptureOwner;
    while (last !== null && this.#released.has(last)) last = this.#predecessors.get(last) ?? null;
    this.#lastCaptureOwner = last;
  }

  async startUtterance(session: ManagedSession, provider: TicketProvider): Promise<void> {
    const generation = this.#generation;
    const id = session.utteranceId;
    this.checkGeneration(generation);
    let current: ManagedSession | undefined =
      this.#predecessors.get(session) ??
      (this.#activeUtteranceId !== null ? this.#sessions.get(this.#activeUtteranceId) : undefined);
    const seen = new Set<ManagedSession>();
    while (current !== undefined && current !== session && !seen.has(current)) {
      seen.add(current);
      if (current.isReleasingCapture() && !this.#released.has(current)) {
        traceInfo('realtime', 'recording-handoff-wait', {
          utteranceId: id,
          previousUtteranceId: current.utteranceId,
          phase: 'submission-release',
        });
        await current.waitForSubmissionRelease();
        session.assertStartable();
      }
      current = this.#predecessors.get(current);
    }
    if (this.#activeUtteranceId !== null && this.#activeUtteranceId !== id) throw connectionErrors.alreadyActive();
    try {
      this.refreshExpiredConnection();
      this.#activeUtteranceId = id;
      this.#sessions.set(id, session);
      this.#lastTicketProvider = provider;
      await this.ensureInitialConnection(provider, generation);
      session.assertStartable();
      this.unresolved.add(id);
      const payload = session.buildStartPayload();
      const requestId = this.env.uuid();
      this.#startRequests.set(requestId, id);
      this.sendControl(clientMessage('utterance.start', requestId, payload, id));
      const selected = payload.selectedText;
      traceInfo('realtime', 'utterance-start-sent', {
        connectionId: this.#connectionId,
        requestId,
        utteranceId: id,
        operation: payload.operation,
        targetLanguage: payload.targetLanguage,
        hasPolishOptions: false,
        selectedTextLength: typeof selected === 'string' ? selected.length : 0,
        socketReadyState: this.socketReadyState(),
      });
      session.markWsRequestStarted();
      await session.waitUntilReady();
    } catch (error) {
      this.abandonUtterance(id);
      throw error;
    }
  }

  // ---- connecting

  async prepareConnection(provider: TicketProvider, traceId = 'hotkey-warmup'): Promise<void> {
    const generation = this.#generation;
    this.checkGeneration(generation);
    this.refreshExpiredConnection();
    if (this.isReady) {
      traceInfo('realtime', 'connection-warmup-complete', { traceId, elapsedMs: 0, reused: true });
      return;
    }
    const started = this.env.now();
    traceInfo('realtime', 'connection-warmup-start', { traceId });
    this.#lastTicketProvider = provider;
    await this.ensureInitialConnection(provider, generation);
    traceInfo('realtime', 'connection-warmup-complete', {
      traceId,
      elapsedMs: Math.round(this.env.now() - started),
      reused: false,
    });
  }

  refreshExpiredConnection(): void {
    const ticket = this.#ticket;
    if (ticket === null || !this.#ready || this.#activeUtteranceId !== null) return;
    const now = this.env.now();
    const idleMs = now - this.#lastActivity;
    const lifetimeMs = now - this.#openedAt;
    if (idleMs >= ticket.connectionPolicy.idleTimeoutMs || lifetimeMs >= ticket.connectionPolicy.maxLifetimeMs) {
      traceInfo('realtime', 'connection-expired-before-reuse', { idleMs: Math.round(idleMs), lifetimeMs: Math.round(lifetimeMs) });
      this.#discardConnection();
    }
  }

  ensureConnection(provider: TicketProvider, generation: number): Promise<void> {
    if (this.isReady) return Promise.resolve();
    this.#pendingConnect ??= this.#openConnection(provider, generation).finally(() => {
      this.#pendingConnect = null;
    });
    return this.#pendingConnect;
  }

  ensureInitialConnection(provider: TicketProvider, generation: number): Promise<void> {
    if (this.isReady) return Promise.resolve();
    // A second caller (the utterance start that follows a shortcut's warm-up) joins the running
    // retries: a loop of its own would retry and log every attempt twice, and its promise, which
    // nobody holds, would reject unhandled.
    if (this.#pendingInitialConnect !== null) return this.#pendingInitialConnect;
    const attempt = async () => {
      for (let index = 0; ; index += 1) {
        try {
          await this.ensureConnection(provider, generation);
          return;
        } catch (failure) {
          const error = normalizeRealtimeError(failure);
          const delay = INITIAL_RETRY_DELAYS[index];
          if (!error.retryable || delay === undefined) throw error;
          this.checkGeneration(generation);
          this.#discardConnection();
          const delayMs = jitter(delay, this.env.random);
          traceWarn('realtime', 'initial-connection-retry', {
            attempt: index + 1,
            nextAttempt: index + 2,
            delayMs,
            code: error.code,
          });
          await sleep(this.env, delayMs);
          this.checkGeneration(generation);
        }
      }
    };
    const pending = attempt().finally(() => {
      if (this.#pendingInitialConnect === pending) this.#pendingInitialConnect = null;
    });
    this.#pendingInitialConnect = pending;
    return pending;
  }

  async #openConnection(provider: TicketProvider, generation: number): Promise<void> {
    const ticket = validateTicketGrant(await provider());
    this.checkGeneration(generation);
    const now = this.env.now();
    this.#openedAt = now;
    this.#lastActivity = now;
    const socket = this.env.createSocket(ticket.websocketUrl);
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    this.#ticket = ticket;
    this.#ready = false;
    const handshake = deferred<void>();
    const timer = this.env.setTimeout(() => {
      if (handshake.settled) return;
      handshake.reject(
        realtimeError(
          'WS_CONNECTION_READY_TIMEOUT',
          'CONNECTION',
          true,
          t('quendalAsr.the_realtime_speech_connection_timed_out_check_your_network_and_try_again'),
        ),
      );
      try {
        socket.close();
      } catch {
        // closing a socket that never opened may throw; it is forgotten either way
      }
    }, HANDSHAKE_TIMEOUT_MS);
    socket.onmessage = (message) => {
      if (this.#socket !== socket) return;
      this.#lastActivity = this.env.now();
      if (typeof message.data !== 'string') return;
      const event = parseServerEvent(message.data);
      if (event === null) {
        traceWarn('realtime', 'invalid-server-event', {
          rawLength: message.data.length,
          socketReadyState: socket.readyState,
        });
        return;
      }
      if (event.type === 'connection.ready' && !handshake.settled) {
        const capabilities = event.payload.capabilities;
        const readyResume =
          typeof capabilities === 'object' && capabilities !== null && (capabilities as Record<string, unknown>).segmentResumeV1 === true;
        const ticketResume = ticket.capabilities.segmentResumeV1;
        if (ticketResume && !readyResume) {
          traceWarn('realtime', 'segment-resume-not-negotiated', { connectionId: event.connectionId });
        }
        this.#ticket = { ...ticket, capabilities: { ...ticket.capabilities, segmentResumeV1: ticketResume && readyResume } };
        this.#connectionId = event.connectionId ?? null;
        this.#ready = true;
        handshake.resolve();
      }
      this.routeEvent(event);
    };
    socket.onerror = () => {
      if (this.#socket !== socket) return;
      traceWarn('realtime', 'socket-error', { navigatorOnline: this.env.online(), socketReadyState: socket.readyState });
      if (!handshake.settled) {
        handshake.reject(
          realtimeError('REALTIME_SOCKET_ERROR', 'CONNECTION', true, t('quendalAsr.could_not_connect_to_the_realtime_speech_service')),
        );
      }
    };
    socket.onclose = (close) => {
      if (this.#socket !== socket) return;
      if (!handshake.settled) {
        handshake.reject(
          realtimeError(
            closeErrorCode(close.code),
            'CONNECTION',
            isRecoverableClose(close.code),
            t('quendalAsr.the_realtime_speech_service_closed_the_connection_before_it_was_ready'),
          ),
        );
      }
      this.handleClose(socket, close.code, close.reason, close.wasClean);
    };
    try {
      await handshake.promise;
    } finally {
      this.env.clearTimeout(timer);
    }
    this.checkGeneration(generation);
    this.#sendUnresolved();
    const active = this.#activeSession();
    if (active !== undefined && active.needsResume()) {
      if (this.segmentResumeEnabled()) {
        this.sendControl(clientMessage('utterance.resume', this.env.uuid(), active.buildResumePayload(), active.utteranceId));
      } else {
        active.handleLocalFailure(connectionErrors.reconnectFailed('SEGMENT_RESUME_UNAVAILABLE'));
        this.releaseSession(active.utteranceId);
      }
    }
    traceInfo('realtime', 'connection-ready', {
      connectionId: this.#connectionId,
      protocolVersion: 1,
      socketReadyState: socket.readyState,
      unresolvedCount: this.unresolved.size,
      segmentResumeEnabled: this.segmentResumeEnabled(),
      ticketSegmentResume: ticket.capabilities.segmentResumeV1,
      readySegmentResume: this.segmentResumeEnabled(),
    });
  }

  #activeSession(): ManagedSession | undefined {
    return this.#activeUtteranceId === null ? undefined : this.#sessions.get(this.#activeUtteranceId);
  }

  // Forgets the socket and its handshake; its close callbacks are ignored from now on.
  #discardConnection(code?: number, reason?: string): void {
    const socket = this.#socket;
    this.#socket = null;
    this.#ticket = null;
    this.#ready = false;
    this.#connectionId = null;
    if (socket !== null && socket.readyState < SOCKET_CLOSING) {
      try {
        socket.close(code, reason);
      } catch {
        // forgotten either way
      }
    }
  }

  handleClose(socket: SocketLike, code: number, reason: string, wasClean: boolean): void {
    if (socket !== this.#socket) return;
    const wasReady = this.#ready;
    this.#socket = null;
    this.#ticket = null;
    this.#ready = false;
    this.#clearQueue();
    const recoverable = isRecoverableClose(code);
    const active = this.#activeSession();
    let waitsForResume = false;
    if (wasReady && active !== undefined && !active.isEnded()) {
      active.handleTransportClosed(code, recoverable);
      waitsForResume = recoverable && active.needsResume();
      if (!active.needsLocalRecovery() && !waitsForResume) {
        if (this.#activeUtteranceId === active.utteranceId) this.#activeUtteranceId = null;
        this.releaseSession(active.utteranceId);
      }
    }
    traceWarn('realtime', 'socket-close', {
      connectionId: this.#connectionId,
      closeCode: code,
      closeReason: reason,
      wasClean,
      navigatorOnline: this.env.online(),
      recoverable,
      unresolvedCount: this.unresolved.size,
    });
    this.#connectionId = null;
    if (recoverable && this.#lastTicketProvider !== null && (waitsForResume || this.unresolved.hasEndedAwaitingText())) {
      this.reconnectAndSync().catch(() => undefined);
    }
  }

  reconnectAndSync(): Promise<void> {
    // A reconnect that has already got its connection is only settling: a close of that
    // connection starts the next step of the series rather than joining it.
    if (this.#pendingReconnect === null || this.#reconnectConnected) {
      this.#reconnectConnected = false;
      const run: Promise<void> = this.#reconnect().finally(() => {
        if (this.#pendingReconnect === run) this.#pendingReconnect = null;
      });
      this.#pendingReconnect = run;
    }
    return this.#pendingReconnect;
  }

  #endReconnectSeries(): void {
    this.#reconnectAttempts = 0;
  }

  // The active utterance's resumed connection has carried audio the service accepted.
  transportRecovered(): void {
    this.#endReconnectSeries();
  }

  async #reconnect(): Promise<void> {
    const generation = this.#generation;
    let finalError: RealtimeInputError | null = null;
    while (this.#reconnectAttempts < RECONNECT_DELAYS.length) {
      const delay = RECONNECT_DELAYS[this.#reconnectAttempts] as number;
      await sleep(this.env, jitter(delay, this.env.random));
      if (generation !== this.#generation || this.#shuttingDown) return;
      const provider = this.#lastTicketProvider;
      if (provider === null) return;
      this.#reconnectAttempts += 1;
      try {
        await this.ensureConnection(provider, generation);
        if (generation !== this.#generation || this.#shuttingDown) return;
        // Lost again before this step saw it ready: the close joined this run, which goes on.
        if (this.#socket === null || this.#socket.readyState !== SOCKET_OPEN || !this.#ready) continue;
        this.#reconnectConnected = true;
        return;
      } catch (failure) {
        if (generation !== this.#generation || this.#shuttingDown) return;
        const error = normalizeRealtimeError(failure);
        this.#discardConnection();
        if (!error.retryable) {
          finalError = error;
          break;
        }
      }
    }
    const attempts = this.#reconnectAttempts;
    this.#endReconnectSeries();
    const error = finalError ?? connectionErrors.reconnectFailed();
    traceWarn('realtime', 'reconnect-exhausted', { code: error.code, errorMessage: error.message, attempts });
    for (const session of [...this.#sessions.values()]) session.handleReconnectFailure(error);
  }

  sendControl(message: ReturnType<typeof clientMessage>): void {
    const socket = this.#socket;
    if (socket === null || socket.readyState !== SOCKET_OPEN || !this.#ready) throw connectionErrors.notReady();
    socket.send(JSON.stringify(message));
    this.#lastActivity = this.env.now();
  }

  #sendUnresolved(requestId = this.env.uuid(), ids = this.unresolved.list()): void {
    if (ids.length === 0) return;
    this.sendControl(
      clientMessage('connection.sync', requestId, { unresolvedUtterances: ids.map((utteranceId) => ({ utteranceId })) }),
    );
  }

  sendSync(requestId: string, utteranceIds: string[]): void {
    this.#sendUnresolved(requestId, utteranceIds);
  }

  async syncUnresolvedNow(): Promise<void> {
    const provider = this.#lastTicketProvider;
    if (provider === null) throw connectionErrors.notReady();
    if (this.#pendingReconnect !== null) await this.#pendingReconnect;
    else await this.ensureInitialConnection(provider, this.#generation);
    this.#sendUnresolved();
  }

  // ---- routing

  routeEvent(event: ServerEvent): void {
    const { type, payload } = event;
    if (!KNOWN_SERVER_EVENTS.has(type)) {
      traceWarn('realtime', 'unknown-server-event', { eventType: type });
      return;
    }
    if (type === 'config.update') {
      if (payload.function !== 'polish' || payload.code !== 0 || !nonBlank(event.eventId)) return;
      const msg = nonBlank(payload.msg) && payload.msg.length <= CONFIG_MSG_MAX ? payload.msg : '';
      for (const listener of [...this.#configListeners]) {
        try {
          listener({ eventId: event.eventId, msg });
        } catch {
          traceWarn('realtime', 'config-update-listener-failed', { eventId: event.eventId });
        }
      }
      return;
    }
    if (this.#historySync?.consume(event) === true) return;
    if (type === 'connection.replaced') {
      traceWarn('realtime', 'connection-replaced', {
        connectionId: event.connectionId,
        reason: typeof payload.reason === 'string' ? payload.reason : 'unknown',
      });
    }
    if (type === 'connection.synced' && Array.isArray(payload.notFound)) {
      for (const id of payload.notFound) if (typeof id === 'string') this.unresolved.remove(id);
    }
    if (type === 'hot-word.suggestions') {
      this.#routeHotWords(event);
      return;
    }
    let target = event.utteranceId;
    let routed = event;
    if (type === 'error' && event.requestId !== undefined && this.#startRequests.has(event.requestId)) {
      target = this.#startRequests.get(event.requestId) as string;
      if (target !== event.utteranceId) {
        traceWarn('realtime', 'start-error-reassociated', {
          requestId: event.requestId,
          requestedUtteranceId: target,
          serverUtteranceId: event.utteranceId,
          serverSessionId: event.sessionId,
          code: payload.code,
        });
      }
      routed = { ...event, utteranceId: target };
      delete routed.sessionId;
    }
    if (type === 'error') {
      traceWarn('realtime', 'server-error-received', {
        connectionId: this.#connectionId,
        requestId: event.requestId,
        serverUtteranceId: event.utteranceId,
        routedUtteranceId: target,
        scope: payload.scope,
        code: typeof payload.code === 'string' ? payload.code : 'UNKNOWN_ERROR',
        retryable: payload.retryable === true,
      });
    }
    if (target !== undefined) {
      this.#routeToUtterance(target, routed);
      return;
    }
    if (type === 'error') {
      if (payload.scope === 'CONNECTION') {
        for (const session of [...this.#sessions.values()]) {
          session.handleLocalFailure(
            serviceError({ type, payload, sessionId: event.sessionId, fallbackUtteranceId: session.utteranceId, transcript: session.getFinalTranscript() }),
            'server_error',
            'server',
          );
        }
      } else {
        traceWarn('realtime', 'unmatched-server-error', { requestId: event.requestId, scope: payload.scope, code: payload.code });
      }
    }
  }

  #routeToUtterance(target: string, event: ServerEvent): void {
    const { type } = event;
    const terminal = TERMINAL_EVENTS.has(type);
    if (terminal && this.appliedTerminalEvents.contains(event.eventId)) return;
    if (type === 'utterance.ready') {
      for (const [requestId, id] of this.#startRequests) if (id === target) this.#startRequests.delete(requestId);
    }
    const session = this.#sessions.get(target);
    if (session !== undefined) {
      try {
        session.handleEvent(event);
      } catch (error) {
        session.handleLocalFailure(error);
      }
    }
    const failure = type === 'utterance.failed' || type === 'utterance.interrupted';
    const staysLocal = failure && session !== undefined && session.needsLocalRecovery();
    const resolvesText =
      type === 'generation.completed' || type === 'generation.failed' || type === 'utterance.cancelled' || (failure && !staysLocal);
    if (type === 'utterance.ready' || resolvesText) this.#endReconnectSeries();
    if (resolvesText) this.unresolved.markTextResolved(target);
    if (type === 'audio.stored') this.unresolved.markAudioResolved(target);
    if (terminal && type !== 'generation.completed') this.appliedTerminalEvents.add(event.eventId);
    if (resolvesText) {
      if (type !== 'generation.completed' && this.#activeUtteranceId === target) this.#activeUtteranceId = null;
      this.releaseSession(target);
    }
  }

  #routeHotWords(event: ServerEvent): void {
    const { payload } = event;
    const sessionId = event.sessionId?.trim() ?? '';
    const suggestions: HotWordSuggestion[] = [];
    const valid =
      nonBlank(event.eventId) &&
      sessionId !== '' &&
      nonBlank(payload.correctionId) &&
      nonBlank(payload.generationId) &&
      Array.isArray(payload.suggestions);
    if (valid) {
      for (const item of payload.suggestions as unknown[]) {
        if (typeof item !== 'object' || item === null) continue;
        const { word, confidence, reasonCode } = item as Record<string, unknown>;
        if (typeof word !== 'string') continue;
        const trimmed = word.trim();
        if (trimmed.length < 1 || trimmed.length > 100) continue;
        if (typeof confidence !== 'number' || !Number.isFinite(confidence) || confidence < 0 || confidence > 1) continue;
        if (!nonBlank(reasonCode)) continue;
        suggestions.push({ word: trimmed, confidence, reasonCode: reasonCode.trim() });
      }
    }
    if (!valid || suggestions.length === 0) {
      traceWarn('realtime', 'invalid-hot-word-suggestions', { eventId: event.eventId, sessionId: event.sessionId });
      return;
    }
    const notice: HotWordSuggestions = {
      eventId: event.eventId,
      sessionId,
      correctionId: (payload.correctionId as string).trim(),
      generationId: (payload.generationId as string).trim(),
      suggestions,
    };
    traceInfo('personalization', 'hot-word-suggestions-received', {
      eventId: notice.eventId,
      correctionId: notice.correctionId,
      generationId: notice.generationId,
      sessionId,
      suggestionCount: suggestions.length,
      serverTimestamp: event.timestamp,
      clientReceivedAtMs: this.env.wallClock(),
    });
    for (const listener of [...this.#hotWordListeners]) {
      try {
        listener(notice);
      } catch {
        traceWarn('realtime', 'hot-word-listener-failed', { eventId: notice.eventId });
      }
    }
  }

  // ---- utterances on the connection

  endUtterance(utteranceId: string, payload: { audioBytesSent: number; audioDurationMs: number }): boolean {
    if (this.#activeUtteranceId !== utteranceId) throw connectionErrors.notActive();
    const session = this.#sessions.get(utteranceId);
    if (session?.needsLocalRecovery() === true) return false;
    this.sendControl(clientMessage('utterance.end', this.env.uuid(), { ...payload }, utteranceId));
    this.#endReconnectSeries();
    this.#activeUtteranceId = null;
    this.unresolved.markEnded(utteranceId);
    return true;
  }

  configureUtterance(utteranceId: string, requestId: string, targetLanguage: string): void {
    if (this.#activeUtteranceId !== utteranceId) throw connectionErrors.notActive();
    this.sendControl(clientMessage('utterance.configure', requestId, { targetLanguage }, utteranceId));
  }

  #forget(utteranceId: string): void {
    this.removeQueuedAudio(utteranceId);
    if (this.#activeUtteranceId === utteranceId) this.#activeUtteranceId = null;
    this.#sessions.delete(utteranceId);
    for (const [requestId, id] of this.#startRequests) if (id === utteranceId) this.#startRequests.delete(requestId);
  }

  cancelUtterance(utteranceId: string): void {
    if (this.isReady && this.#activeUtteranceId === utteranceId) {
      try {
        this.sendControl(clientMessage('utterance.cancel', this.env.uuid(), {}, utteranceId));
      } catch {
        traceWarn('realtime', 'utterance-cancel-send-failed', { utteranceId });
      }
    }
    this.#forget(utteranceId);
    this.unresolved.remove(utteranceId);
  }

  failUtterance(utteranceId: string): void {
    const session = this.#sessions.get(utteranceId);
    if (this.#activeUtteranceId === utteranceId && session !== undefined && !session.isEnded()) {
      if (session.getFailureCode() === 'CLIENT_AUDIO_BACKPRESSURE') {
        traceWarn('realtime', 'failed-audio-detached-for-recovery', { utteranceId });
        this.detachFailedInput(utteranceId);
      } else {
        this.cancelUtterance(utteranceId);
      }
      return;
    }
    this.removeQueuedAudio(utteranceId);
  }

  abandonUtterance(utteranceId: string): void {
    this.#forget(utteranceId);
    this.unresolved.remove(utteranceId);
  }

  releaseLocalRecoverySlot(utteranceId: string): void {
    this.removeQueuedAudio(utteranceId);
    if (this.#activeUtteranceId === utteranceId) this.#activeUtteranceId = null;
  }

  releaseSession(utteranceId: string): void {
    const session = this.#sessions.get(utteranceId);
    session?.releaseRetainedResources();
    this.#forget(utteranceId);
  }

  detachFailedInput(utteranceId: string): void {
    this.removeQueuedAudio(utteranceId);
    if (this.#activeUtteranceId === utteranceId) this.#activeUtteranceId = null;
    this.releaseSession(utteranceId);
    this.unresolved.remove(utteranceId);
    this.#discardConnection(1000, 'audio recovery');
    if (this.unresolved.hasEndedAwaitingText() && this.#lastTicketProvider !== null) {
      this.reconnectAndSync().catch(() => undefined);
    }
  }

  // ---- audio

  // True when the frame was written or queued.
  sendAudio(utteranceId: string, frame: Uint8Array, pcmLength: number, sequence?: number): boolean {
    const session = this.#sessions.get(utteranceId);
    const active = this.#activeUtteranceId === utteranceId;
    const socket = this.#socket;
    if (session === undefined || !active || socket === null || socket.readyState !== SOCKET_OPEN || !this.#ready || this.#ticket === null) {
      if (session !== undefined && active && this.#ready && socket !== null && socket.readyState >= SOCKET_CLOSING) {
        if (!session.handleTransportClosing()) {
          session.handleLocalFailure(
            realtimeError(
              'CLIENT_DISCONNECTED',
              'CONNECTION',
              true,
              t('quendalAsr.the_recording_connection_was_lost_this_audio_cannot_continue_uploading'),
            ),
          );
        }
      }
      return false;
    }
    const limit = session.frameLimit() ?? this.#ticket.audioPolicy.maxAudioFrameBytes;
    if (pcmLength <= 0 || pcmLength > limit) {
      session.handleLocalFailure(
        realtimeError('AUDIO_FRAME_INVALID', 'UTTERANCE', false, t('quendalAsr.the_audio_frame_size_does_not_meet_the_server_limits')),
      );
      return false;
    }
    session.observeAudioBacklog(this.#queuedBytes + socket.bufferedAmount);
    const entry: QueuedFrame = { utteranceId, frame, pcmLength, sequence };
    if (socket.bufferedAmount > SOCKET_HIGH_WATER || this.#queue.length > 0) return this.#enqueue(entry, session);
    return this.#write(entry, session, socket);
  }

  // Counts a frame once (a resent frame is not counted again) and writes it.
  #write(entry: QueuedFrame, session: ManagedSession, socket: SocketLike): boolean {
    if (!session.recordSent(entry.pcmLength, entry.sequence)) return false;
    try {
      socket.send(entry.frame);
      this.#lastActivity = this.env.now();
      return true;
    } catch {
      if (this.#socket !== socket || socket.readyState >= SOCKET_CLOSING) {
        if (!session.handleTransportClosing()) session.handleTransportClosed(1006, true);
      } else {
        session.handleTransportClosed(1006, true);
        try {
          socket.close(1011, 'audio-send-failed');
        } catch {
          // handled as an abnormal close below
        }
        this.handleClose(socket, 1006, 'audio-send-failed', false);
      }
      return false;
    }
  }

  #enqueue(entry: QueuedFrame, session: ManagedSession): boolean {
    if (this.#queuedBytes + entry.frame.byteLength > QUEUE_CAP) {
      session.handleLocalFailure(connectionErrors.tryAgain('CLIENT_AUDIO_BACKPRESSURE', 'UTTERANCE', true));
      return false;
    }
    this.#queue.push(entry);
    this.#queuedBytes += entry.frame.byteLength;
    this.scheduleAudioDrain();
    return true;
  }

  scheduleAudioDrain(): void {
    if (this.#drainTimer !== null) return;
    this.#drainTimer = this.env.setTimeout(() => {
      this.#drainTimer = null;
      this.flushAudioQueue();
      if (this.#queue.length > 0) this.scheduleAudioDrain();
    }, QUEUE_DRAIN_MS);
  }

  flushAudioQueue(): void {
    const active = this.#activeSession();
    active?.observeAudioBacklog(this.#queuedBytes + this.bufferedAmount());
    const socket = this.#socket;
    if (socket === null || socket.readyState !== SOCKET_OPEN || !this.#ready || this.#ticket === null || socket.bufferedAmount > SOCKET_LOW_WATER) {
      if (socket !== null && socket.readyState >= SOCKET_CLOSING && this.#ready) active?.handleTransportClosing();
      return;
    }
    while (this.#queue.length > 0 && socket.bufferedAmount <= SOCKET_HIGH_WATER) {
      const entry = this.#queue.shift() as QueuedFrame;
      this.#queuedBytes = Math.max(0, this.#queuedBytes - entry.frame.byteLength);
      const session = this.#sessions.get(entry.utteranceId);
      if (entry.utteranceId !== this.#activeUtteranceId || session === undefined) continue;
      if (!this.#write(entry, session, socket)) break;
    }
  }

  #queuedBytesOf(utteranceId: string): number {
    let total = 0;
    for (const entry of this.#queue) if (entry.utteranceId === utteranceId) total += entry.frame.byteLength;
    return total;
  }

  removeQueuedAudio(utteranceId: string): void {
    const kept: QueuedFrame[] = [];
    for (const entry of this.#queue) {
      if (entry.utteranceId === utteranceId) this.#queuedBytes = Math.max(0, this.#queuedBytes - entry.frame.byteLength);
      else kept.push(entry);
    }
    this.#queue = kept;
  }

  #clearQueue(): void {
    this.#queue = [];
    this.#queuedBytes = 0;
    if (this.#drainTimer !== null) this.env.clearTimeout(this.#drainTimer);
    this.#drainTimer = null;
  }

  async drainAudioQueue(utteranceId: string): Promise<void> {
    const session = this.#sessions.get(utteranceId);
    if (session === undefined) return;
    let started = this.env.now();
    let progressDeadline = started + 2_500;
    let hardDeadline = started + 90_000;
    let smallest = Infinity;
    let slowSignalled = false;
    const origin = started;
    while (this.#activeUtteranceId === utteranceId) {
      session.assertStartable();
      this.flushAudioQueue();
      if (session.needsResume()) {
        await session.waitForTransportRecovery();
        started = this.env.now();
        progressDeadline = started + 2_500;
        hardDeadline = started + 90_000;
        smallest = Infinity;
        continue;
      }
      if (session.needsLocalRecovery()) return;
      const queued = this.#queuedBytesOf(utteranceId);
      const buffered = this.bufferedAmount();
      const outstanding = queued + buffered;
      const now = this.env.now();
      if (outstanding === 0) {
        traceInfo('realtime', 'audio-upload-drained', { utteranceId, elapsedMs: Math.round(now - origin) });
        return;
      }
      if (outstanding < smallest) {
        progressDeadline = now + 2_500;
        smallest = outstanding;
      }
      if (now >= progressDeadline || now >= hardDeadline) {
        traceWarn('realtime', 'audio-upload-drain-timeout', {
          utteranceId,
          queuedBytes: queued,
          bufferedBytes: buffered,
          elapsedMs: Math.round(now - origin),
        });
        const error = connectionErrors.tryAgain('CLIENT_AUDIO_BACKPRESSURE', 'UTTERANCE', true, {
          ...(session.getSessionId() !== undefined ? { sessionId: session.getSessionId() as string } : {}),
          transcript: session.getFinalTranscript(),
        });
        session.handleLocalFailure(error);
        throw error;
      }
      if (!slowSignalled && now - origin >= 2_500) {
        slowSignalled = true;
        session.notifySlowUpload();
      }
      await sleep(this.env, QUEUE_DRAIN_MS);
    }
  }

  // ---- history retry synchronisation

  async inspectHistory(item: HistoryItemRef, provider: TicketProvider): Promise<HistoryRetrySnapshot> {
    const sync = new HistoryRetrySync(this, item, provider);
    return sync.run(
      () => this.#historySync,
      (value) => {
        this.#historySync = value;
      },
    );
  }

  // An active recording that has neither ended nor failed.
  recordingInProgress(except?: string): boolean {
    const active = this.#activeSession();
    if (active !== undefined && active.utteranceId !== except && !active.isEnded() && !active.hasFailed()) return true;
    for (const session of this.#starting) {
      if (session.utteranceId !== except && !session.isEnded() && !session.hasFailed()) return true;
    }
    return false;
  }

  rememberTicketProvider(provider: TicketProvider): void {
    this.#lastTicketProvider = provider;
  }


  // ---- reset and shutdown

  reset(reason = 'manual'): void {
    this.#generation += 1;
    this.#historySync?.fail(connectionErrors.accountChanged());
    const held = new Set<ManagedSession>([...this.#sessions.values(), ...this.#starting]);
    const hadSocket = this.#socket !== null;
    for (const session of held) session.cancel(reason);
    this.#sessions.clear();
    this.#startRequests.clear();
    this.#starting.clear();
    this.#connectionId = null;
    this.#activeUtteranceId = null;
    this.#clearQueue();
    this.#discardConnection(1000, 'account session changed');
    this.#pendingConnect = null;
    this.#pendingInitialConnect = null;
    this.#pendingReconnect = null;
    this.#reconnectConnected = false;
    this.#endReconnectSeries();
    this.#lastTicketProvider = null;
    this.unresolved.clear();
    traceInfo('realtime', 'connection-reset', { reason, hadSocket, sessionCount: held.size });
  }

  shutdown(limitMs = EXIT_SOCKET_BUDGET_MS): Promise<void> {
    this.#shutdown ??= this.#runShutdown(limitMs);
    return this.#shutdown;
  }

  async #runShutdown(limitMs: number): Promise<void> {
    this.#shuttingDown = true;
    this.#generation += 1;
    this.#lastTicketProvider = null;
    const socket = this.#socket;
    const closing = closeSocketForExit(socket as unknown as WebSocket, limitMs).then((result) => {
      traceInfo('realtime', 'app-exit-socket-close', { result });
    });
    this.#socket = null;
    this.#ticket = null;
    this.#ready = false;
    this.#clearQueue();
    this.#historySync?.fail(connectionErrors.appExiting());
    const held = new Set<ManagedSession>([...this.#sessions.values(), ...this.#starting]);
    const preservations: Promise<unknown>[] = [];
    for (const session of held) {
      if (session.isEnded()) continue;
      session.cancel('app_exit');
      preservations.push(
        session.preserveCapturedAudio().catch((error: unknown) => {
          traceWarn('realtime', 'app-exit-capture-cleanup-failed', { utteranceId: session.utteranceId, errorMessage: String(error) });
        }),
      );
    }
    let timer: TimerHandle = null;
    await Promise.race([
      Promise.allSettled([closing, ...preservations]),
      new Promise<void>((resolve) => {
        timer = this.env.setTimeout(resolve, limitMs);
      }),
    ]);
    this.env.clearTimeout(timer);
  }
}

export type { Deferred };
