import { describe, expect, it } from 'vitest';
import { componentPath, errorSignature, fnv1a, sanitizeExtra, sanitizePath, sanitizeToken, summarizeError } from './errorSummary.ts';

// FNV-1a written out with BigInt arithmetic, as a check that does not share the module's code.
function referenceFnv(text: string): string {
  let hash = 2166136261n;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= BigInt(text.charCodeAt(index));
    hash = (hash * 16777619n) % 4294967296n;
  }
  return hash.toString(16).padStart(8, '0');
}

describe('the error summary', () => {
  it('fingerprints an error by name, message and first own frame, and never carries the message', () => {
    const error = new TypeError("Cannot read properties of undefined (reading 'trim')");
    error.stack = [
      "TypeError: Cannot read properties of undefined (reading 'trim')",
      '    at normalize (velmora://localhost/node_modules/x.js:1:10)',
      '    at render (velmora://localhost/assets/index-CCc32Jby.js:12:345)',
    ].join('\n');
    const summary = summarizeError(error);
    expect(summary).toEqual({
      errorName: 'TypeError',
      errorMessageLength: error.message.length,
      hasErrorStack: true,
      errorFingerprint: `e-${referenceFnv(`TypeError\n${error.message}\n/assets/index-CCc32Jby.js:12:345`)}`,
      errorSignature: 'cannot-read-undefined-trim',
      errorSource: '/assets/index-CCc32Jby.js',
      errorLine: 12,
      errorColumn: 345,
    });
    expect(JSON.stringify(summary)).not.toContain('trim)');
  });

  it('summarises texts and other values by their kind', () => {
    expect(summarizeError('boom')).toEqual({
      errorName: 'Error',
      errorMessageLength: 4,
      hasErrorStack: false,
      errorFingerprint: `e-${referenceFnv('Error\nboom')}`,
      errorSignature: 'unclassified',
      errorSource: 'unknown',
      errorLine: 0,
      errorColumn: 0,
    });
    expect(summarizeError(null)).toMatchObject({ errorName: 'null', errorSignature: 'non-error-value', errorFingerprint: `e-${referenceFnv('null')}` });
    expect(summarizeError(7)).toMatchObject({ errorName: 'number', errorMessageLength: 0 });
  });

  it('keeps a sane error name only, and survives an error that breaks on reading', () => {
    const odd = new Error('x');
    odd.name = 'Name With Spaces';
    expect(summarizeError(odd).errorName).toBe('Error');
    const hostile = new Error('x');
    Object.defineProperty(hostile, 'stack', {
      get() {
        throw new Error('no');
      },
    });
    expect(summarizeError(hostile)).toMatchObject({ errorName: 'UnknownError', errorFingerprint: 'e-unavailable', errorSignature: 'diagnostic-failed' });
  });

  it('classifies two message shapes and nothing else', () => {
    expect(errorSignature("Cannot read properties of null (reading 'x')")).toBe('cannot-read-null-x');
    expect(errorSignature('handler.run is not a function')).toBe('not-function-handler.run');
    expect(errorSignature('Something else')).toBe('unclassified');
  });

  it('hashes like the reference', () => {
    for (const text of ['', 'a', '你好\nworld', 'x'.repeat(1000)]) expect(fnv1a(text)).toBe(referenceFnv(text));
  });
});

describe('sanitising', () => {
  it.each([
    ['velmora://localhost/index.html?overlay=1', '/index.html'],
    ['https://user:pw@host.example/a/b/c/d.js?q#f', '/c/d.js'],
    ['https://host.example/', '/'],
    ['renderer\\chunks\\file.js?x#y', '/chunks/file.js'],
    ['', ''],
  ])('reduces %s to %s', (input, output) => {
    expect(sanitizePath(input)).toBe(output);
  });

  it('keeps tokens of the allowed characters only', () => {
    expect(sanitizeToken(' settings-tab-select ')).toBe('settings-tab-select');
    expect(sanitizeToken('App>Main>Home')).toBe('App>Main>Home');
    expect(sanitizeToken('has space')).toBe('unknown');
    expect(sanitizeToken('x'.repeat(121))).toBe('unknown');
    expect(sanitizeToken(5)).toBe('unknown');
  });

  it('turns extra texts into lengths, except the source and the component path', () => {
    expect(
      sanitizeExtra({ source: 'velmora://localhost/assets/a.js', componentPath: 'App>Main', message: 'secret', line: 3, gone: undefined, none: null }),
    ).toEqual({ source: '/assets/a.js', componentPath: 'App>Main', messageLength: 6, line: 3 });
  });

  it('names the first six components of a stack', () => {
    const stack = ['', '    at Broken (velmora://localhost/assets/a.js:1:1)', '    at div', '    at RendererErrorBoundary', '    at A', '    at B', '    at C', '    at D'].join('\n');
    expect(componentPath(stack)).toBe('Broken>div>RendererErrorBoundary>A>B>C');
    expect(componentPath('no frames here')).toBe('unknown');
    expect(componentPath(null)).toBe('none');
  });
});
