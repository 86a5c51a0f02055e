import { beforeAll, describe, expect, it } from 'vitest';
import { dayLabel, detailTitle, groupByDay, rowTime, todayBounds, weekBounds } from './dates.ts';

beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai';
});

// 2026-03-10 (a Tuesday) 14:05 in Shanghai.
const now = new Date('2026-03-10T06:05:00Z');

describe('history times and day labels', () => {
  it.each([
    ['2026-03-10T06:05:00Z', 'zh', '14:05'],
    ['2026-03-10T06:05:00Z', 'en', '02:05 PM'],
    ['2026-03-09T16:00:00Z', 'en', '12:00 AM'],
    ['not a time', 'zh', '--:--'],
    ['', 'en', '--:--'],
  ])('row time of %s in %s', (createdAt, language, expected) => {
    expect(rowTime(createdAt, language)).toBe(expected);
  });

  it.each([
    ['2026-03-10T00:30:00+08:00', 'zh', '今天'],
    ['2026-03-09T23:59:00+08:00', 'zh', '昨天'],
    ['2026-03-09T23:59:00+08:00', 'en', 'Yesterday'],
    ['2026-03-01T12:00:00+08:00', 'en', 'March 1'],
    ['2026-03-01T12:00:00+08:00', 'zh', '3月1日'],
    ['2025-12-31T12:00:00+08:00', 'en', 'December 31, 2025'],
  ])('day label of %s in %s', (time, language, expected) => {
    expect(dayLabel(new Date(time), now, language)).toBe(expected);
  });

  it('groups consecutive records by local day, keeping the list order', () => {
    const items = [
      { id: 'a', createdAt: '2026-03-10T09:00:00+08:00', mode: 'dictate' },
      { id: 'b', createdAt: '2026-03-10T00:01:00+08:00', mode: 'dictate' },
      // 23:59 yesterday in Shanghai, though the same UTC day as the records above.
      { id: 'c', createdAt: '2026-03-09T23:59:00+08:00', mode: 'dictate' },
      { id: 'd', createdAt: 'bad', mode: 'dictate' },
    ];
    const groups = groupByDay(items, now, 'en');
    expect(groups.map((group) => [group.label, group.items.map((record) => record.id)])).toEqual([
      ['Today', ['a', 'b']],
      ['Yesterday', ['c']],
      ['--', ['d']],
    ]);
  });

  it('titles the detail with the time and kind, or the kind alone', () => {
    expect(detailTitle({ createdAt: '2026-03-10T06:05:00Z', mode: 'translate' }, 'en')).toBe('March 10 at 2:05 PM Translation');
    expect(detailTitle({ createdAt: 'bad', mode: 'quick' }, 'zh')).toBe('口述内容');
  });

  it('bounds today and the week in local time, the week from Monday', () => {
    const today = todayBounds(now);
    expect(new Date(today.startMs).toISOString()).toBe('2026-03-09T16:00:00.000Z');
    expect(today.endMs - today.startMs).toBe(86_400_000);
    const week = weekBounds(now);
    expect(new Date(week.startMs).toISOString()).toBe('2026-03-08T16:00:00.000Z');
    // A Sunday belongs to the week that began six days earlier.
    expect(new Date(weekBounds(new Date('2026-03-15T10:00:00+08:00')).startMs).toISOString()).toBe('2026-03-08T16:00:00.000Z');
    expect(week.endMs - week.startMs).toBe(7 * 86_400_000);
  });
});
