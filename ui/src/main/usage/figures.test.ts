import { beforeAll, describe, expect, it } from 'vitest';
import {
  buildHeatmap,
  monthCoverage,
  monthLabel,
  msUntilNextDay,
  speedImprovement,
  usageMix,
  usageSummary,
  usageTimeLabel,
  type LocalHistoryUsage,
  type SpeechStatistics,
} from './figures.ts';

beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai';
});

const local: LocalHistoryUsage = {
  durationMs: 120_000,
  recordCount: 3,
  totalCharacters: 300,
  wordsPerMinute: 150,
  wordsPerMinuteSampleCount: 3,
  dictateCharacters: 200,
  translateCharacters: 100,
  charactersByDay: { '2026-03-01': 100, '2026-03-02': 200 },
};

describe('usage summary', () => {
  it('keeps the local figures without statistics', () => {
    const summary = usageSummary(local, null, 'all');
    expect(summary).toMatchObject({ durationMs: 120_000, recordCount: 3, totalCharacters: 300, wordsPerMinute: 150 });
    expect([...summary.charactersByDay]).toEqual([
      ['2026-03-01', 100],
      ['2026-03-02', 200],
    ]);
  });

  it('lays the counting statistics of the filter over the local figures', () => {
    const statistics: SpeechStatistics = {
      polishAsrChars: 600,
      translateAsrChars: 300,
      polishSpeechDurationMs: 180_000,
      translateSpeechDurationMs: 60_000,
      totalSpeechDurationMs: Number.NaN,
      polishRecordCount: 4,
      translateRecordCount: -1,
      daily: [
        { date: '2026-03-02', polishAsrChars: 50, translateAsrChars: 25 },
        { date: '2026-3-5', polishAsrChars: 10, translateAsrChars: 5 },
        { date: 'garbage', polishAsrChars: 999, translateAsrChars: 1 },
        { date: '2026-02-30', polishAsrChars: 999, translateAsrChars: 1 },
      ],
    };
    const all = usageSummary(local, statistics, 'all');
    // A non-finite total duration falls back to the sum of both parts.
    expect(all).toMatchObject({ durationMs: 240_000, totalCharacters: 900, recordCount: 3, wordsPerMinute: 225 });
    expect(Object.fromEntries(all.charactersByDay)).toEqual({ '2026-03-01': 100, '2026-03-02': 75, '2026-03-05': 15 });
    const dictate = usageSummary(local, statistics, 'dictate');
    expect(dictate).toMatchObject({ durationMs: 180_000, totalCharacters: 600, recordCount: 4, wordsPerMinuteSampleCount: 4, wordsPerMinute: 200 });
    // A negative record count does not count; the local one stays.
    expect(usageSummary(local, statistics, 'translate')).toMatchObject({ recordCount: 3, totalCharacters: 300 });
    expect(usageSummary(local, { polishAsrChars: 10, polishSpeechDurationMs: 0 }, 'dictate').wordsPerMinute).toBe(0);
  });

  it('drops negative and non-finite local values', () => {
    const broken = { ...local, durationMs: Number.POSITIVE_INFINITY, charactersByDay: { '2026-03-01': -5, '2026-03-02': Number.NaN } };
    const summary = usageSummary(broken, null, 'all');
    expect(summary.durationMs).toBe(0);
    expect(summary.charactersByDay.size).toBe(0);
  });
});

describe('usage mix', () => {
  it.each([
    [900, 100, 90, 10],
    [999, 1, 99, 1],
    [1, 999, 1, 99],
    [0, 0, 0, 0],
    [0, 50, 0, 100],
    [50, 0, 100, 0],
    [-10, 20, 0, 100],
  ])('%d dictated and %d translated give %d%% and %d%%', (dictate, translate, dictatePercent, translatePercent) => {
    const mix = usageMix(null, { polishAsrChars: dictate < 0 ? 0 : dictate, translateAsrChars: translate });
    const fromLocal = usageMix({ ...local, dictateCharacters: dictate, translateCharacters: translate }, null);
    expect([fromLocal.dictatePercent, fromLocal.translatePercent]).toEqual([dictatePercent, translatePercent]);
    expect([mix.dictatePercent, mix.translatePercent]).toEqual([dictatePercent, translatePercent]);
  });

  it('uses the statistics only when both parts count', () => {
    expect(usageMix(local, { polishAsrChars: 5 })).toMatchObject({ dictate: 200, translate: 100 });
  });
});

describe('time label and speed', () => {
  it.each([
    [0, '0min'],
    [29_000, '0min'],
    [(59 * 60 + 40) * 1000, '1h'],
    [61 * 60_000, '1h1min'],
    [45 * 60_000, '45min'],
    [1000 * 60 * 60_000 + 5 * 60_000, '1,000h5min'],
    [-5_000_000, '0min'],
    [Number.NaN, '0min'],
  ])('%d ms reads %s', (ms, label) => {
    expect(usageTimeLabel(ms)).toBe(label);
  });

  it.each([
    [40, 0],
    [60, 50],
    [30, 0],
    [0, 0],
    [-10, 0],
    [Number.POSITIVE_INFINITY, 0],
    [101, 153],
  ])('%d chars/min improve by %d%%', (speed, improvement) => {
    expect(speedImprovement(speed)).toBe(improvement);
  });
});

describe('heatmap', () => {
  // Tuesday 2026-03-10.
  const today = new Date(2026, 2, 10, 14, 0);

  it('covers four months from Sunday to Saturday with levels by the largest day', () => {
    const byDay = new Map([
      ['2026-03-10', 400],
      ['2026-03-09', 100],
      ['2026-03-08', 1],
      ['2026-02-01', 300],
    ]);
    const heatmap = buildHeatmap(byDay, today, 0);
    const days = heatmap.weeks.flat();
    expect(days[0]!.key).toBe('2025-11-30');
    expect(days[0]!.date.getDay()).toBe(0);
    expect(days.at(-1)?.key).toBe('2026-03-14');
    expect(heatmap.weeks.every((week) => week.length === 7)).toBe(true);
    const level = (key: string) => days.find((day) => day.key === key)?.level;
    expect([level('2026-03-10'), level('2026-03-09'), level('2026-03-08'), level('2026-02-01'), level('2026-03-11')]).toEqual([3, 1, 1, 3, 0]);
    expect(heatmap.activeDays).toBe(4);
    expect(heatmap.currentMonthActiveDays).toBe(3);
    expect(heatmap.longestStreak).toBe(3);
    expect(heatmap.months.map((month) => monthLabel(month, 'zh'))).toEqual(['十二月', '一月', '二月', '三月']);
    expect(heatmap.months.map((month) => monthLabel(month, 'en'))).toEqual(['Dec', 'Jan', 'Feb', 'Mar']);
    // Each label stands over the week of its month's first day: Dec 1 (Mon), Jan 1 (Thu), Feb 1 and Mar 1 (Sundays).
    expect(heatmap.monthWeeks).toEqual([0, 4, 9, 13]);
    expect(monthCoverage(heatmap.currentMonthActiveDays, today)).toBe(30);
  });

  it('with the offset at 8 starts 11 months back and ends with a whole month', () => {
    const heatmap = buildHeatmap(new Map(), today, 8);
    const days = heatmap.weeks.flat();
    expect(heatmap.months[0]!.getMonth()).toBe(3);
    expect(heatmap.months[0]!.getFullYear()).toBe(2025);
    // The last month shown is July 2025, ending on Thursday 31: the grid ends on Saturday 2 August.
    expect(days.at(-1)?.key).toBe('2025-08-02');
    expect(heatmap.activeDays).toBe(0);
    expect(days.every((day) => day.level === 0)).toBe(true);
    expect(buildHeatmap(new Map(), today, 20).months[0]!.getTime()).toBe(heatmap.months[0]!.getTime());
  });

  it('arms the midnight timer for one second past the next midnight', () => {
    expect(msUntilNextDay(new Date(2026, 2, 10, 23, 59, 0))).toBe(61_000);
    expect(msUntilNextDay(new Date(2026, 2, 11, 0, 0, 0, 500))).toBe(86_400_500);
    expect(msUntilNextDay(new Date(2026, 2, 11, 0, 0, 0, 900 + 100))).toBeGreaterThanOrEqual(1000);
  });
});
