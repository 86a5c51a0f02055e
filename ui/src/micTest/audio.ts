// The microphone test's sound arithmetic: the levels of a 16-bit chunk, the WAV file of a take,
// and how a refused start is explained to the user.

export const MAX_SECONDS = 10;
export const MAX_BYTES = 16_000 * 2 * MAX_SECONDS;
export const VOICE_RMS = 0.008;

export function chunkLevels(pcm: Uint8Array): { rms: number; peak: number } {
  const samples = Math.floor(pcm.byteLength / 2);
  if (samples === 0) return { rms: 0, peak: 0 };
  const view = new DataView(pcm.buffer, pcm.byteOffset, samples * 2);
  let sum = 0;
  let peak = 0;
  for (let i = 0; i < samples; i += 1) {
    const value = view.getInt16(i * 2, true) / 32768;
    sum += value * value;
    peak = Math.max(peak, Math.abs(value));
  }
  return { rms: Math.sqrt(sum / samples), peak };
}

export function shownLevel(peak: number): number {
  return Math.min(1, peak * 4.5);
}

// A 44-byte RIFF header and the take, cut to ten seconds at the session's rate and to whole
// samples.
export function buildWav(chunks: readonly Uint8Array[], sampleRate: number): Uint8Array {
  const collected = chunks.reduce((sum, chunk) => sum + chunk.byteLength, 0);
  let length = Math.min(sampleRate * 2 * MAX_SECONDS, collected);
  length -= length % 2;
  const out = new Uint8Array(44 + length);
  const view = new DataView(out.buffer);
  const ascii = (at: number, text: string) => [...text].forEach((char, i) => view.setUint8(at + i, char.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + length, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, length, true);
  let at = 44;
  for (const chunk of chunks) {
    if (at >= out.byteLength) break;
    const part = chunk.subarray(0, out.byteLength - at);
    out.set(part, at);
    at += part.byteLength;
  }
  return out;
}

export type StartFailure = 'busy' | 'denied' | 'no-device' | 'unavailable';

// A capture refused because a dictation records is not a device problem.
export function classifyStartFailure(message: string): StartFailure {
  if (message.includes('已有原生录音正在进行')) return 'busy';
  if (/notallowed|permission denied|access.?denied|0x80070005|拒绝访问|未.*授权/i.test(message)) return 'denied';
  if (/没有可用的麦克风|未找到系统默认麦克风|no.*input.*device|notfounderror/i.test(message)) return 'no-device';
  return 'unavailable';
}

export function clock(seconds: number): string {
  return `0:${String(Math.max(0, Math.floor(seconds))).padStart(2, '0')}`;
}
