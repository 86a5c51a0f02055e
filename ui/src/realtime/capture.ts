// Where an utterance's audio comes from: the program's native capture ("native-audio:frame"
// events) inside the program, or a microphone capture in the page itself in browser preview.

import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import {
  base64ToBytes,
  floatBatchToPcm16,
  IN_PAGE_BATCH,
  IN_PAGE_STOP_WAIT_MS,
  MICROPHONE_HOLD_MS,
  NATIVE_TAIL_WAIT_MS,
} from './audio.ts';
import { deferred, type Deferred, type RealtimeEnv, type TimerHandle } from './env.ts';
import { realtimeError, t } from './errors.ts';

export interface NativeCaptureBridge {
  prepareNativeAudioCapture(traceId: string): Promise<unknown>;
  startNativeAudioCapture(traceId: string): Promise<unknown>;
  stopNativeAudioCapture(captureId: string): Promise<unknown>;
  cancelNativeAudioCapture(captureId: string): Promise<unknown>;
  listenNativeAudioFrames(handler: (payload: unknown) => void): Promise<() => void>;
}

export interface CaptureObject {
  backend: string;
  sampleRate: number;
  stop(): Promise<void>;
  abort(): void;
}

type Record_ = Record<string, unknown>;
const asRecord = (value: unknown): Record_ => (typeof value === 'object' && value !== null ? (value as Record_) : {});
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export interface NativeFrame {
  captureId: string;
  sequence: number;
  pcmBase64: string;
}

function readFrame(payload: unknown): NativeFrame | null {
  const record = asRecord(payload);
  if (typeof record.captureId !== 'string' || typeof record.sequence !== 'number' || typeof record.pcmBase64 !== 'string') {
    return null;
  }
  return { captureId: record.captureId, sequence: record.sequence, pcmBase64: record.pcmBase64 };
}

export interface NativeCaptureOptions {
  bridge: NativeCaptureBridge;
  env: RealtimeEnv;
  traceId: string;
  // `base64` is the program's own text of the same bytes, when it is in standard form.
  onPcm: (pcm: Uint8Array, base64?: string) => void;
  includePreRoll?: boolean;
  preRollCapacityMs?: number;
}

const STANDARD_BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// atob also takes white space and missing padding; only the canonical text of `bytes` bytes may
// travel on in place of an encoding of our own.
function isStandardBase64Of(text: string, bytes: number): boolean {
  return text.length === Math.ceil(bytes / 3) * 4 && STANDARD_BASE64.test(text);
}

// One native capture: frames arriving before the capture id is known are kept aside and
// delivered in sequence order once it is, the program's pre-roll first.
export class NativeCapture implements CaptureObject {
  backend = 'native-pending';
  sampleRate = 16_000;
  captureId: string | null = null;
  #options: NativeCaptureOptions;
  #pending: NativeFrame[] = [];
  #lastSequence = -Infinity;
  #disposed = false;
  #unlisten: (() => void) | null = null;
  #waiters: Array<{ sequence: number; done: Deferred<void> }> = [];
  #stopping: Promise<void> | null = null;

  constructor(options: NativeCaptureOptions) {
    this.#options = options;
  }

  get lastDeliveredSequence(): number {
    return this.#lastSequence;
  }

  async start(): Promise<void> {
    const { bridge, env, traceId } = this.#options;
    const started = env.now();
    traceInfo('realtime', 'native-audio-start', { traceId });
    this.#unlisten = await bridge.listenNativeAudioFrames((payload) => this.consumeFrame(payload));
    let result: Record_;
    try {
      result = asRecord(await bridge.startNativeAudioCapture(traceId));
    } catch (error) {
      this.dispose();
      const own = error instanceof Error ? error.message : nonBlank(error) ? error : asRecord(error).message;
      throw realtimeError(
        'MICROPHONE_CAPTURE_FAILED',
        'UTTERANCE',
        true,
        nonBlank(own) ? own : t('quendalAsr.the_microphone_could_not_start_check_its_connection_and_system_permissions'),
      );
    }
    const captureId = String(result.captureId ?? '');
    this.captureId = captureId;
    this.backend = typeof result.backend === 'string' ? result.backend : 'native';
    const outputRate = typeof result.outputSampleRateHz === 'number' ? result.outputSampleRateHz : 16_000;
    this.sampleRate = outputRate;
    const preRoll = typeof result.preRollPcmBase64 === 'string' ? result.preRollPcmBase64 : '';
    if (this.#options.includePreRoll !== false && preRoll !== '' && !this.#disposed) {
      this.#options.onPcm(base64ToBytes(preRoll));
    }
    const kept = this.#pending.filter((frame) => frame.captureId === captureId).sort((a, b) => a.sequence - b.sequence);
    this.#pending = [];
    for (const frame of kept) this.#deliver(frame);
    const elapsedMs = Math.round(env.now() - started);
    const padding = preRoll.endsWith('==') ? 2 : preRoll.endsWith('=') ? 1 : 0;
    traceInfo('realtime', 'native-audio-start-complete', {
      elapsedMs,
      elapsedFromStartMs: elapsedMs,
      backend: this.backend,
      prewarmed: result.prewarmed === true,
      inputRate: result.inputSampleRateHz,
      outputRate,
      channels: result.channels,
      preRollBytes: Math.max(0, Math.floor((preRoll.length * 3) / 4) - padding),
    });
    traceInfo('realtime', 'audio-capture-ready', {
      elapsedMs,
      inputRate: outputRate,
      captureNode: this.backend,
      batchSamples: Math.round(outputRate * 0.04),
      preRollCapacityMs: this.#options.preRollCapacityMs ?? 600_000,
    });
  }

  consumeFrame(payload: unknown): void {
    if (this.#disposed) return;
    const frame = readFrame(payload);
    if (frame === null) return;
    if (this.captureId === null) {
      this.#pending.push(frame);
      return;
    }
    if (frame.captureId === this.captureId) this.#deliver(frame);
  }

  #deliver(frame: NativeFrame): void {
    if (this.#disposed || frame.sequence <= this.#lastSequence) return;
    this.#lastSequence = frame.sequence;
    let pcm: Uint8Array;
    try {
      pcm = base64ToBytes(frame.pcmBase64);
    } catch {
      pcm = new Uint8Array(0);
    }
    this.#options.onPcm(pcm, isStandardBase64Of(frame.pcmBase64, pcm.byteLength) ? frame.pcmBase64 : undefined);
    this.#waiters = this.#waiters.filter((waiter) => {
      if (waiter.sequence > this.#lastSequence) return true;
      waiter.done.resolve();
      return false;
    });
  }

  waitForSequence(sequence: number): Promise<void> {
    if (this.#disposed || sequence <= this.#lastSequence) return Promise.resolve();
    const done = deferred<void>();
    this.#waiters.push({ sequence, done });
    return done.promise;
  }

  stop(): Promise<void> {
    this.#stopping ??= (async () => {
      const { bridge, env } = this.#options;
      try {
        if (this.captureId === null) return;
        const result = asRecord(await bridge.stopNativeAudioCapture(this.captureId));
        const expected = result.lastSequence;
        if (typeof expected === 'number' && expected > this.#lastSequence) {
          let timer: TimerHandle = null;
          const timedOut = await Promise.race([
            this.waitForSequence(expected).then(() => false),
            new Promise<boolean>((resolve) => {
              timer = env.setTimeout(() => resolve(true), NATIVE_TAIL_WAIT_MS);
            }),
          ]);
          env.clearTimeout(timer);
          if (timedOut) {
            traceInfo('realtime', 'native-audio-tail-timeout', {
              captureId: this.captureId,
              expectedSequence: expected,
              receivedSequence: Number.isFinite(this.#lastSequence) ? this.#lastSequence : null,
              timeoutMs: NATIVE_TAIL_WAIT_MS,
            });
          }
        }
      } finally {
        this.dispose();
      }
    })();
    return this.#stopping;
  }

  abort(): void {
    if (this.captureId !== null) this.#options.bridge.cancelNativeAudioCapture(this.captureId).catch(() => undefined);
    this.dispose();
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#unlisten?.();
    this.#unlisten = null;
    for (const waiter of this.#waiters) waiter.done.resolve();
    this.#waiters = [];
  }
}

// The in-page capture's processor, loaded into the audio worklet from this text.
export const WORKLET_PROCESSOR_NAME = 'velmora-realtime-audio-capture';
export const WORKLET_SOURCE = `
class VelmoraRealtimeAudioCaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.recording = false;
    this.buffer = new Float32Array(${IN_PAGE_BATCH});
    this.pending = 0;
    this.port.onmessage = (event) => {
      const type = event.data && event.data.type;
      if (type === 'recording:start') {
        this.pending = 0;
        this.recording = true;
      } else if (type === 'recording:stop') {
        this.recording = false;
        if (this.pending > 0) this.flush(this.pending);
        this.port.postMessage({ type: 'recording:stopped' });
      }
    };
  }
  flush(count) {
    const samples = this.buffer.slice(0, count);
    this.port.postMessage({ type: 'recording:data', samples }, [samples.buffer]);
    this.pending = 0;
  }
  process(inputs) {
    if (!this.recording) return true;
    const input = inputs[0] || [];
    const channels = input.length;
    if (channels === 0) return true;
    const length = input[0].length;
    for (let i = 0; i < length; i += 1) {
      let sum = 0;
      for (let c = 0; c < channels; c += 1) sum += (input[c] && input[c][i]) || 0;
      this.buffer[this.pending] = sum / channels;
      this.pending += 1;
      if (this.pending === ${IN_PAGE_BATCH}) this.flush(${IN_PAGE_BATCH});
    }
    return true;
  }
}
registerProcessor('${WORKLET_PROCESSOR_NAME}', VelmoraRealtimeAudioCaptureProcessor);
`;

const MICROPHONE_CONSTRAINTS: MediaStreamConstraints = {
  audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
};

const hasLiveTrack = (stream: MediaStream) => stream.getAudioTracks().some((track) => track.readyState === 'live');
const stopTracks = (stream: MediaStream | null) => stream?.getTracks().forEach((track) => track.stop());

// One per window: the audio context with its loaded processor, and the warm microphone.
export class AudioRuntime {
  #env: RealtimeEnv;
  #context: AudioContext | null = null;
  #loading: Promise<AudioContext> | null = null;
  #warm: { stream: Promise<MediaStream>; expiry: TimerHandle } | null = null;

  constructor(env: RealtimeEnv) {
    this.#env = env;
  }

  async prepare(traceId = 'hotkey-warmup'): Promise<AudioContext> {
    const started = this.#env.now();
    const reused = this.#context !== null && this.#context.state !== 'closed';
    if (!reused) {
      this.#loading ??= (async () => {
        let context: AudioContext;
        try {
          context = new AudioContext({ latencyHint: 'interactive', sampleRate: 16_000 });
        } catch {
          context = new AudioContext({ latencyHint: 'interactive' });
        }
        const url = URL.createObjectURL(new Blob([WORKLET_SOURCE], { type: 'text/javascript' }));
        try {
          await context.audioWorklet.addModule(url);
        } finally {
          URL.revokeObjectURL(url);
        }
        this.#context = context;
        return context;
      })().finally(() => {
        this.#loading = null;
      });
      await this.#loading;
    }
    const context = this.#context as AudioContext;
    if (context.state === 'suspended') await context.resume();
    traceInfo('realtime', 'audio-runtime-warmup-complete', {
      traceId,
      elapsedMs: Math.round(this.#env.now() - started),
      reused,
      inputRate: context.sampleRate,
      batchSamples: IN_PAGE_BATCH,
    });
    return context;
  }

  async prepareMicrophone(): Promise<void> {
    if (this.#warm !== null) {
      await this.#warm.stream;
      traceInfo('realtime', 'microphone-warmup-complete', { reused: true });
      return;
    }
    traceInfo('realtime', 'microphone-warmup-start');
    const stream = navigator.mediaDevices.getUserMedia(MICROPHONE_CONSTRAINTS);
    const warm = { stream, expiry: null as TimerHandle };
    this.#warm = warm;
    let opened: MediaStream;
    try {
      opened = await stream;
    } catch (error) {
      if (this.#warm === warm) this.#warm = null;
      throw error;
    }
    if (this.#warm === warm) {
      warm.expiry = this.#env.setTimeout(() => {
        if (this.#warm !== warm) return;
        this.#warm = null;
        stopTracks(opened);
        traceInfo('realtime', 'microphone-warmup-expired', { expiryMs: MICROPHONE_HOLD_MS });
      }, MICROPHONE_HOLD_MS);
    }
    traceInfo('realtime', 'microphone-warmup-complete', { reused: false });
  }

  // The warm stream when it still has a live track, else a new one.
  async takeMicrophone(): Promise<{ stream: MediaStream; prewarmed: boolean }> {
    const warm = this.#warm;
    this.#warm = null;
    if (warm !== null) {
      this.#env.clearTimeout(warm.expiry);
      try {
        const stream = await warm.stream;
        if (hasLiveTrack(stream)) return { stream, prewarmed: true };
        stopTracks(stream);
      } catch {
        // a failed warm-up leaves the fresh request below
      }
    }
    return { stream: await navigator.mediaDevices.getUserMedia(MICROPHONE_CONSTRAINTS), prewarmed: false };
  }

  async start(options: {
    traceId: string;
    onPcm: (pcm: Uint8Array) => void;
    isCancelled: () => unknown;
    preRollCapacityMs: number;
  }): Promise<CaptureObject> {
    const started = this.#env.now();
    traceInfo('realtime', 'audio-get-user-media-start', { traceId: options.traceId });
    const { stream, prewarmed } = await this.takeMicrophone();
    const elapsed = Math.round(this.#env.now() - started);
    traceInfo('realtime', 'audio-get-user-media-complete', { elapsedMs: elapsed, elapsedFromStartMs: elapsed, prewarmed });
    const cancellation = options.isCancelled();
    if (cancellation) {
      stopTracks(stream);
      throw cancellation;
    }
    let node: AudioWorkletNode;
    let source: MediaStreamAudioSourceNode;
    let context: AudioContext;
    try {
      context = await this.prepare(options.traceId);
      source = context.createMediaStreamSource(stream);
      node = new AudioWorkletNode(context, WORKLET_PROCESSOR_NAME, {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
      });
      source.connect(node);
    } catch (error) {
      stopTracks(stream);
      throw error;
    }
    const rate = context.sampleRate;
    const stopped = deferred<void>();
    let disposed = false;
    const dispose = () => {
      if (disposed) return;
      disposed = true;
      try {
        source.disconnect();
        node.disconnect();
      } catch {
        // already disconnected
      }
      node.port.onmessage = null;
      node.port.close();
      stopTracks(stream);
      stopped.resolve();
    };
    node.port.onmessage = (event: MessageEvent) => {
      const data = asRecord(event.data);
      if (data.type === 'recording:data' && data.samples instanceof Float32Array) {
        options.onPcm(floatBatchToPcm16(data.samples, rate));
      } else if (data.type === 'recording:stopped') {
        dispose();
      }
    };
    node.port.postMessage({ type: 'recording:start' });
    traceInfo('realtime', 'audio-capture-ready', {
      elapsedMs: Math.round(this.#env.now() - started),
      inputRate: rate,
      captureNode: 'AudioWorkletNode',
      batchSamples: IN_PAGE_BATCH,
      preRollCapacityMs: options.preRollCapacityMs,
    });
    let stopping: Promise<void> | null = null;
    return {
      backend: 'audio-worklet',
      sampleRate: rate,
      stop: () => {
        stopping ??= (async () => {
          if (disposed) return;
          node.port.postMessage({ type: 'recording:stop' });
          const timer = this.#env.setTimeout(dispose, IN_PAGE_STOP_WAIT_MS);
          await stopped.promise;
          this.#env.clearTimeout(timer);
        })();
        return stopping;
      },
      abort: () => {
        if (!disposed) {
          try {
            node.port.postMessage({ type: 'recording:stop' });
          } catch {
            // the port may already be closed
          }
        }
        dispose();
      },
    };
  }
}

// Warm-up of the audio path: the native capture when the program offers it, else the page's
// own audio runtime.
export async function prepareAudio(
  runtime: AudioRuntime,
  traceId = 'hotkey-warmup',
  bridge: NativeCaptureBridge | null = null,
  now: () => number = () => Date.now(),
): Promise<void> {
  if (bridge !== null) {
    const started = now();
    const result = asRecord(await bridge.prepareNativeAudioCapture(traceId));
    if (result.supported === true) {
      traceInfo('realtime', 'native-audio-warmup-complete', {
        backend: result.backend,
        reused: result.reused === true,
        elapsedMs: Math.round(now() - started),
        inputRate: result.inputSampleRateHz,
        outputRate: result.outputSampleRateHz,
        channels: result.channels,
      });
      return;
    }
  }
  try {
    await runtime.prepare(traceId);
  } catch (error) {
    traceWarn('realtime', 'audio-runtime-warmup-failed', { traceId, errorMessage: String(error) });
    throw error;
  }
}
