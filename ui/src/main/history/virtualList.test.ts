import { describe, expect, it } from 'vitest';
import { firstAbove, layoutTimeline, visibleSlice } from './virtualList.ts';

describe('timeline geometry', () => {
  it('adds header, rows, footer and the gap between groups (none after the last)', () => {
    const layout = layoutTimeline([[44, 65], [44]]);
    expect(layout.groups.map((group) => [group.top, group.height, group.rowTops])).toEqual([
      [0, 34 + 44 + 65 + 2, [34, 78, 143]],
      [145 + 20, 34 + 44 + 2, [34, 78]],
    ]);
    expect(layout.totalHeight).toBe(165 + 80);
  });

  it('finds the first offset above a position by binary search', () => {
    const offsets = [10, 20, 30];
    expect([0, 10, 15, 30, 99].map((position) => firstAbove(offsets, position))).toEqual([0, 1, 1, 3, 3]);
    expect(firstAbove(offsets, 20, true)).toBe(1);
  });

  it('renders only the rows that meet the window widened by 320 px', () => {
    // One group of 100 rows of 44 px: rows span 34 + 44 i.
    const layout = layoutTimeline([Array.from({ length: 100 }, () => 44)]);
    const slice = visibleSlice(layout, 2000, 600)[0]!;
    // Window 1680..2920 in group coordinates: row i ends at 78 + 44 i.
    expect(slice.firstRow).toBe(Math.ceil((1680 - 78 + 1) / 44));
    expect(34 + 44 * slice.firstRow).toBeLessThanOrEqual(1680);
    expect(34 + 44 * (slice.firstRow - 1) + 44).toBeLessThanOrEqual(1680);
    expect(34 + 44 * (slice.endRow - 1)).toBeLessThan(2920);
    expect(34 + 44 * slice.endRow).toBeGreaterThanOrEqual(2920);
    expect(slice.endRow - slice.firstRow).toBeLessThanOrEqual(60);
  });

  it('skips groups wholly outside the window and starts at the top', () => {
    const groups = Array.from({ length: 50 }, () => Array.from({ length: 10 }, () => 65));
    const layout = layoutTimeline(groups);
    const top = visibleSlice(layout, 0, 500);
    expect(top[0]).toEqual({ group: 0, firstRow: 0, endRow: 10 });
    const middle = visibleSlice(layout, 10_000, 500);
    const start = 10_000 - 320;
    const end = 10_500 + 320;
    for (const slice of middle) {
      const group = layout.groups[slice.group]!;
      expect(group.top + group.height).toBeGreaterThan(start);
      expect(group.top).toBeLessThan(end);
    }
    const rendered = middle.reduce((sum, slice) => sum + slice.endRow - slice.firstRow, 0);
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThanOrEqual(Math.ceil((500 + 640) / 65) + 2);
    expect(visibleSlice(layout, layout.totalHeight + 5000, 500)).toEqual([]);
  });
});
