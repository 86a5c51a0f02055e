function randomBase36(length: number): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}

// "<prefix>-<time in base 36>-<six random base-36 characters>".
export function newTraceId(prefix = 'dictation', nowMs: number = Date.now()): string {
  return `${prefix}-${nowMs.toString(36)}-${randomBase36(6)}`;
}

export { randomBase36 };
