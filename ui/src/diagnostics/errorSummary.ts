// What a renderer error diagnostic says about the error: its shape, never its message text.

export interface ErrorSummary {
  errorName: string;
  errorMessageLength: number;
  hasErrorStack: boolean;
  errorFingerprint: string;
  errorSignature: string;
  errorSource: string;
  errorLine: number;
  errorColumn: number;
}

const NAME = /^[A-Za-z][A-Za-z0-9._-]{0,63}$/;
const TOKEN = /^[A-Za-z0-9_.:/<>$-]{1,120}$/;
// "... (source:line:column)" or "... source:line:column" at the end of a stack line.
const FRAME = /\(?([^\s()]+):(\d+):(\d+)\)?\s*$/;
const CANNOT_READ = /^Cannot read properties of (undefined|null) \(reading '([^']*)'\)/;
const NOT_FUNCTION = /^(\S+) is not a function/;

// FNV-1a over UTF-16 code units, as 8 lower-case hexadecimal digits.
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0).toString(16).padStart(8, '0');
}

export function sanitizeToken(value: unknown): string {
  if (typeof value !== 'string') return 'unknown';
  const trimmed = value.trim();
  return TOKEN.test(trimmed) ? trimmed : 'unknown';
}

// The last two path segments of an address, so no query, user name or host leaves the page.
export function sanitizePath(value: unknown): string {
  const text = typeof value === 'string' ? value : '';
  let segments: string[];
  try {
    segments = new URL(text).pathname.split('/').filter(Boolean);
    return segments.length === 0 ? '/' : `/${segments.slice(-2).join('/')}`;
  } catch {
    segments = (text.split(/[?#]/)[0] ?? '').split(/[/\\]/).filter(Boolean);
    return segments.length === 0 ? '' : `/${segments.slice(-2).join('/')}`;
  }
}

interface Frame {
  source: string;
  line: number;
  column: number;
}

function frames(stack: string): Frame[] {
  const found: Frame[] = [];
  for (const line of stack.split('\n')) {
    const match = FRAME.exec(line.trim());
    if (match) found.push({ source: match[1] ?? '', line: Number(match[2]), column: Number(match[3]) });
  }
  return found;
}

export function errorSignature(message: string): string {
  const cannotRead = CANNOT_READ.exec(message);
  if (cannotRead) return `cannot-read-${cannotRead[1]}-${cannotRead[2]}`;
  const notFunction = NOT_FUNCTION.exec(message);
  if (notFunction) return `not-function-${notFunction[1]}`;
  return 'unclassified';
}

export function summarizeError(error: unknown): ErrorSummary {
  try {
    if (error instanceof Error) {
      const name = NAME.test(error.name) ? error.name : 'Error';
      const message = String(error.message ?? '');
      const stack = typeof error.stack === 'string' ? error.stack : '';
      const all = frames(stack);
      const frame = all.find((candidate) => /\/assets\/|\/renderer\//.test(candidate.source)) ?? all[0];
      const source = frame ? sanitizePath(frame.source) : 'unknown';
      const line = frame?.line ?? 0;
      const column = frame?.column ?? 0;
      return {
        errorName: name,
        errorMessageLength: message.length,
        hasErrorStack: stack.length > 0,
        errorFingerprint: `e-${fnv1a(`${name}\n${message}\n${source}:${line}:${column}`)}`,
        errorSignature: errorSignature(message),
        errorSource: source,
        errorLine: line,
        errorColumn: column,
      };
    }
    if (typeof error === 'string') {
      return {
        errorName: 'Error',
        errorMessageLength: error.length,
        hasErrorStack: false,
        errorFingerprint: `e-${fnv1a(`Error\n${error}`)}`,
        errorSignature: errorSignature(error),
        errorSource: 'unknown',
        errorLine: 0,
        errorColumn: 0,
      };
    }
    const name = error === null ? 'null' : typeof error;
    return {
      errorName: name,
      errorMessageLength: 0,
      hasErrorStack: false,
      errorFingerprint: `e-${fnv1a(name)}`,
      errorSignature: 'non-error-value',
      errorSource: 'unknown',
      errorLine: 0,
      errorColumn: 0,
    };
  } catch {
    return {
      errorName: 'UnknownError',
      errorMessageLength: 0,
      hasErrorStack: false,
      errorFingerprint: 'e-unavailable',
      errorSignature: 'diagnostic-failed',
      errorSource: 'unknown',
      errorLine: 0,
      errorColumn: 0,
    };
  }
}

// Extra fields: texts become their lengths, except the source (a path) and the component path.
export function sanitizeExtra(extra: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined || value === null) continue;
    if (key === 'source') out[key] = sanitizePath(value);
    else if (key === 'componentPath') out[key] = sanitizeToken(value);
    else if (typeof value === 'string') out[`${key}Length`] = value.length;
    else out[key] = value;
  }
  return out;
}

// The first six "at Name" frames of a framework component stack.
export function componentPath(componentStack: string | null | undefined): string {
  if (!componentStack) return 'none';
  const names: string[] = [];
  for (const line of componentStack.split('\n')) {
    const match = /^\s*at\s+([^\s(]+)/.exec(line);
    if (match) names.push(sanitizeToken(match[1]));
    if (names.length === 6) break;
  }
  return names.length === 0 ? 'unknown' : names.join('>');
}
