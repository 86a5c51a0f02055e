import { describe, expect, it } from 'vitest';
import { listHeightNeeded, placeList, type PlacementInput } from './appSelectPlacement.ts';

const viewport = { width: 800, height: 600 };
const button = (top: number, left = 500, width = 120) => ({ top, bottom: top + 32, left, right: left + width, width });

describe('app select placement', () => {
  it('needs 14 + 34 per option + 2 per gap, at most 248', () => {
    expect([1, 3, 6, 7].map(listHeightNeeded)).toEqual([48, 120, 228, 248]);
  });

  const cases: Array<[string, Partial<PlacementInput>, { side: string; edge: number; maxHeight: number }]> = [
    ['room below: opens below 7 px from the button', { button: button(100) }, { side: 'bottom', edge: 139, maxHeight: 248 }],
    // Below: 600 - 532 - 15 = 53 < 120 needed, above 485: flips.
    ['too little room below and more above: flips up', { button: button(500) }, { side: 'top', edge: 493, maxHeight: 248 }],
    ['locked placement stays below however small', { button: button(500), locked: true }, { side: 'bottom', edge: 539, maxHeight: 53 }],
    // Above 15 - 15 = 0, below larger but preferred top is too small: flips down.
    ['a preferred top with no room opens below', { button: button(15), preferred: 'top' }, { side: 'bottom', edge: 54, maxHeight: 248 }],
    ['small on both sides: the larger one', { button: button(100), viewport: { width: 800, height: 200 } }, { side: 'top', edge: 93, maxHeight: 85 }],
  ];
  it.each(cases)('%s', (_, input, expected) => {
    const placed = placeList({ button: button(100), viewport, optionCount: 3, ...input });
    expect({ side: placed.side, edge: placed.edge, maxHeight: placed.maxHeight }).toEqual(expected);
  });

  it('takes the variant minimum width, aligns to the end and stays 8 px inside', () => {
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2 })).toMatchObject({ width: 156, left: 444 });
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, variant: 'settings' })).toMatchObject({ width: 168 });
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, variant: 'compact' })).toMatchObject({ width: 146 });
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, variant: 'overlay' })).toMatchObject({ left: 472 });
    expect(placeList({ button: button(100, 0, 40), viewport, optionCount: 2 })).toMatchObject({ left: 8 });
    expect(placeList({ button: button(100, 760, 40), viewport, optionCount: 2, align: 'start' })).toMatchObject({ left: 800 - 8 - 156 });
    expect(placeList({ button: button(100, 0, 40), viewport: { width: 100, height: 600 }, optionCount: 2 })).toMatchObject({ width: 84 });
  });

  // A list narrower than its longest option scrolls sideways (an English option of the compact
  // retention list did).
  it('grows to its widest option, still within the viewport', () => {
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, variant: 'compact', contentWidth: 215.4 })).toMatchObject({ width: 216, left: 384 });
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, variant: 'compact', contentWidth: 120 })).toMatchObject({ width: 146 });
    expect(placeList({ button: button(100, 500, 100), viewport, optionCount: 2, contentWidth: 2000 })).toMatchObject({ width: 784, left: 8 });
  });
});
