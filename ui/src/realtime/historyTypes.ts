// What the history retry synchronisation and the connection manager say to each other, apart
// from both: the manager runs the synchronisations and the synchronisation runs on the manager's
// connection, so neither file imports the other's types.

import type { RealtimeEnv } from './env.ts';
import type { UnresolvedUtterances } from './stores.ts';
import type { TicketProvider } from './ticket.ts';

export interface HistoryItemRef {
  id: string;
  utteranceId?: string | null;
  sessionId?: string | null;
  mode?: string | null;
}

export interface HistoryRetrySnapshot {
  kind: 'completed' | 'generation' | 'recovery';
  sessionId: string;
  utteranceId: string;
  source: string;
  result?: string;
  generationId?: string;
}

// The part of the connection manager a synchronisation uses.
export interface HistorySyncConnection {
  readonly generation: number;
  readonly env: RealtimeEnv;
  readonly unresolved: UnresolvedUtterances;
  checkGeneration(generation: number): void;
  ensureInitialConnection(provider: TicketProvider, generation: number): Promise<void>;
  rememberTicketProvider(provider: TicketProvider): void;
  recordingInProgress(except?: string): boolean;
  sendSync(requestId: string, utteranceIds: string[]): void;
  releaseSession(utteranceId: string): void;
  detachFailedInput(utteranceId: string): void;
}
