import { describe, expect, it } from 'vitest';
import { rowMenuSide } from './rowMenu.ts';

describe('the row menu side', () => {
  it('opens down while below holds it, else up while above does, else to the larger side', () => {
    const viewport = { top: 100, bottom: 500 };
    // [button top, button bottom, menu height, side]
    const cases: Array<[number, number, number, 'down' | 'up']> = [
      [120, 150, 100, 'down'],
      // 4 px kept from the edge: 500 - 396 - 4 = 100 holds a menu of 100 exactly.
      [370, 396, 100, 'down'],
      [370, 397, 100, 'up'],
      // The last row: nothing below, room above.
      [460, 490, 120, 'up'],
      // Neither side holds it: the larger one, below on a tie.
      [330, 360, 300, 'up'],
      [236, 264, 300, 'down'],
      [270, 330, 300, 'down'],
      // A button scrolled past the viewport's bottom counts no room there.
      [520, 550, 80, 'up'],
    ];
    for (const [top, bottom, height, side] of cases) expect(rowMenuSide({ top, bottom }, viewport, height), `${top}-${bottom} ${height}`).toBe(side);
  });
});
