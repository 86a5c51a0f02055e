// Audio in the realtime client's one format, 16 kHz mono 16-bit little-endian PCM: conversion
// of in-page float batches, the pre-roll ring, the send accumulator, frame sizing, the "RTA1"
// frame header, Base64 and the ten-minute recording limit.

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

// One contiguous buffer of audio waiting for the send loop; grows by doubling.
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
    const size = Math.min(count, available);
    const out = this.#buffer.slice(this.#start, this.#start + size);
    this.#start += size;
    if (this.#start === this.#end) {
      this.#start = 0;
      this.#end = 0;
    }
    return out;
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

const RTA1_MAGIC = [0x52, 0x54, 0x41, 0x31];

export function buildRta1Frame(sequence: number, sampleOffset: number, pcm: Uint8Array): Uint8Array {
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
  const frame = new Uint8Array(RTA1_HEADER_BYTES + pcm.byteLength);
  const view = new DataView(frame.buffer);
  frame.set(RTA1_MAGIC, 0);
  view.setUint8(4, 1);
  // Two 32-bit halves: a BigInt per field is the costliest part of a frame, 25 frames a second.
  view.setUint32(8, Math.floor(sequence / 2 ** 32));
  view.setUint32(12, sequence >>> 0);
  view.setUint32(16, Math.floor(sampleOffset / 2 ** 32));
  view.setUint32(20, sampleOffset >>> 0);
  view.setUint32(24, pcm.byteLength);
  frame.set(pcm, RTA1_HEADER_BYTES);
  return frame;
}

// The orchestration stops a recording here, and a session caps the service's own limit at it.
export const RECORDING_LIMIT_MS = 600_000;
