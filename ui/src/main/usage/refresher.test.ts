import { beforeAll, describe, expect, it } from 'vitest';
import { ServiceFiguresRefresher, weeklyExpired, type Clock, type WeeklyUsage } from './refresher.ts';

beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai';
});

function fakeClock(start: number) {
  let now = start;
  const timers: Array<{ at: number; run: () => void; cleared: boolean }> = [];
  const clock: Clock = {
    now: () => now,
    setTimer: (run, ms) => {
      const timer = { at: now + ms, run, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      (timer as { cleared: boolean }).cleared = true;
    },
  };
  return {
    clock,
    timers,
    advance(ms: number) {
      now += ms;
      for (const timer of timers.splice(0)) {
        if (timer.cleared) continue;
        if (timer.at <= now) timer.run();
        else timers.push(timer);
      }
    },
    live: () => timers.filter((timer) => !timer.cleared),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(weeklyAnswers: Array<WeeklyUsage | null | Error>) {
  const time = fakeClock(Date.parse('2026-03-10T10:00:00+08:00'));
  const loads = { weekly: 0, statistics: 0 };
  const published: Array<WeeklyUsage | null> = [];
  const refresher = new ServiceFiguresRefresher({
    clock: time.clock,
    loadWeekly: async () => {
      const answer = weeklyAnswers[Math.min(loads.weekly, weeklyAnswers.length - 1)] ?? null;
      loads.weekly += 1;
      if (answer instanceof Error) throw answer;
      return answer;
    },
    loadStatistics: async () => {
      loads.statistics += 1;
      return { polishAsrChars: 1 };
    },
    onWeekly: (value) => published.push(value),
    onStatistics: () => undefined,
  });
  return { time, loads, published, refresher };
}

const week: WeeklyUsage = { usedChars: 10, weeklyQuota: 100, periodEnd: '2026-03-16 00:00:00', nextResetAt: '2026-03-16 00:00:00' };

describe('service figures refresher', () => {
  it('reads service times as local times and expires at the reset, else the period end', () => {
    const at = (text: string) => Date.parse(text);
    expect(weeklyExpired(week, at('2026-03-15T23:59:59+08:00'))).toBe(false);
    expect(weeklyExpired(week, at('2026-03-16T00:00:00+08:00'))).toBe(true);
    expect(weeklyExpired({ periodEnd: '2026-03-12 00:00:00', nextResetAt: 'soon' }, at('2026-03-12T00:00:00+08:00'))).toBe(true);
    expect(weeklyExpired({ usedChars: 1 }, at('2099-01-01T00:00:00Z'))).toBe(false);
  });

  it('keeps a good answer fresh for a minute and spaces attempts 5 s apart', async () => {
    const s = setup([week]);
    s.refresher.refresh();
    s.refresher.refresh();
    await settle();
    expect(s.loads).toEqual({ weekly: 1, statistics: 1 });
    expect(s.published).toEqual([week]);
    s.time.advance(59_000);
    s.refresher.refresh();
    expect(s.loads.weekly).toBe(1);
    s.time.advance(1_000);
    s.refresher.refresh();
    await settle();
    expect(s.loads.weekly).toBe(2);
  });

  it('retries a failure or an empty answer no sooner than 15 s later and keeps the last value', async () => {
    const s = setup([week, new Error('down'), null, week]);
    s.refresher.refresh();
    await settle();
    s.time.advance(60_000);
    s.refresher.refresh();
    await settle();
    expect(s.loads.weekly).toBe(2);
    expect(s.published).toEqual([week]);
    s.time.advance(14_000);
    s.refresher.refresh();
    expect(s.loads.weekly).toBe(2);
    s.time.advance(1_000);
    s.refresher.refresh();
    await settle();
    // The empty answer clears the value.
    expect(s.loads.weekly).toBe(3);
    expect(s.published.at(-1)).toBeNull();
    s.time.advance(15_000);
    s.refresher.refresh();
    await settle();
    expect(s.published.at(-1)).toEqual(week);
  });

  it('drops a weekly value past its reset even while the service keeps answering it', async () => {
    const stale: WeeklyUsage = { usedChars: 5, nextResetAt: '2026-03-10 10:00:30' };
    const s = setup([stale]);
    s.refresher.refresh();
    await settle();
    expect(s.published).toEqual([stale]);
    s.time.advance(31_000);
    s.refresher.refresh();
    expect(s.published.at(-1)).toBeNull();
    await settle();
    s.time.advance(60_000);
    s.refresher.refresh();
    await settle();
    expect(s.published.filter((value) => value !== null)).toHaveLength(1);
  });

  it('schedules one forced request per new generation id, waiting at least a second', async () => {
    const s = setup([week]);
    s.refresher.refresh();
    await settle();
    s.refresher.completed('g1');
    s.refresher.completed('g2');
    // Both channels hold one timer each, armed 5 s after the last attempt.
    expect(s.time.live().map((timer) => timer.at - s.time.clock.now())).toEqual([5_000, 5_000]);
    s.time.advance(5_000);
    await settle();
    expect(s.loads.weekly).toBe(2);
    s.refresher.completed('g1');
    expect(s.time.live()).toHaveLength(0);
    s.time.advance(10_000);
    s.refresher.completed('g3');
    expect(s.time.live().map((timer) => timer.at - s.time.clock.now())).toEqual([1_000, 1_000]);
  });

  it('ignores answers and timers after dispose', async () => {
    const s = setup([week]);
    s.refresher.refresh();
    s.refresher.completed('g1');
    s.refresher.dispose();
    await settle();
    expect(s.published).toEqual([]);
    s.time.advance(10_000);
    expect(s.loads.weekly).toBe(1);
  });
});
