// Times and day labels of the history pages, in local time. Formatters are costly to build and
// rows are many, so each language and kind gets one.
import type { HistoryItem } from './records.ts';
import { normalizeMode } from './records.ts';

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(language: string, kind: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${language}:${kind}`;
  let held = formatters.get(key);
  if (held === undefined) {
    held = new Intl.DateTimeFormat(language === 'en' ? 'en-US' : 'zh-CN', options);
    formatters.set(key, held);
  }
  return held;
}

export function parseTime(text: unknown): Date | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function rowTime(createdAt: unknown, language: string): string {
  const date = parseTime(createdAt);
  if (date === null) return '--:--';
  const pad = (value: number) => String(value).padStart(2, '0');
  if (language !== 'en') return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const hours = date.getHours() % 12 === 0 ? 12 : date.getHours() % 12;
  return `${pad(hours)}:${pad(date.getMinutes())} ${date.getHours() < 12 ? 'AM' : 'PM'}`;
}

export function dayLabel(date: Date, now: Date, language: string): string {
  // Whole local days, so a daylight-saving change does not shift "yesterday".
  const difference = Math.round(
    (Date.UTC(now.getFullYear(), now.getMonth(), now.getDate()) - Date.UTC(date.getFullYear(), date.getMonth(), date.getDate())) /
      86_400_000,
  );
  if (difference === 0) return language === 'en' ? 'Today' : '今天';
  if (difference === 1) return language === 'en' ? 'Yesterday' : '昨天';
  if (date.getFullYear() === now.getFullYear()) {
    return formatter(language, 'day', { month: 'long', day: 'numeric' }).format(date);
  }
  return formatter(language, 'day-year', { year: 'numeric', month: 'long', day: 'numeric' }).format(date);
}

export interface DayGroup {
  key: string;
  label: string;
  items: HistoryItem[];
}

// Consecutive records of one local day form a group; the list order (newest first) is kept.
export function groupByDay(items: HistoryItem[], now: Date, language: string): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const item of items) {
    const date = parseTime(item.createdAt);
    const key = date === null ? 'invalid' : `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
    const last = groups.at(-1);
    if (last !== undefined && last.key === key) {
      last.items.push(item);
      continue;
    }
    const label = date === null ? '--' : dayLabel(date, now, language);
    groups.push({ key, label, items: [item] });
  }
  return groups;
}

export function detailTitle(item: Pick<HistoryItem, 'createdAt' | 'mode'>, language: string): string {
  const kind =
    normalizeMode(item.mode) === 'translate' ? (language === 'en' ? 'Translation' : '翻译内容') : language === 'en' ? 'Dictation' : '口述内容';
  const date = parseTime(item.createdAt);
  if (date === null) return kind;
  const time = formatter(language, 'detail', { month: 'long', day: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true }).format(date);
  return `${time} ${kind}`;
}

// Local midnight today and tomorrow: the home page's "Today" bounds.
export function todayBounds(now: Date): { startMs: number; endMs: number } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return { startMs: start.getTime(), endMs: end.getTime() };
}

// Monday 00:00 local time to the next Monday.
export function weekBounds(now: Date): { startMs: number; endMs: number } {
  const back = (now.getDay() + 6) % 7;
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back + 7);
  return { startMs: start.getTime(), endMs: end.getTime() };
}
