import { execFile } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { afterEach, describe, expect, it } from 'vitest';
import en from './en.json';
import zh from './zh.json';
import { genericFailureText, relocalizeMessage, RELOCALIZABLE_KEYS, setUiLanguage, uiText, uiLanguage, type UiTextKey } from './uiText.ts';

const run = promisify(execFile);

afterEach(() => setUiLanguage('zh'));

describe('the language tables', () => {
  it('hold the same 639 keys in the same order, in the namespaces of the catalogue', () => {
    expect(Object.keys(zh)).toHaveLength(639);
    expect(Object.keys(en)).toEqual(Object.keys(zh));
    const counts: Record<string, number> = {};
    for (const key of Object.keys(zh)) {
      const namespace = key.slice(0, key.indexOf('.'));
      counts[namespace] = (counts[namespace] ?? 0) + 1;
    }
    expect(counts).toMatchObject({
      common: 1,
      App: 196,
      HomePage: 34,
      HotWordDialog: 31,
      UsagePage: 47,
      quendalAsr: 49,
      historyErrors: 36,
      recorderFeedback: 13,
      requestErrors: 9,
      realtimeV2: 7,
      RendererErrorBoundary: 11,
    });
    expect(Object.keys(counts)).toHaveLength(30);
  });

  it('lists 52 re-translatable keys, none with a placeholder', () => {
    expect(RELOCALIZABLE_KEYS).toHaveLength(52);
    for (const key of RELOCALIZABLE_KEYS) {
      expect(zh[key]).not.toMatch(/\{\{/);
      expect(en[key]).not.toMatch(/\{\{/);
    }
  });
});

describe('uiText', () => {
  it('takes the English text for "en" and the Chinese one for "zh" and for anything else', () => {
    const key: UiTextKey = 'requestErrors.too_many_requests_please_try_again_later';
    expect(uiText(key, {}, 'en')).toBe('Too many requests. Please try again later.');
    expect(uiText(key, {}, 'zh')).toBe('请求过于频繁，请稍后再试。');
    expect(uiText(key, {}, 'fr')).toBe('请求过于频繁，请稍后再试。');
  });

  it('follows the current interface language, which starts as Chinese', () => {
    expect(uiLanguage()).toBe('zh');
    setUiLanguage('en');
    expect(genericFailureText()).toBe('Something went wrong. Please try again later.');
    setUiLanguage('de');
    expect(uiLanguage()).toBe('zh');
    expect(genericFailureText()).toBe('暂时无法完成，请稍后再试');
  });

  it('fills placeholders with or without spaces, every occurrence, and drops missing values', () => {
    expect(uiText('requestErrors.the_request_failed_http', { value0: 503 }, 'en')).toBe('The request failed (HTTP 503).');
    expect(uiText('realtimeV2.invalid_field', { name: 'ticket' })).toBe('实时语音服务返回的 ticket 无效。');
    expect(uiText('realtimeV2.invalid_field', {}, 'en')).toBe('The speech service returned an invalid .');
    expect(uiText('realtimeV2.invalid_field', { name: null }, 'en')).toBe('The speech service returned an invalid .');
    // Values go in as plain text, markup included: callers render text, never HTML.
    expect(uiText('realtimeV2.invalid_field', { name: '<b>x</b>' }, 'en')).toContain('<b>x</b>');
  });

  it('answers a key that no table has with the key itself', () => {
    expect(uiText('nobody.has_this' as UiTextKey)).toBe('nobody.has_this');
  });
});

describe('relocalizeMessage', () => {
  it('shows a known Chinese message in English, past a trailing code in full-width parentheses', () => {
    const chinese = zh['requestErrors.your_account_does_not_have_permission_to_perform_this_action'];
    expect(relocalizeMessage(`  ${chinese}（HOT_WORD_FORBIDDEN）`, 'en')).toBe(
      'Your account does not have permission to perform this action.',
    );
  });

  it('shows a known English message in Chinese', () => {
    expect(relocalizeMessage('Cancelled.', 'zh')).toBe('已取消。');
    expect(relocalizeMessage(en['historyExport.incomplete'], 'zh')).toBe('内容可能不完整');
  });

  it('falls back to the generic failure text for anything else', () => {
    expect(relocalizeMessage('disk on fire', 'en')).toBe('Something went wrong. Please try again later.');
    // Only a code of upper-case letters, digits and "_" is removed.
    expect(relocalizeMessage('已取消。（code 7）', 'en')).toBe('Something went wrong. Please try again later.');
    expect(relocalizeMessage('已取消。（E1）', 'en')).toBe('Cancelled.');
  });
});

// Each case runs the check as a child process (about 2 s each on a loaded
// machine), more than vitest's default 5 s for three of them.
describe('the build-time check', { timeout: 60_000 }, () => {
  const script = path.resolve(__dirname, '..', '..', 'scripts', 'check-ui-text.mjs');
  let folder = '';

  afterEach(async () => {
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  async function fixture(tables: { zh: object; en: object }, source: string) {
    folder = await mkdtemp(path.join(tmpdir(), 'velmora-ui-text-'));
    await mkdir(path.join(folder, 'src', 'pages'), { recursive: true });
    await writeFile(path.join(folder, 'zh.json'), JSON.stringify(tables.zh));
    await writeFile(path.join(folder, 'en.json'), JSON.stringify(tables.en));
    await writeFile(path.join(folder, 'src', 'pages', 'Page.tsx'), source);
    // Tests are not the interface: their lookups are not checked.
    await writeFile(path.join(folder, 'src', 'pages', 'Page.test.tsx'), "uiText('only.in_tests');");
    return ['--tables', folder, '--src', path.join(folder, 'src')];
  }

  async function check(args: string[]) {
    try {
      await run(process.execPath, [script, ...args]);
      return { code: 0, stderr: '' };
    } catch (error) {
      const failed = error as { code: number; stderr: string };
      return { code: failed.code, stderr: failed.stderr };
    }
  }

  const both = { 'App.close': '关闭', 'App.greeting': '你好 {{name}}' };
  const english = { 'App.close': 'Close', 'App.greeting': 'Hello {{ name }}' };

  it('passes the real tables and sources', async () => {
    expect(await check([])).toEqual({ code: 0, stderr: '' });
  });

  it('passes when every looked-up key is in both tables', async () => {
    const args = await fixture({ zh: both, en: english }, "uiText('App.close');\nuiText(\n  \"App.greeting\", { name });");
    expect((await check(args)).code).toBe(0);
  });

  it('fails the build for a key the interface looks up that a table lacks', async () => {
    const args = await fixture({ zh: both, en: english }, "const a = uiText('App.close');\nconst b = uiText('App.missing_key');");
    const result = await check(args);
    expect(result.code).toBe(1);
    expect(result.stderr).toContain('Page.tsx:2: uiText looks up App.missing_key, which zh.json lacks');
    expect(result.stderr).toContain('which en.json lacks');
  });

  it('fails the build when the tables differ in keys, order or placeholders', async () => {
    const lacking = await fixture({ zh: both, en: { 'App.close': 'Close' } }, '');
    expect((await check(lacking)).stderr).toContain('en.json lacks App.greeting');
    await rm(folder, { recursive: true, force: true });

    const reordered = await fixture({ zh: both, en: { 'App.greeting': 'Hello {{name}}', 'App.close': 'Close' } }, '');
    expect((await check(reordered)).stderr).toContain('different orders');
    await rm(folder, { recursive: true, force: true });

    const placeholders = await fixture({ zh: both, en: { 'App.close': 'Close', 'App.greeting': 'Hello {{value0}}' } }, '');
    expect((await check(placeholders)).stderr).toContain('App.greeting: the two texts fill different placeholders');
  });
});
