// The microphone test as a plain machine: a run records up to ten seconds through the program's
// native capture, then offers the take for playback. Every asynchronous step carries the run's
// generation, so answers of an abandoned run (closed dialog, window left, a new take) are dropped.

import { buildWav, chunkLevels, classifyStartFailure, MAX_BYTES, MAX_SECONDS, shownLevel, VOICE_RMS } from './audio.ts';

export const FIRST_CHUNK_MS = 5_000;
export const TICK_MS = 100;

export type MicPhase = 'idle' | 'starting' | 'recording' | 'stopping' | 'ready';
export type RecoveryKind = 'denied' | 'no-device' | 'unavailable' | null;

export interface MicTestState {
  phase: MicPhase;
  error: string;
  refused: boolean;
  recovery: RecoveryKind;
  checking: boolean;
  opening: boolean;
  elapsed: number;
  level: number;
  heard: boolean;
  playback: { url: string; duration: number } | null;
}

export interface CaptureSession {
  readonly sampleRate: number;
  start(): Promise<void>;
  stop(): Promise<void>;
  abort(): void;
}

export interface MicTestPorts {
  inShell(): boolean;
  readPermission(): Promise<{ microphone?: { status?: string } }>;
  listDevices(): Promise<unknown[] | null>;
  createSession(traceId: string, onPcm: (pcm: Uint8Array) => void): CaptureSession;
  openSettings(): Promise<unknown>;
  createPlayback(wav: Uint8Array): string;
  releasePlayback(url: string): void;
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type MicText = (zh: string, en: string) => string;

const INITIAL: MicTestState = {
  phase: 'idle',
  error: '',
  refused: false,
  recovery: null,
  checking: false,
  opening: false,
  elapsed: 0,
  level: 0,
  heard: false,
  playback: null,
};

const errorText = (error: unknown) =>
  error instanceof Error ? error.message : typeof error === 'string' ? error : String((error as { message?: unknown })?.message ?? '');

export class MicTest {
  state: MicTestState = { ...INITIAL };
  #ports: MicTestPorts;
  #text: MicText;
  #listeners = new Set<(state: MicTestState) => void>();
  #generation = 0;
  #checkSequence = 0;
  #starting = false;
  #session: CaptureSession | null = null;
  #sampleRate = 16_000;
  #timer: unknown = null;
  #chunks: Uint8Array[] = [];
  #bytes = 0;
  #recordingSince: number | null = null;
  #sessionKept = false;
  #disposed = false;

  constructor(ports: MicTestPorts, text: MicText) {
    this.#ports = ports;
    this.#text = text;
  }

  subscribe(listener: (state: MicTestState) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #set(patch: Partial<MicTestState>): void {
    if (this.#disposed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of this.#listeners) listener(this.state);
  }

  #clearTimer(): void {
    if (this.#timer !== null) this.#ports.clearTimeout(this.#timer);
    this.#timer = null;
  }

  // Raising the generation orphans every pending answer of the run before.
  #resetRun(): void {
    this.#generation += 1;
    this.#clearTimer();
    this.#session?.abort();
    this.#session = null;
    this.#sessionKept = false;
    if (this.state.playback !== null) this.#ports.releasePlayback(this.state.playback.url);
    this.#chunks = [];
    this.#bytes = 0;
    this.#recordingSince = null;
  }

  async checkAvailability(): Promise<RecoveryKind> {
    if (!this.#ports.inShell()) return null;
    const sequence = ++this.#checkSequence;
    this.#set({ checking: true });
    const [permission, devices] = await Promise.allSettled([this.#ports.readPermission(), this.#ports.listDevices()]);
    const status = permission.status === 'fulfilled' ? permission.value?.microphone?.status : undefined;
    let kind: RecoveryKind = null;
    if (status === 'denied' || status === 'restricted') kind = 'denied';
    else if (devices.status === 'fulfilled' && Array.isArray(devices.value) && devices.value.length === 0) kind = 'no-device';
    if (sequence === this.#checkSequence) this.#set({ recovery: kind, checking: false });
    return kind;
  }

  // The window came back: the check runs again and an old error goes.
  focused(): void {
    this.#set({ error: '' });
    void this.checkAvailability();
  }

  async record(disabled = false): Promise<void> {
    if (this.state.phase === 'recording') return this.stop();
    if (disabled || this.#starting || this.#session !== null || this.state.phase === 'stopping') return;
    if (!this.#ports.inShell()) {
      this.#set({ error: this.#text('请在桌面应用中使用麦克风试音。', 'Use the desktop app to test your microphone.') });
      return;
    }
    this.#resetRun();
    const run = this.#generation;
    this.#set({ ...INITIAL, recovery: this.state.recovery, phase: 'starting' });
    this.#starting = true;
    try {
      const kind = await this.checkAvailability();
      if (run !== this.#generation) return;
      if (kind !== null) {
        this.#set({ phase: 'idle' });
        return;
      }
      const session = this.#ports.createSession(`mic-test-${Date.now()}`, (pcm) => this.#chunk(run, pcm));
      this.#session = session;
      try {
        await session.start();
      } catch (error) {
        if (run !== this.#generation) return;
        this.#session = null;
        this.#startFailed(errorText(error));
        return;
      }
      if (run !== this.#generation) {
        session.abort();
        return;
      }
      this.#sampleRate = session.sampleRate || 16_000;
      this.#sessionKept = true;
      if (this.#chunks.length === 0) {
        this.#timer = this.#ports.setTimeout(() => {
          if (run !== this.#generation) return;
          this.#resetRun();
          this.#set({ phase: 'idle', level: 0, error: this.#text('没有收到麦克风声音，请检查或切换麦克风。', 'No audio received. Check your mic or choose another one.') });
        }, FIRST_CHUNK_MS);
      } else {
        this.#enterRecording(run);
      }
    } finally {
      this.#starting = false;
    }
  }

  #startFailed(message: string): void {
    const kind = classifyStartFailure(message);
    if (kind === 'busy') {
      this.#set({ phase: 'idle', refused: true, error: this.#text('请先结束口述，再回来试音。', 'Finish dictation, then try your microphone again.') });
    } else {
      this.#set({ phase: 'idle', recovery: kind, error: message });
    }
  }

  #chunk(run: number, pcm: Uint8Array): void {
    if (run !== this.#generation || this.#bytes >= MAX_BYTES) return;
    const kept = pcm.subarray(0, Math.min(pcm.byteLength, MAX_BYTES - this.#bytes));
    this.#chunks.push(kept.slice());
    this.#bytes += kept.byteLength;
    const { rms, peak } = chunkLevels(kept);
    this.#set({ level: shownLevel(peak), heard: this.state.heard || rms >= VOICE_RMS });
    // Until the start has answered, the first chunk only waits; the start then enters recording.
    if (this.#sessionKept) this.#enterRecording(run);
  }

  #enterRecording(run: number): void {
    if (this.#recordingSince !== null || run !== this.#generation) return;
    this.#clearTimer();
    this.#recordingSince = this.#ports.now();
    this.#set({ phase: 'recording', elapsed: 0 });
    const tick = () => {
      if (run !== this.#generation || this.#recordingSince === null) return;
      const elapsed = Math.min(MAX_SECONDS, (this.#ports.now() - this.#recordingSince) / 1000);
      this.#set({ elapsed });
      if (elapsed >= MAX_SECONDS) void this.stop();
      else this.#timer = this.#ports.setTimeout(tick, TICK_MS);
    };
    this.#timer = this.#ports.setTimeout(tick, TICK_MS);
  }

  async stop(): Promise<void> {
    const session = this.#session;
    if (session === null || this.state.phase !== 'recording') return;
    const run = this.#generation;
    this.#session = null;
    this.#sessionKept = false;
    this.#clearTimer();
    this.#set({ phase: 'stopping' });
    try {
      await session.stop();
      if (run !== this.#generation) return;
      if (this.#bytes === 0) throw new Error('no audio');
      const wav = buildWav(this.#chunks, this.#sampleRate);
      if (this.state.playback !== null) this.#ports.releasePlayback(this.state.playback.url);
      const url = this.#ports.createPlayback(wav);
      const duration = Math.min(MAX_SECONDS, (wav.byteLength - 44) / (this.#sampleRate * 2));
      this.#set({ phase: 'ready', playback: { url, duration } });
    } catch {
      session.abort();
      if (run === this.#generation) {
        this.#set({ phase: 'idle', error: this.#text('没有录到声音，请检查麦克风连接和权限后重试。', 'No audio was recorded. Check the mic connection and permissions.') });
      }
    } finally {
      if (run === this.#generation) {
        this.#chunks = [];
        this.#bytes = 0;
        this.#recordingSince = null;
        this.#set({ level: 0 });
      }
    }
  }

  // The window lost focus or was hidden: a take is kept (its playback pauses elsewhere), a run
  // in progress is discarded.
  left(): void {
    if (this.state.playback !== null) return;
    this.#resetRun();
    this.#set({ ...INITIAL, recovery: this.state.recovery });
  }

  async openSettings(): Promise<void> {
    this.#set({ opening: true, error: '' });
    try {
      await this.#ports.openSettings();
    } catch {
      this.#set({ error: this.#text('无法打开系统设置，请手动前往麦克风设置。', "Couldn't open System Settings. Open microphone settings manually.") });
    } finally {
      this.#set({ opening: false });
    }
  }

  playbackFailed(): void {
    this.#set({ error: this.#text('暂时无法播放，请关闭后重新试音。', "Couldn't play this recording. Close and reopen the test.") });
  }

  clearError(): void {
    this.#set({ error: '' });
  }

  setDuration(duration: number): void {
    if (this.state.playback !== null && Number.isFinite(duration)) this.#set({ playback: { ...this.state.playback, duration } });
  }

  dispose(): void {
    this.#resetRun();
    this.#checkSequence += 1;
    this.#disposed = true;
    this.#listeners.clear();
  }
}
