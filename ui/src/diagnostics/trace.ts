// Diagnostic entries written into the program's log. A warning is always written; an info
// entry only when it is on the allow-list, so that routine chatter stays in the console.

import { sanitizePayload } from './sanitize.ts';

export type DiagnosticLevel = 'info' | 'warn';

// Where entries are written: the program's log behind the command facade. The facade itself
// traces, so it hands its reader in when it is installed rather than being imported here.
export interface DiagnosticLog {
  writeDiagnosticLog(entry: { level: DiagnosticLevel; scope: string; phase: string; payload: unknown }): Promise<unknown>;
}

let readDiagnosticLog: () => DiagnosticLog | undefined = () => undefined;

// Read at every entry, so that entries stop when the facade goes (tests remove it between cases).
export function setDiagnosticLog(read: () => DiagnosticLog | undefined): void {
  readDiagnosticLog = read;
}

const REALTIME_PHASES = new Set([
  'recording-start',
  'audio-get-user-media-start',
  'audio-get-user-media-complete',
  'microphone-warmup-start',
  'microphone-warmup-complete',
  'microphone-warmup-expired',
  'native-audio-warmup-complete',
  'native-audio-start',
  'native-audio-start-complete',
  'native-audio-tail-timeout',
  'audio-capture-ready',
  'audio-first-chunk-captured',
  'audio-runtime-warmup-complete',
  'connection-warmup-start',
  'connection-warmup-complete',
  'connection-expired-before-reuse',
  'connection-ready',
  'utterance-ready',
  'audio-first-chunk-sent',
  'transcript-first-partial',
  'transcript-final',
  'generation-completed',
  'stop-requested',
  'utterance-end-sent',
]);

const RENDERER_PHASES = new Set([
  'recording-start-request',
  'local-recording-ready',
  'recording-ready',
  'recording-stop-request',
  'realtime-result-ready',
  'recording-flow-complete',
]);

export function isPersistedInfo(scope: string, phase: string): boolean {
  switch (scope) {
    case 'realtime':
      return REALTIME_PHASES.has(phase);
    case 'renderer':
      return RENDERER_PHASES.has(phase);
    case 'personalization':
      return phase.startsWith('hot-word-');
    case 'account-config':
      return phase === 'request-timing';
    case 'window-controls':
      return phase.startsWith('close-request');
    default:
      return false;
  }
}

export function persistDiagnostic(
  level: DiagnosticLevel,
  scope: string,
  phase: string,
  payload: Record<string, unknown>,
): void {
  const log = readDiagnosticLog();
  if (log === undefined) return;
  if (level === 'info' && !isPersistedInfo(scope, phase)) return;
  try {
    log
      .writeDiagnosticLog({ level, scope, phase, payload: sanitizePayload(payload) })
      .catch(() => console.warn('[trace][diagnostics] failed to persist log'));
  } catch {
    console.warn('[trace][diagnostics] failed to persist log');
  }
}

// The web engine hands the program each console line as text, in which an object reads
// "[object Object]": the entry goes to the console as JSON text.
function consoleEntry(phase: string, payload: Record<string, unknown>): string {
  try {
    return JSON.stringify({ phase, ...payload });
  } catch {
    return JSON.stringify({ phase });
  }
}

export function traceInfo(scope: string, phase: string, payload: Record<string, unknown> = {}): void {
  console.info(`[trace][${scope}]`, consoleEntry(phase, payload));
  persistDiagnostic('info', scope, phase, payload);
}

export function traceWarn(scope: string, phase: string, payload: Record<string, unknown> = {}): void {
  console.warn(`[trace][${scope}]`, consoleEntry(phase, payload));
  persistDiagnostic('warn', scope, phase, payload);
}
