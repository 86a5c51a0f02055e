// What diagnostics may carry: no user text and no secrets. The program sanitises again.

const USER_TEXT_KEYS = new Set(['textPreview', 'display', 'lastRawMessage', 'transcript', 'result', 'answer', 'selectedText']);
const SECRET_PARTS = ['token', 'authorization', 'password', 'secret', 'apikey', 'api_key'];
export const MAX_TEXT_LENGTH = 500;
export const REDACTED = '[redacted]';

function isRedactedKey(key: string): boolean {
  if (USER_TEXT_KEYS.has(key)) return true;
  const lower = key.toLowerCase();
  return SECRET_PARTS.some((part) => lower.includes(part));
}

// Array elements have no key of their own, so an element is never redacted for its position.
export function sanitizeValue(value: unknown, key?: string): unknown {
  if (key !== undefined && isRedactedKey(key)) return REDACTED;
  if (typeof value === 'string') {
    return value.length > MAX_TEXT_LENGTH ? `${value.slice(0, MAX_TEXT_LENGTH)}...[truncated]` : value;
  }
  if (Array.isArray(value)) return value.map((element) => sanitizeValue(element));
  if (typeof value === 'object' && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [name, field] of Object.entries(value)) out[name] = sanitizeValue(field, name);
    return out;
  }
  return value;
}

export function sanitizePayload(payload: Record<string, unknown>): Record<string, unknown> {
  return sanitizeValue(payload) as Record<string, unknown>;
}

export function textPreview(text: string): { textLength: number; textPreview: string } {
  const collapsed = text.replace(/\s+/g, ' ').trim();
  return {
    textLength: text.length,
    textPreview: collapsed.length > 120 ? `${collapsed.slice(0, 120)}...` : collapsed,
  };
}

export function errorFields(error: unknown): { errorName?: string; errorMessage: string } {
  if (error instanceof Error) return { errorName: error.name, errorMessage: error.message };
  return { errorMessage: String(error) };
}
