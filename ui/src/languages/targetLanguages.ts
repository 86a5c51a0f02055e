// The translation target languages the speech service offers: fetched through the host (in
// browser preview from the service itself), cached for a day per request scope, and always
// holding the user's current choice. Every trigger and the picker read them from here.

import type { StorageLike } from '../realtime/env.ts';

export interface TargetLanguageOption {
  value: string;
  label: string;
  nativeLabel?: string;
}

export interface ServiceSettings {
  testModeEnabled?: unknown;
  realtimeServerBaseUrl?: unknown;
  [key: string]: unknown;
}

export type LanguageEnvironment = 'prod' | 'test';

export const DEFAULT_TARGET_LANGUAGE = 'en';
export const CACHE_LIFE_MS = 86_400_000;
export const TARGET_LANGUAGES_PATH = '/api/v1/translation/target-languages';
export const COMMON_LANGUAGES = ['ko', 'zh-CHS', 'zh-Hans', 'zh', 'en', 'ja', 'es', 'fr'] as const;
const CACHE_PREFIX = 'velmora-target-languages:v4:';
const LEGACY_CACHE_PREFIXES = ['lumetra-velmora-target-languages:v4:', 'lumetra-nimbra-target-languages:v4:'];
const ENGLISH_LABEL = '英语';

// The production speech service is configuration of the deployment.
const PRODUCTION_BASE_URL: string =
  (import.meta.env?.VITE_VELMORA_SPEECH_BASE_URL as string | undefined) ?? 'https://speech.velmora.invalid';

export function productionBaseUrl(): string {
  return PRODUCTION_BASE_URL.replace(/\/+$/, '');
}

function customBase(settings: ServiceSettings): string | null {
  if (settings.testModeEnabled !== true || typeof settings.realtimeServerBaseUrl !== 'string') return null;
  const base = settings.realtimeServerBaseUrl.trim().replace(/\/$/, '');
  return base === '' ? null : base;
}

// The interface asks for the production profile unless test mode points elsewhere.
export function languageEnvironment(settings: ServiceSettings): LanguageEnvironment {
  const base = customBase(settings);
  if (base === null) return 'prod';
  try {
    return new URL(base).host === new URL(productionBaseUrl()).host ? 'prod' : 'test';
  } catch {
    return 'test';
  }
}

export function targetLanguagesEndpoint(settings: ServiceSettings): string {
  return `${customBase(settings) ?? productionBaseUrl()}${TARGET_LANGUAGES_PATH}`;
}

export interface RequestScope {
  environment: LanguageEnvironment;
  endpoint: string;
  key: string;
}

export function requestScope(settings: ServiceSettings): RequestScope {
  const environment = languageEnvironment(settings);
  const endpoint = targetLanguagesEndpoint(settings);
  return { environment, endpoint, key: `${environment}:${endpoint}` };
}

// Browser preview asks the service itself. Cookies go only to the production service: a test
// address is whatever the user typed in, and must not receive the account's cookies.
export async function fetchTargetLanguagesDirectly(endpoint: string, fetcher: typeof fetch = fetch): Promise<unknown> {
  let production = false;
  try {
    production = new URL(endpoint).host === new URL(productionBaseUrl()).host;
  } catch {
    production = false;
  }
  const response = await fetcher(endpoint, {
    method: 'GET',
    credentials: production ? 'include' : 'omit',
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw new Error(`目标语言接口请求失败（HTTP ${response.status}）。`);
  return response.json();
}

// ---- Options ----

let collator: Intl.Collator | null = null;

export function pinyinCollator(): Intl.Collator {
  collator ??= new Intl.Collator('zh-CN-u-co-pinyin', { usage: 'sort', sensitivity: 'base' });
  return collator;
}

export function sortOptions<T extends TargetLanguageOption>(options: readonly T[]): T[] {
  const compare = pinyinCollator();
  return [...options].sort((a, b) => compare.compare(a.label, b.label) || (a.value < b.value ? -1 : a.value > b.value ? 1 : 0));
}

const nonEmptyText = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

// Only entries with a code and a label count; the first entry of a code wins.
export function parseOptions(list: unknown): TargetLanguageOption[] {
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const options: TargetLanguageOption[] = [];
  for (const entry of list) {
    if (typeof entry !== 'object' || entry === null) continue;
    const { code, label, nativeLabel } = entry as Record<string, unknown>;
    const value = nonEmptyText(code);
    const text = nonEmptyText(label);
    if (value === null || text === null || seen.has(value)) continue;
    seen.add(value);
    const native = nonEmptyText(nativeLabel);
    options.push({ value, label: value === 'en' ? ENGLISH_LABEL : text, ...(native === null ? {} : { nativeLabel: native }) });
  }
  return sortOptions(options);
}

export function optionsFromAnswer(answer: unknown): TargetLanguageOption[] {
  const body = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  if (body.code !== 0) throw new Error(nonEmptyText(body.msg) ?? '目标语言接口返回失败。');
  const data = typeof body.data === 'object' && body.data !== null ? (body.data as Record<string, unknown>) : {};
  const options = parseOptions(data.value);
  if (options.length === 0) throw new Error('目标语言接口未返回可用语种。');
  return options;
}

// The user's current choice is always offered, first when the service does not list it.
export function withCurrentLanguage(options: readonly TargetLanguageOption[], targetLanguage: string): TargetLanguageOption[] {
  const code = targetLanguage.trim() || DEFAULT_TARGET_LANGUAGE;
  if (options.some((option) => option.value === code)) return [...options];
  return [{ value: code, label: code === 'en' ? ENGLISH_LABEL : code }, ...options];
}

// ---- Cache ----

interface CacheEntry {
  environment: LanguageEnvironment;
  requestScope: string;
  cachedAt: number;
  options: TargetLanguageOption[];
}

export const cacheKeyOf = (scope: RequestScope) => `${CACHE_PREFIX}${encodeURIComponent(scope.key)}`;

function safeStorage(storage: () => StorageLike | null): StorageLike | null {
  try {
    return storage();
  } catch {
    return null;
  }
}

// Anything that is not an entry of this very scope counts as no cache.
export function readCache(storage: () => StorageLike | null, scope: RequestScope): CacheEntry | null {
  const store = safeStorage(storage);
  if (store === null) return null;
  try {
    const suffix = encodeURIComponent(scope.key);
    let raw = store.getItem(cacheKeyOf(scope));
    if (raw === null) {
      for (const prefix of LEGACY_CACHE_PREFIXES) {
        raw = store.getItem(`${prefix}${suffix}`);
        if (raw !== null) {
          store.setItem(cacheKeyOf(scope), raw);
          break;
        }
      }
    }
    if (raw === null) return null;
    const entry = JSON.parse(raw) as Partial<CacheEntry> | null;
    if (entry === null || typeof entry !== 'object') return null;
    if (entry.environment !== scope.environment || entry.requestScope !== scope.key) return null;
    if (typeof entry.cachedAt !== 'number' || !Number.isFinite(entry.cachedAt)) return null;
    const options = parseOptions((entry.options ?? []).map((option) => ({ ...option, code: option?.value })));
    if (options.length === 0) return null;
    return { environment: entry.environment, requestScope: entry.requestScope, cachedAt: entry.cachedAt, options };
  } catch {
    return null;
  }
}

function writeCache(storage: () => StorageLike | null, scope: RequestScope, options: TargetLanguageOption[], now: number) {
  const entry: CacheEntry = { environment: scope.environment, requestScope: scope.key, cachedAt: now, options };
  try {
    safeStorage(storage)?.setItem(cacheKeyOf(scope), JSON.stringify(entry));
  } catch {
    // A full or refused storage only costs the next start a fetch.
  }
}

export interface OptionsSource {
  // The service's answer for the scope (through the host or directly).
  fetchAnswer(scope: RequestScope): Promise<unknown>;
  storage(): StorageLike | null;
  now(): number;
}

const running = new Map<string, Promise<TargetLanguageOption[]>>();

// A fresh cache entry answers at once; otherwise one fetch per scope runs and every caller
// shares it. A failed fetch falls back to the stale entry.
export function loadTargetLanguageOptions(source: OptionsSource, scope: RequestScope): Promise<TargetLanguageOption[]> {
  const cached = readCache(source.storage, scope);
  if (cached !== null && source.now() - cached.cachedAt < CACHE_LIFE_MS) return Promise.resolve(cached.options);
  const shared = running.get(scope.key);
  if (shared !== undefined) return shared;
  const fetching = (async () => {
    try {
      const options = optionsFromAnswer(await source.fetchAnswer(scope));
      writeCache(source.storage, scope, options, source.now());
      return options;
    } catch (error) {
      if (cached !== null) return cached.options;
      throw error;
    } finally {
      running.delete(scope.key);
    }
  })();
  running.set(scope.key, fetching);
  return fetching;
}

// ---- Display ----

const GROUP_TABLE: ReadonlyArray<readonly [letter: string, first: string]> = [
  ['A', '阿'],
  ['B', '八'],
  ['C', '嚓'],
  ['D', '咑'],
  ['E', '妸'],
  ['F', '发'],
  ['G', '旮'],
  ['H', '铪'],
  ['J', '讥'],
  ['K', '咔'],
  ['L', '垃'],
  ['M', '妈'],
  ['N', '拿'],
  ['O', '噢'],
  ['P', '妑'],
  ['Q', '七'],
  ['R', '呥'],
  ['S', '仨'],
  ['T', '他'],
  ['W', '屲'],
  ['X', '夕'],
  ['Y', '丫'],
  ['Z', '帀'],
];

const HAN = /^\p{Script=Han}$/u;

// "Latin letter" means A to Z: an accented letter such as Ö goes to "#".
export function groupLetter(label: string): string {
  const first = [...label][0];
  if (first === undefined) return '#';
  if (!HAN.test(first)) {
    const upper = first.toUpperCase();
    return /^[A-Z]$/.test(upper) ? upper : '#';
  }
  const compare = pinyinCollator();
  for (const [letter, start] of [...GROUP_TABLE].reverse()) {
    if (compare.compare(start, first) <= 0) return letter;
  }
  return '#';
}

export interface DisplayOption extends TargetLanguageOption {
  nativeName: string;
  englishName: string;
  searchText: string;
  letter: string;
}

function languageName(code: string, inLanguage: string): string | null {
  const lookup = code === 'zh-CHS' ? 'zh-Hans' : code === 'zh-CHT' ? 'zh-Hant' : code;
  try {
    const name = new Intl.DisplayNames([inLanguage], { type: 'language', fallback: 'none' }).of(lookup);
    return name === undefined || name === '' ? null : name;
  } catch {
    return null;
  }
}

export function displayOption(option: TargetLanguageOption): DisplayOption {
  const lookup = option.value === 'zh-CHS' ? 'zh-Hans' : option.value === 'zh-CHT' ? 'zh-Hant' : option.value;
  const nativeName = option.nativeLabel?.trim() || languageName(option.value, lookup) || option.label;
  const englishName = languageName(option.value, 'en') ?? option.label;
  return {
    ...option,
    nativeName,
    englishName,
    searchText: [option.value, option.label, nativeName, englishName].join(' ').toLowerCase(),
    letter: groupLetter(option.label),
  };
}

export interface PickerSections {
  common: DisplayOption[];
  groups: Array<{ letter: string; options: DisplayOption[] }>;
}

export function pickerSections(options: readonly TargetLanguageOption[], query: string): PickerSections {
  const shown = sortOptions(options).map(displayOption);
  const needle = query.trim().toLowerCase();
  const filtered = needle === '' ? shown : shown.filter((option) => option.searchText.includes(needle));
  const common =
    needle === ''
      ? COMMON_LANGUAGES.map((code) => shown.find((option) => option.value === code)).filter((option): option is DisplayOption => option !== undefined)
      : [];
  const byLetter = new Map<string, DisplayOption[]>();
  for (const option of filtered) byLetter.set(option.letter, [...(byLetter.get(option.letter) ?? []), option]);
  const groups = [...byLetter.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([letter, grouped]) => ({ letter, options: grouped }));
  return { common, groups };
}

export function resetTargetLanguagesForTests(): void {
  running.clear();
}
