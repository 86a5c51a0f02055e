import { describe, expect, it } from 'vitest';
import {
  base64ToBytes,
  buildRta1Frame,
  bytesToBase64,
  chooseFrameBytes,
  effectiveFrameLimit,
  floatBatchToPcm16,
  PreRollBuffer,
  SendAccumulator,
} from './audio.ts';
import { jitter } from './env.ts';
import { frameHeader, seededRandom } from '../speech/testkit.ts';

const samplesOf = (pcm: Uint8Array) => Array.from(new Int16Array(pcm.buffer, pcm.byteOffset, pcm.byteLength / 2));

describe('PCM16 conversion', () => {
  it.each([
    [-1, -32768],
    [1, 32767],
    [1.5, 32767],
    [-1.5, -32768],
    [0.5, 16383],
    [-0.5, -16384],
  ])('%f becomes %i', (sample, expected) => {
    expect(samplesOf(floatBatchToPcm16(Float32Array.of(sample), 16000))).toEqual([expected]);
  });

  it('averages 48 kHz windows of three and drops the batch tail', () => {
    const batch = new Float32Array(512).map((_, i) => (i % 3 === 0 ? 0.3 : 0));
    batch[510] = 1;
    batch[511] = 1;
    const out = samplesOf(floatBatchToPcm16(batch, 48000));
    expect(out).toHaveLength(170);
    expect(new Set(out)).toEqual(new Set([Math.trunc(0.1 * 32767)]));
  });
});

describe('frames', () => {
  it.each([
    [40, 4096, 1280],
    [40, 1000, 1000],
    [40, 1001, 1000],
    [0.01, 4096, 2],
    [40, 1, 0],
  ])('a %f ms recommendation under a %i-byte limit gives %i bytes', (duration, limit, bytes) => {
    expect(chooseFrameBytes(duration, limit)).toBe(bytes);
  });

  it('checks frames against the ready limit when the service gives one', () => {
    expect(effectiveFrameLimit(2000, 1000)).toBe(2000);
    expect(effectiveFrameLimit(undefined, 1000)).toBe(1000);
    expect(effectiveFrameLimit(Infinity, 1000)).toBe(1000);
  });

  it('writes the RTA1 header big-endian', () => {
    const pcm = Uint8Array.of(1, 2, 3, 4);
    // Both 64-bit fields past 32 bits, the offset's low half with its top bit set.
    const offset = 2 ** 33 + 2 ** 31 + 640;
    const frame = buildRta1Frame(2 ** 40 + 3, offset, pcm);
    expect(frame.byteLength).toBe(32);
    expect([...frame.subarray(0, 8)]).toEqual([0x52, 0x54, 0x41, 0x31, 1, 0, 0, 0]);
    expect([...frame.subarray(16, 24)]).toEqual([0, 0, 0, 2, 0x80, 0, 0x02, 0x80]);
    expect(frameHeader(frame)).toEqual({ magic: 'RTA1', version: 1, reserved: [0, 0, 0], sequence: 2 ** 40 + 3, offset, length: 4 });
    expect([...frame.subarray(28)]).toEqual([1, 2, 3, 4]);
  });

  it.each([
    [1, 0, new Uint8Array(0)],
    [1, 0, Uint8Array.of(1, 2, 3)],
    [0, 0, Uint8Array.of(1, 2)],
    [1, -1, Uint8Array.of(1, 2)],
    [2 ** 53, 0, Uint8Array.of(1, 2)],
  ])('refuses sequence %d offset %d with %i bytes', (sequence, offset, pcm) => {
    expect(() => buildRta1Frame(sequence, offset, pcm)).toThrow('Invalid RTA1 frame metadata');
  });
});

describe('buffers', () => {
  it('keeps the newest pre-roll within its capacity', () => {
    const ring = new PreRollBuffer(10);
    ring.push(Uint8Array.of(1, 2, 3, 4));
    ring.push(new Uint8Array(0));
    ring.push(Uint8Array.of(5, 6, 7, 8));
    ring.push(Uint8Array.of(9, 10, 11, 12));
    expect(ring.drain().map((chunk) => [...chunk])).toEqual([
      [5, 6, 7, 8],
      [9, 10, 11, 12],
    ]);
    ring.push(new Uint8Array(14).map((_, i) => i));
    expect(ring.drain().map((chunk) => [...chunk])).toEqual([[4, 5, 6, 7, 8, 9, 10, 11, 12, 13]]);
    expect(ring.bytes).toBe(0);
  });

  it('takes whole ticks unless a partial take is allowed', () => {
    const buffer = new SendAccumulator();
    expect(buffer.take(4)).toBeNull();
    buffer.append(Uint8Array.of(1, 2, 3));
    expect(buffer.take(4)).toBeNull();
    buffer.append(Uint8Array.of(4, 5));
    expect([...(buffer.take(4) ?? [])]).toEqual([1, 2, 3, 4]);
    expect(buffer.take(4)).toBeNull();
    expect([...(buffer.take(4, true) ?? [])]).toEqual([5]);
    for (let i = 0; i < 100; i += 1) buffer.append(new Uint8Array(1000).fill(i));
    expect(buffer.length).toBe(100_000);
    expect(buffer.take(6400)?.[5999]).toBe(5);
  });
});

describe('timers', () => {
  it('jitters each delay within ±20 % and repeats for a seed', () => {
    const random = seededRandom(3);
    const delays = [200, 500, 1000, 2000, 5000, 10000].map((d) => jitter(d, random));
    delays.forEach((value, i) => {
      const base = [200, 500, 1000, 2000, 5000, 10000][i] as number;
      expect(Number.isInteger(value)).toBe(true);
      expect(value).toBeGreaterThanOrEqual(base * 0.8);
      expect(value).toBeLessThanOrEqual(base * 1.2);
    });
    const again = seededRandom(3);
    expect([200, 500, 1000, 2000, 5000, 10000].map((d) => jitter(d, again))).toEqual(delays);
    expect(jitter(200, () => 0)).toBe(160);
    expect(jitter(200, () => 0.999999)).toBe(240);
  });
});

describe('Base64 of audio chunks', () => {
  it.each([0, 1, 2, 3, 640, 32_767, 32_768, 32_769, 100_003])('round-trips %i bytes as standard Base64', (length) => {
    const bytes = new Uint8Array(length);
    for (let i = 0; i < length; i += 1) bytes[i] = (i * 131 + 7) & 255;
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    // Compared as buffers: a deep equality over 100,000 elements takes seconds.
    expect(Buffer.compare(Buffer.from(base64ToBytes(text)), Buffer.from(bytes))).toBe(0);
  });
});
