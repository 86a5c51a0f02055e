// The usage page's derived figures: the summary for a filter (local usage overlaid with the
// service's statistics where they count), the dictation/translation mix, the time label, the
// speed improvement and the four-month heatmap.

export type UsageFilter = 'all' | 'dictate' | 'translate';

export interface LocalHistoryUsage {
  durationMs: number;
  recordCount: number;
  totalCharacters: number;
  wordsPerMinute: number;
  wordsPerMinuteSampleCount: number;
  timedCharacters?: number;
  dictateCharacters: number;
  translateCharacters: number;
  charactersByDay: Record<string, number>;
}

export interface SpeechStatisticsDaily {
  date: string;
  polishAsrChars?: number;
  translateAsrChars?: number;
  polishSpeechDurationMs?: number;
  translateSpeechDurationMs?: number;
  polishRecordCount?: number;
  translateRecordCount?: number;
}

export interface SpeechStatistics {
  polishAsrChars?: number;
  translateAsrChars?: number;
  polishSpeechDurationMs?: number;
  translateSpeechDurationMs?: number;
  totalSpeechDurationMs?: number;
  polishRecordCount?: number;
  translateRecordCount?: number;
  daily?: SpeechStatisticsDaily[];
}

export interface UsageSummary {
  durationMs: number;
  recordCount: number;
  totalCharacters: number;
  wordsPerMinute: number;
  wordsPerMinuteSampleCount: number;
  charactersByDay: Map<string, number>;
}

// A service figure counts only as a finite number of 0 or more.
export function counts(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

const finiteOr = (value: unknown, fallback = 0) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

export function dateKey(date: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function normalizeDateKey(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const match = /^(\d{4})-(\d{1,2})-(\d{1,2})/u.exec(text.trim());
  if (match === null) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return dateKey(date);
}

// "all" takes the sum of both parts only when both count.
function pick(filter: UsageFilter, polish: unknown, translate: unknown): number | null {
  if (filter === 'dictate') return counts(polish) ? polish : null;
  if (filter === 'translate') return counts(translate) ? translate : null;
  return counts(polish) && counts(translate) ? polish + translate : null;
}

export function usageSummary(local: LocalHistoryUsage | null, statistics: SpeechStatistics | null, filter: UsageFilter): UsageSummary {
  const byDay = new Map<string, number>();
  for (const [key, value] of Object.entries(local?.charactersByDay ?? {})) if (counts(value)) byDay.set(key, value);
  const summary: UsageSummary = {
    durationMs: finiteOr(local?.durationMs),
    recordCount: finiteOr(local?.recordCount),
    totalCharacters: finiteOr(local?.totalCharacters),
    wordsPerMinute: finiteOr(local?.wordsPerMinute),
    wordsPerMinuteSampleCount: finiteOr(local?.wordsPerMinuteSampleCount),
    charactersByDay: byDay,
  };
  if (statistics === null) return summary;
  const duration =
    filter === 'all'
      ? counts(statistics.totalSpeechDurationMs)
        ? statistics.totalSpeechDurationMs
        : pick('all', statistics.polishSpeechDurationMs, statistics.translateSpeechDurationMs)
      : pick(filter, statistics.polishSpeechDurationMs, statistics.translateSpeechDurationMs);
  const characters = pick(filter, statistics.polishAsrChars, statistics.translateAsrChars);
  const records = pick(filter, statistics.polishRecordCount, statistics.translateRecordCount);
  if (duration !== null) summary.durationMs = duration;
  if (characters !== null) summary.totalCharacters = characters;
  if (records !== null) {
    summary.recordCount = records;
    summary.wordsPerMinuteSampleCount = records;
  }
  if (duration !== null && characters !== null) {
    summary.wordsPerMinute = duration === 0 ? 0 : Math.round(characters / (duration / 60_000));
  }
  const serviceDays = new Map<string, number>();
  for (const day of Array.isArray(statistics.daily) ? statistics.daily : []) {
    const key = normalizeDateKey(day?.date);
    const value = key === null ? null : pick(filter, day.polishAsrChars, day.translateAsrChars);
    if (key === null || value === null) continue;
    serviceDays.set(key, (serviceDays.get(key) ?? 0) + value);
  }
  for (const [key, value] of serviceDays) byDay.set(key, value);
  return summary;
}

export interface UsageMix {
  dictate: number;
  translate: number;
  dictatePercent: number;
  translatePercent: number;
}

export function usageMix(local: LocalHistoryUsage | null, statistics: SpeechStatistics | null): UsageMix {
  const fromService = statistics !== null && counts(statistics.polishAsrChars) && counts(statistics.translateAsrChars);
  const dictate = Math.max(0, finiteOr(fromService ? statistics.polishAsrChars : local?.dictateCharacters));
  const translate = Math.max(0, finiteOr(fromService ? statistics.translateAsrChars : local?.translateCharacters));
  const total = dictate + translate;
  if (total === 0) return { dictate, translate, dictatePercent: 0, translatePercent: 0 };
  if (dictate === 0) return { dictate, translate, dictatePercent: 0, translatePercent: 100 };
  if (translate === 0) return { dictate, translate, dictatePercent: 100, translatePercent: 0 };
  // Both parts are present, so neither may read as 0 % or 100 %.
  const translatePercent = Math.min(99, Math.max(1, Math.round((translate / total) * 100)));
  return { dictate, translate, dictatePercent: 100 - translatePercent, translatePercent };
}

const grouping = new Intl.NumberFormat('en-US');

export function formatCount(value: number): string {
  return grouping.format(Number.isFinite(value) ? value : 0);
}

export function usageTimeLabel(durationMs: number): string {
  const minutes = Math.max(0, Math.round(finiteOr(durationMs) / 60_000));
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours > 0) return rest === 0 ? `${formatCount(hours)}h` : `${formatCount(hours)}h${rest}min`;
  return `${rest}min`;
}

const BASELINE_SPEED = 40;

export function speedImprovement(wordsPerMinute: number): number {
  if (!(wordsPerMinute > 0) || !Number.isFinite(wordsPerMinute)) return 0;
  return Math.max(0, Math.round(((wordsPerMinute - BASELINE_SPEED) / BASELINE_SPEED) * 100));
}

export interface HeatmapDay {
  date: Date;
  key: string;
  characters: number;
  level: number;
}

export interface Heatmap {
  weeks: HeatmapDay[][];
  months: Date[];
  // The column (week) that holds each month's first day, where its label stands.
  monthWeeks: number[];
  activeDays: number;
  currentMonthActiveDays: number;
  longestStreak: number;
}

export const MAX_MONTH_OFFSET = 8;

export function buildHeatmap(byDay: Map<string, number>, today: Date, offset: number): Heatmap {
  const shift = Math.min(MAX_MONTH_OFFSET, Math.max(0, Math.floor(offset)));
  const first = new Date(today.getFullYear(), today.getMonth() - (shift + 3), 1);
  const last =
    shift === 0
      ? new Date(today.getFullYear(), today.getMonth(), today.getDate())
      : new Date(today.getFullYear(), today.getMonth() - shift + 1, 0);
  const gridStart = new Date(first.getFullYear(), first.getMonth(), first.getDate() - first.getDay());
  const gridEnd = new Date(last.getFullYear(), last.getMonth(), last.getDate() + (6 - last.getDay()));
  const dayCount = Math.round((Date.UTC(gridEnd.getFullYear(), gridEnd.getMonth(), gridEnd.getDate()) - Date.UTC(gridStart.getFullYear(), gridStart.getMonth(), gridStart.getDate())) / 86_400_000) + 1;
  const weekCount = Math.round(dayCount / 7);
  const days: HeatmapDay[] = [];
  for (let index = 0; index < weekCount * 7; index += 1) {
    const date = new Date(gridStart.getFullYear(), gridStart.getMonth(), gridStart.getDate() + index);
    const key = dateKey(date);
    const value = byDay.get(key);
    days.push({ date, key, characters: counts(value) ? value : 0, level: 0 });
  }
  const largest = days.reduce((max, day) => Math.max(max, day.characters), 0);
  for (const day of days) day.level = day.characters === 0 || largest === 0 ? 0 : Math.max(1, Math.ceil((day.characters / largest) * 3));
  const weeks: HeatmapDay[][] = [];
  for (let week = 0; week < weekCount; week += 1) weeks.push(days.slice(week * 7, week * 7 + 7));
  const active = days.filter((day) => day.characters > 0);
  const currentMonthActiveDays = active.filter((day) => day.date.getFullYear() === today.getFullYear() && day.date.getMonth() === today.getMonth()).length;
  let longestStreak = 0;
  let run = 0;
  let previous: number | null = null;
  for (const day of active) {
    const number = Math.round(Date.UTC(day.date.getFullYear(), day.date.getMonth(), day.date.getDate()) / 86_400_000);
    run = previous !== null && number === previous + 1 ? run + 1 : 1;
    longestStreak = Math.max(longestStreak, run);
    previous = number;
  }
  const months = [0, 1, 2, 3].map((index) => new Date(first.getFullYear(), first.getMonth() + index, 1));
  const monthWeeks = months.map((month) => Math.max(0, weeks.findIndex((week) => week.some((day) => day.key === dateKey(month)))));
  return { weeks, months, monthWeeks, activeDays: active.length, currentMonthActiveDays, longestStreak };
}

const CHINESE_MONTHS = ['一月', '二月', '三月', '四月', '五月', '六月', '七月', '八月', '九月', '十月', '十一月', '十二月'];
const ENGLISH_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function monthLabel(month: Date, language: string): string {
  return (language === 'en' ? ENGLISH_MONTHS : CHINESE_MONTHS)[month.getMonth()] ?? '';
}

export function monthCoverage(currentMonthActiveDays: number, today: Date): number {
  return Math.min(100, Math.round((currentMonthActiveDays / Math.max(1, today.getDate())) * 100));
}

// The delay until 00:00:01 of the next local day, at least a second.
export function msUntilNextDay(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 0, 0, 1);
  return Math.max(1000, next.getTime() - now.getTime());
}
