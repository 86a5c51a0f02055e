// Voice activity of the current recording, read by the overlay's quiet-input hint: how long
// the microphone has been delivering levels and whether any of them was speech.

export const VOICE_LEVEL = 0.08;
export const ACTIVITY_GAP_MS = 1000;

export interface InputActivity {
  sessionId: string;
  firstSampleAt: number;
  lastSampleAt: number;
  hasVoiceInput: boolean;
}

export class InputMonitor {
  #sessionId: string | null = null;
  #activity: InputActivity | null = null;

  begin(sessionId: string): void {
    this.#sessionId = sessionId;
    this.#activity = null;
  }

  // Samples of another recording, or levels that are not numbers, say nothing about this one.
  recordSample(sessionId: string, level: number, at: number): void {
    if (sessionId !== this.#sessionId || !Number.isFinite(level)) return;
    const voice = level > VOICE_LEVEL;
    const previous = this.#activity;
    if (previous !== null && at - previous.lastSampleAt <= ACTIVITY_GAP_MS) {
      this.#activity = { ...previous, lastSampleAt: at, hasVoiceInput: previous.hasVoiceInput || voice };
    } else {
      this.#activity = { sessionId, firstSampleAt: at, lastSampleAt: at, hasVoiceInput: (previous?.hasVoiceInput ?? false) || voice };
    }
  }

  stop(): void {
    this.#sessionId = null;
    this.#activity = null;
  }

  read(): InputActivity | null {
    return this.#activity;
  }
}
