// Audio in the realtime client's one format, 16 kHz mono 16-bit little-endian PCM: conversion
// of in-page float batches, the pre-roll ring, the send accumulator, frame sizing, the "RTA1"
// frame header, Base64 and the ten-minute recording limit timer.

import type { RealtimeEnv, TimerHandle } from './env.ts';

export const BYTES_PER_SECOND = 32_000;
export const SEND_TICK_MS = 200;
export const TICK_BYTES = 6_400;
export const PRE_ROLL_WITH_RECORDING = 19_200_000;
export const PRE_ROLL_WITHOUT_RECORDING = 384_000;
export const CAPTURED_AUDIO_CAP = 19_200_000;
export const SOCKET_HIGH_WATER = 524_288;
export const SOCKET_LOW_WATER = 262_144;
export const QUEUE_CAP = 960_000;
export const QUEUE_DRAIN_MS = 20;
export const IN_PAGE_BATCH = 512;
export const IN_PAGE_STOP_WAIT_MS = 120;
export const NATIVE_TAIL_WAIT_MS = 500;
export const FINAL_FRAME_WAIT_MS = 80;
export const MICROPHONE_HOLD_MS = 2_000;
export const RTA1_HEADER_BYTES = 28;
// The program refuses a Base64 chunk over 524,288 characters; 393,216 bytes encode to exactly that.
export const MAX_APPEND_BYTES = 393_216;

export const durationMs = (bytes: number) => Math.round((bytes / BYTES_PER_SECOND) * 1000);

// Float samples of one batch to PCM16 at 16 kHz. Each batch stands alone: samples after its
// last whole output window are dropped.
export function floatBatchToPcm16(samples: Float32Array, contextRate: number): Uint8Array {
  let values: Float32Array;
  if (contextRate === 16_000) {
    values = samples;
  } else {
    const ratio = contextRate / 16_000;
    const count = Math.floor(samples.length / ratio);
    values = new Float32Array(count);
    for (let i = 0; i < count; i += 1) {
      const start = Math.floor(i * ratio);
      const end = Math.min(Math.floor((i + 1) * ratio), samples.length);
      let sum = 0;
      for (let j = start; j < end; j += 1) sum += samples[j] as number;
      values[i] = end > start ? sum / (end - start) : 0;
    }
  }
  const out = new Uint8Array(values.length * 2);
  const view = new DataView(out.buffer);
  for (let i = 0; i < values.length; i += 1) {
    const clamped = Math.max(-1, Math.min(1, values[i] as number));
    view.setInt16(i * 2, Math.trunc(clamped < 0 ? clamped * 32_768 : clamped * 32_767), true);
  }
  return out;
}

// The largest absolute sample divided by 32,768.
export function peakOf(pcm: Uint8Array): number {
  const view = new DataView(pcm.buffer, pcm.byteOffset, pcm.byteLength);
  let peak = 0;
  for (let i = 0; i + 1 < pcm.byteLength; i += 2) {
    const value = Math.abs(view.getInt16(i, true));
    if (value > peak) peak = value;
  }
  return peak / 32_768;
}

const BASE64_SLICE = 32_768;

// Every captured chunk is encoded on its way to the local recording: `apply` takes the typed
// array as it is, where a spread walks it through the iterator protocol (several times slower).
export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (let offset = 0; offset < bytes.length; offset += BASE64_SLICE) {
    text += String.fromCharCode.apply(null, bytes.subarray(offset, offset + BASE64_SLICE) as unknown as number[]);
  }
  return btoa(text);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// The value of each ASCII character code in the standard alphabet, -1 for every other one.
const BASE64_VALUES = (() => {
  const values = new Int8Array(128).fill(-1);
  for (let i = 0; i < BASE64_ALPHABET.length; i += 1) values[BASE64_ALPHABET.charCodeAt(i)] = i;
  return values;
})();
const PAD = 61; // '='

// The bytes a Base64 text of `length` characters decodes to at most.
export const decodedBytesAtMost = (length: number) => Math.floor(length / 4) * 3;

// Decodes `text` into `out` when it is exactly the standard Base64 that an encoder writes for
// its bytes (padded, alphabet only, no stray bits in the last character), and returns the byte
// count; anything else (atob takes white space, missing padding and stray bits) returns -1, as
// does a target too short. A frame event decodes this way with no string or array of its own,
// and a text that decodes here can travel on in place of an encoding of the same bytes.
export function decodeStandardBase64Into(text: string, out: Uint8Array): number {
  const length = text.length;
  if (length % 4 !== 0) return -1;
  if (length === 0) return 0;
  const padding = text.charCodeAt(length - 1) !== PAD ? 0 : text.charCodeAt(length - 2) === PAD ? 2 : 1;
  const bytes = (length / 4) * 3 - padding;
  if (out.length < bytes) return -1;
  const values = BASE64_VALUES;
  const whole = padding === 0 ? length : length - 4;
  // Codes at or above 128 read as undefined, which bitwise operations take as 0: `codes` catches them.
  let codes = 0;
  let invalid = 0;
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const c0 = text.charCodeAt(i);
    const c1 = text.charCodeAt(i + 1);
    const c2 = text.charCodeAt(i + 2);
    const c3 = text.charCodeAt(i + 3);
    codes |= c0 | c1 | c2 | c3;
    const v0 = values[c0] as number;
    const v1 = values[c1] as number;
    const v2 = values[c2] as number;
    const v3 = values[c3] as number;
    invalid |= v0 | v1 | v2 | v3;
    const triple = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    out[o] = triple >> 16;
    out[o + 1] = triple >> 8;
    out[o + 2] = triple;
    o += 3;
  }
  if (padding !== 0) {
    const c0 = text.charCodeAt(whole);
    const c1 = text.charCodeAt(whole + 1);
    const c2 = padding === 1 ? text.charCodeAt(whole + 2) : BASE64_ALPHABET.charCodeAt(0);
    codes |= c0 | c1 | c2;
    const v0 = values[c0] as number;
    const v1 = values[c1] as number;
    const v2 = values[c2] as number;
    invalid |= v0 | v1 | v2;
    // The bits below the last whole byte must be zero, or another text holds the same bytes.
    if ((padding === 2 ? v1 & 0x0f : v2 & 0x03) !== 0) return -1;
    const triple = (v0 << 18) | (v1 << 12) | (v2 << 6);
    out[o] = triple >> 16;
    if (padding === 1) out[o + 1] = triple >> 8;
  }
  return invalid < 0 || codes > 127 ? -1 : bytes;
}

export function concatBytes(parts: readonly Uint8Array[]): Uint8Array {
  const total = parts.reduce((sum, part) => sum + part.byteLength, 0);
  const out = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.byteLength;
  }
  return out;
}

// Audio captured before the service is ready, kept up to a byte capacity, oldest dropped first.
export class PreRollBuffer {
  #chunks: Uint8Array[] = [];
  #bytes = 0;
  readonly capacity: number;

  constructor(capacity: number) {
    this.capacity = capacity;
  }

  push(chunk: Uint8Array): void {
    if (chunk.byteLength === 0) return;
    const piece = chunk.byteLength > this.capacity ? chunk.subarray(chunk.byteLength - this.capacity) : chunk;
    while (this.#chunks.length > 0 && this.#bytes + piece.byteLength > this.capacity) {
      this.#bytes -= (this.#chunks.shift() as Uint8Array).byteLength;
    }
    this.#chunks.push(piece.slice());
    this.#bytes += piece.byteLength;
  }

  drain(): Uint8Array[] {
    const out = this.#chunks;
    this.#chunks = [];
    this.#bytes = 0;
    return out;
  }

  get bytes(): number {
    return this.#bytes;
  }
}

const KEPT_ROOM = 65_536;

// One contiguous buffer of audio waiting for the send loop; grows by doubling. What `take` and
// `peek` return are views into it, good until the next append or clear: read them at once.
export class SendAccumulator {
  #buffer = new Uint8Array(0);
  #start = 0;
  #end = 0;

  get length(): number {
    return this.#end - this.#start;
  }

  append(bytes: Uint8Array): void {
    if (bytes.byteLength === 0) return;
    if (this.#end + bytes.byteLength > this.#buffer.byteLength) {
      const needed = this.length + bytes.byteLength;
      const next = needed > this.#buffer.byteLength ? new Uint8Array(Math.max(needed, this.#buffer.byteLength * 2, 8192)) : this.#buffer;
      next.set(this.#buffer.subarray(this.#start, this.#end), 0);
      this.#end = this.length;
      this.#start = 0;
      this.#buffer = next;
    }
    this.#buffer.set(bytes, this.#end);
    this.#end += bytes.byteLength;
  }

  take(count: number, allowPartial = false): Uint8Array | null {
    const available = this.length;
    if (available === 0 || count <= 0) return null;
    if (available < count && !allowPartial) return null;
    const out = this.peek(Math.min(count, available));
    this.drop(out.byteLength);
    return out;
  }

  // The first `count` bytes (fewer when fewer wait), left in place.
  peek(count: number): Uint8Array {
    return this.#buffer.subarray(this.#start, this.#start + Math.max(0, Math.min(count, this.length)));
  }

  drop(count: number): void {
    this.#start += Math.max(0, Math.min(count, this.length));
    if (this.#start === this.#end) {
      this.#start = 0;
      this.#end = 0;
      // Emptied after a burst (a long pre-roll, a backlog after a pause): the room goes with it.
      if (this.#buffer.byteLength > KEPT_ROOM) this.#buffer = new Uint8Array(0);
    }
  }

  clear(): void {
    this.#start = 0;
    this.#end = 0;
    this.#buffer = new Uint8Array(0);
  }
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const evenDown = (value: number) => Math.floor(value / 2) * 2;

// The frame size and the limit it is checked against are one value: the "utterance.ready"
// limit when it is a finite number, else the ticket's.
export function effectiveFrameLimit(readyLimit: unknown, ticketLimit: number): number {
  return finite(readyLimit) ? readyLimit : ticketLimit;
}

export function chooseFrameBytes(recommendedFrameDurationMs: number, limit: number): number {
  const wanted = Math.max(2, evenDown(Math.round((BYTES_PER_SECOND * recommendedFrameDurationMs) / 1000)));
  return Math.min(wanted, evenDown(limit));
}

const RTA1_MAGIC = Uint8Array.of(0x52, 0x54, 0x41, 0x31);

export function buildRta1Frame(sequence: number, sampleOffset: number, pcm: Uint8Array): Uint8Array {
  const frame = new Uint8Array(RTA1_HEADER_BYTES + pcm.byteLength);
  writeRta1Frame(frame, sequence, sampleOffset, pcm);
  return frame;
}

const ARENA_BLOCK = 65_536;

// Room for frames, handed out side by side from arrays of 64 KiB (two seconds of RTA1 frames):
// a fresh array per frame costs far more than the bytes it holds. Each frame is a view, and an
// array lives on while any of its frames does.
export class FrameArena {
  #block = new Uint8Array(0);
  #used = 0;

  take(bytes: number): Uint8Array {
    if (this.#used + bytes > this.#block.byteLength) {
      this.#block = new Uint8Array(Math.max(ARENA_BLOCK, bytes));
      this.#used = 0;
    }
    const out = this.#block.subarray(this.#used, this.#used + bytes);
    this.#used += bytes;
    return out;
  }
}

// Writes the frame into `frame`, exactly header and PCM long (a view of a larger array, say).
export function writeRta1Frame(frame: Uint8Array, sequence: number, sampleOffset: number, pcm: Uint8Array): void {
  if (
    pcm.byteLength === 0 ||
    pcm.byteLength % 2 !== 0 ||
    !Number.isSafeInteger(sequence) ||
    sequence < 1 ||
    !Number.isSafeInteger(sampleOffset) ||
    sampleOffset < 0
  ) {
    throw new Error('Invalid RTA1 frame metadata');
  }
  if (frame.byteLength !== RTA1_HEADER_BYTES + pcm.byteLength) throw new Error('RTA1 frame buffer of the wrong size');
  const view = new DataView(frame.buffer, frame.byteOffset, RTA1_HEADER_BYTES);
  frame.set(RTA1_MAGIC, 0);
  // version 1, then the three reserved bytes: the buffer may have held something before
  view.setUint32(4, 0x01000000);
  // Two 32-bit halves: a BigInt per field is the costliest part of a frame, 25 frames a second.
  view.setUint32(8, Math.floor(sequence / 2 ** 32));
  view.setUint32(12, sequence >>> 0);
  view.setUint32(16, Math.floor(sampleOffset / 2 ** 32));
  view.setUint32(20, sampleOffset >>> 0);
  view.setUint32(24, pcm.byteLength);
  frame.set(pcm, RTA1_HEADER_BYTES);
}

export const RECORDING_LIMIT_MS = 600_000;
const WARNING_FROM_MS = 540_000;

// The orchestration's ten-minute timer: a countdown callback each second of the last minute,
// then the limit once. The returned function cancels everything.
export function startRecordingLimitTimer(
  env: Pick<RealtimeEnv, 'now' | 'setTimeout' | 'clearTimeout'>,
  onWarning: (remainingSeconds: number) => void,
  onLimit: () => void,
): () => void {
  const deadline = env.now() + RECORDING_LIMIT_MS;
  let stopped = false;
  let warningTimer: TimerHandle = null;
  const limitTimer = env.setTimeout(() => {
    if (stopped) return;
    stopped = true;
    if (warningTimer !== null) env.clearTimeout(warningTimer);
    onLimit();
  }, RECORDING_LIMIT_MS);
  const scheduleWarning = () => {
    const remainingMs = deadline - env.now();
    const seconds = Math.min(60, Math.ceil(remainingMs / 1000));
    if (seconds <= 0) return;
    // The next call falls when the rounded-up count drops by one.
    const nextInMs = remainingMs - (seconds - 1) * 1000;
    warningTimer = env.setTimeout(tick, Math.max(0, nextInMs));
  };
  const tick = () => {
    if (stopped) return;
    const remainingMs = deadline - env.now();
    const seconds = Math.min(60, Math.ceil(remainingMs / 1000));
    if (seconds <= 0) return;
    onWarning(seconds);
    scheduleWarning();
  };
  warningTimer = env.setTimeout(tick, WARNING_FROM_MS);
  return () => {
    stopped = true;
    env.clearTimeout(limitTimer);
    if (warningTimer !== null) env.clearTimeout(warningTimer);
  };
}
