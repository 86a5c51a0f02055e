import { afterEach, describe, expect, it } from 'vitest';
import {
  cacheKeyOf,
  fetchTargetLanguagesDirectly,
  groupLetter,
  loadTargetLanguageOptions,
  optionsFromAnswer,
  parseOptions,
  pickerSections,
  productionBaseUrl,
  readCache,
  requestScope,
  resetTargetLanguagesForTests,
  withCurrentLanguage,
  type OptionsSource,
} from './targetLanguages.ts';

afterEach(() => resetTargetLanguagesForTests());

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const answer = (value: unknown) => ({ code: 0, data: { value } });

describe('parsing the service answer', () => {
  it('keeps entries with a code and a label, the first of each code, English labelled 英语, sorted by pinyin', () => {
    const options = parseOptions([
      { code: 'ja', label: '日语', nativeLabel: ' 日本語 ' },
      { code: 'en', label: 'English' },
      { code: 'en', label: '英文（第二条）' },
      { code: ' ', label: '空' },
      { code: 'fr', label: 42 },
      { code: 'de', label: '德语', nativeLabel: '' },
      null,
      'ko',
      { code: 'ar', label: '阿拉伯语' },
    ]);
    expect(options).toEqual([
      { value: 'ar', label: '阿拉伯语' },
      { value: 'de', label: '德语' },
      { value: 'ja', label: '日语', nativeLabel: '日本語' },
      { value: 'en', label: '英语' },
    ]);
  });

  it.each([
    [{ code: 1, msg: ' busy ' }, 'busy'],
    [{ code: 1, msg: '  ' }, '目标语言接口返回失败。'],
    [{ code: '0', data: { value: [{ code: 'en', label: 'x' }] } }, '目标语言接口返回失败。'],
    [null, '目标语言接口返回失败。'],
    [{ code: 0, data: { value: [] } }, '目标语言接口未返回可用语种。'],
    [{ code: 0, data: { value: [{ code: 'ja', label: ['日语'] }] } }, '目标语言接口未返回可用语种。'],
    [{ code: 0 }, '目标语言接口未返回可用语种。'],
  ])('refuses %j with %j', (body, message) => {
    expect(() => optionsFromAnswer(body)).toThrow(message);
  });

  it('always offers the current language, first when the service lacks it', () => {
    const options = [{ value: 'en', label: '英语' }];
    expect(withCurrentLanguage([], 'ja')).toEqual([{ value: 'ja', label: 'ja' }]);
    expect(withCurrentLanguage([], ' ')).toEqual([{ value: 'en', label: '英语' }]);
    expect(withCurrentLanguage(options, 'en')).toEqual(options);
    expect(withCurrentLanguage(options, 'ko')[0]).toEqual({ value: 'ko', label: 'ko' });
  });
});

describe('the request scope', () => {
  const prod = productionBaseUrl();
  it.each([
    [{}, 'prod', `${prod}/api/v1/translation/target-languages`],
    [{ testModeEnabled: false, realtimeServerBaseUrl: 'http://127.0.0.1:16521' }, 'prod', `${prod}/api/v1/translation/target-languages`],
    [{ testModeEnabled: true, realtimeServerBaseUrl: ' http://127.0.0.1:16521/ ' }, 'test', 'http://127.0.0.1:16521/api/v1/translation/target-languages'],
    [{ testModeEnabled: true, realtimeServerBaseUrl: `${prod}/` }, 'prod', `${prod}/api/v1/translation/target-languages`],
    [{ testModeEnabled: true, realtimeServerBaseUrl: 'not a url' }, 'test', 'not a url/api/v1/translation/target-languages'],
    [{ testModeEnabled: true, realtimeServerBaseUrl: '' }, 'prod', `${prod}/api/v1/translation/target-languages`],
  ])('%j is %s at %s', (settings, environment, endpoint) => {
    expect(requestScope(settings)).toEqual({ environment, endpoint, key: `${environment}:${endpoint}` });
  });
});

describe('the cache', () => {
  const testScope = requestScope({ testModeEnabled: true, realtimeServerBaseUrl: 'http://127.0.0.1:16521' });
  const prodScope = requestScope({});
  const entry = (scope: typeof testScope, cachedAt: number, options: unknown[] = [{ value: 'ja', label: '日语' }]) =>
    JSON.stringify({ environment: scope.environment, requestScope: scope.key, cachedAt, options });

  function source(storage: ReturnType<typeof memoryStorage>, fetchAnswer: OptionsSource['fetchAnswer'], now = 1_000_000_000) {
    const calls: string[] = [];
    return {
      calls,
      source: {
        storage: () => storage,
        now: () => now,
        fetchAnswer: (scope) => {
          calls.push(scope.key);
          return fetchAnswer(scope);
        },
      } satisfies OptionsSource,
    };
  }

  it('belongs to its scope: switching test mode off and on again finds the test entry again', () => {
    const storage = memoryStorage({ [cacheKeyOf(testScope)]: entry(testScope, 5) });
    expect(readCache(() => storage, prodScope)).toBeNull();
    expect(readCache(() => storage, testScope)?.options).toEqual([{ value: 'ja', label: '日语' }]);
    // An entry copied under another scope's key is not taken either.
    storage.items.set(cacheKeyOf(prodScope), entry(testScope, 5));
    expect(readCache(() => storage, prodScope)).toBeNull();
  });

  it.each([
    ['bad JSON', '{'],
    ['no options', JSON.stringify({ environment: 'prod', requestScope: requestScope({}).key, cachedAt: 1, options: [] })],
    ['a time that is not a number', JSON.stringify({ environment: 'prod', requestScope: requestScope({}).key, cachedAt: '1', options: [{ value: 'en', label: 'x' }] })],
    ['null', 'null'],
  ])('treats %s as no cache', (_, raw) => {
    const storage = memoryStorage({ [cacheKeyOf(prodScope)]: raw });
    expect(readCache(() => storage, prodScope)).toBeNull();
  });

  it('copies a legacy entry to the new key, and survives a storage that throws', () => {
    const legacy = `lumetra-nimbra-target-languages:v4:${encodeURIComponent(prodScope.key)}`;
    const storage = memoryStorage({ [legacy]: entry(prodScope, 5) });
    expect(readCache(() => storage, prodScope)?.cachedAt).toBe(5);
    expect(storage.items.get(cacheKeyOf(prodScope))).toBe(entry(prodScope, 5));
    expect(readCache(() => {
      throw new Error('SecurityError');
    }, prodScope)).toBeNull();
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => undefined };
    expect(readCache(() => throwing, prodScope)).toBeNull();
  });

  it('answers from a fresh entry without fetching, and refreshes one older than a day', async () => {
    const now = 1_000_000_000;
    const fresh = memoryStorage({ [cacheKeyOf(prodScope)]: entry(prodScope, now - 86_399_999) });
    const first = source(fresh, () => Promise.resolve(answer([{ code: 'ko', label: '韩语' }])), now);
    expect(await loadTargetLanguageOptions(first.source, prodScope)).toEqual([{ value: 'ja', label: '日语' }]);
    expect(first.calls).toEqual([]);

    const stale = memoryStorage({ [cacheKeyOf(prodScope)]: entry(prodScope, now - 86_400_000) });
    const second = source(stale, () => Promise.resolve(answer([{ code: 'ko', label: '韩语' }])), now);
    expect(await loadTargetLanguageOptions(second.source, prodScope)).toEqual([{ value: 'ko', label: '韩语' }]);
    expect(JSON.parse(stale.items.get(cacheKeyOf(prodScope)) ?? '')).toEqual({
      environment: 'prod',
      requestScope: prodScope.key,
      cachedAt: now,
      options: [{ value: 'ko', label: '韩语' }],
    });
  });

  it('serves the stale entry when the refresh fails, and the failure when there is none', async () => {
    const stale = memoryStorage({ [cacheKeyOf(prodScope)]: entry(prodScope, 1) });
    const failing = () => Promise.resolve({ code: 1, msg: ' busy ' });
    expect(await loadTargetLanguageOptions(source(stale, failing).source, prodScope)).toEqual([{ value: 'ja', label: '日语' }]);
    await expect(loadTargetLanguageOptions(source(memoryStorage(), failing).source, prodScope)).rejects.toThrow('busy');
  });

  it('shares one running fetch per scope and forgets it when it ends', async () => {
    let release!: (value: unknown) => void;
    const storage = memoryStorage();
    const { source: shared, calls } = source(storage, () => new Promise((resolve) => (release = resolve)));
    const a = loadTargetLanguageOptions(shared, prodScope);
    const b = loadTargetLanguageOptions(shared, prodScope);
    release(answer([{ code: 'fr', label: '法语' }]));
    expect(await a).toEqual(await b);
    expect(calls).toHaveLength(1);
    storage.items.clear();
    const next = source(storage, () => Promise.resolve(answer([{ code: 'de', label: '德语' }])));
    expect(await loadTargetLanguageOptions(next.source, prodScope)).toEqual([{ value: 'de', label: '德语' }]);
  });
});

describe('the picker', () => {
  it.each([
    ['日语', 'R'],
    ['阿拉伯语', 'A'],
    ['英语', 'Y'],
    ['中文（简体）', 'Z'],
    ['法语', 'F'],
    ['Österreichisch', '#'],
    ['english', 'E'],
    ['1st', '#'],
    ['', '#'],
  ])('groups %j under %s', (label, letter) => {
    expect(groupLetter(label)).toBe(letter);
  });

  const options = [
    { value: 'en', label: '英语' },
    { value: 'ja', label: '日语' },
    { value: 'ko', label: '韩语' },
    { value: 'de', label: '德语' },
    { value: 'xx', label: 'Ölandic' },
  ];

  it('lists the common languages in their own order, then every group by letter with "#" first', () => {
    const sections = pickerSections(options, '');
    expect(sections.common.map((option) => option.value)).toEqual(['ko', 'en', 'ja']);
    expect(sections.groups.map((group) => [group.letter, group.options.map((option) => option.value)])).toEqual([
      ['#', ['xx']],
      ['D', ['de']],
      ['H', ['ko']],
      ['R', ['ja']],
      ['Y', ['en']],
    ]);
  });

  it('searches codes, labels and language names, and hides the common section meanwhile', () => {
    expect(pickerSections(options, '  JAPAN ').groups.flatMap((group) => group.options.map((option) => option.value))).toEqual(['ja']);
    expect(pickerSections(options, 'ko').common).toEqual([]);
    expect(pickerSections(options, '日本').groups.flatMap((group) => group.options.map((option) => option.value))).toEqual(['ja']);
    expect(pickerSections(options, 'nothing like it').groups).toEqual([]);
  });
});

describe('browser preview', () => {
  it('sends cookies to the production service only, and names a failed status', async () => {
    const seen: RequestInit[] = [];
    const fetcher = (async (_: unknown, init?: RequestInit) => {
      seen.push(init ?? {});
      return new Response('{"code":0}', { status: seen.length === 3 ? 503 : 200 });
    }) as typeof fetch;
    await fetchTargetLanguagesDirectly(`${productionBaseUrl()}/api/v1/translation/target-languages`, fetcher);
    await fetchTargetLanguagesDirectly('http://127.0.0.1:16521/api/v1/translation/target-languages', fetcher);
    await expect(fetchTargetLanguagesDirectly('http://127.0.0.1:1/x', fetcher)).rejects.toThrow('目标语言接口请求失败（HTTP 503）。');
    expect(seen.map((init) => init.credentials)).toEqual(['include', 'omit', 'omit']);
    expect(seen[0]?.headers).toEqual({ Accept: 'application/json' });
  });
});
