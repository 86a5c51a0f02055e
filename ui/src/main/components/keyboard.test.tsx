import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../testing/render.tsx';
import { menuKeyIndex, sidewaysSeconds, stepEnabled, useDelayedFlag } from './keyboard.ts';

const view = useTestRoot();

describe('menu keys', () => {
  // Five items, the second and the last disabled.
  const enabled = (index: number) => index !== 1 && index !== 4;
  it.each([
    ['ArrowDown', -1, 0],
    ['ArrowDown', 0, 2],
    ['ArrowDown', 3, 0],
    ['ArrowUp', 0, 3],
    ['ArrowUp', -1, 3],
    ['ArrowUp', 2, 0],
    ['Home', 3, 0],
    ['End', 0, 3],
  ])('%s from %i lands on %i, skipping disabled items and wrapping', (key, from, to) => {
    expect(menuKeyIndex(key, 5, from, enabled)).toBe(to);
  });

  it('answers -1 when nothing is enabled and null for other keys', () => {
    expect(menuKeyIndex('ArrowDown', 3, 0, () => false)).toBe(-1);
    expect(menuKeyIndex('End', 0, -1, () => true)).toBe(-1);
    expect(menuKeyIndex('Enter', 3, 0, () => true)).toBeNull();
  });

  it('stays on the only enabled item', () => {
    expect(stepEnabled(3, 1, 1, (index) => index === 1)).toBe(1);
    expect(stepEnabled(3, 1, -1, (index) => index === 1)).toBe(1);
  });
});

describe('sideways slide of a long name', () => {
  it.each([
    [1, 2.4],
    [18, 2.4],
    [30, 2.8],
    [90, 4.8],
    [141, 6.5],
    [2000, 6.5],
  ])('%i px of overflow take %f s', (overflow, seconds) => {
    expect(sidewaysSeconds(overflow)).toBeCloseTo(seconds, 10);
  });
});

describe('a slow-load flag', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  function Probe({ on }: { on: boolean }) {
    return <span>{useDelayedFlag(on, 360) ? 'late' : 'quiet'}</span>;
  }
  const advance = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

  it('rises only once the load has lasted 360 ms, and a load that ends in time never shows it', async () => {
    await view.render(<Probe on />);
    await advance(359);
    expect(view.container.textContent).toBe('quiet');
    await advance(1);
    expect(view.container.textContent).toBe('late');
    await view.render(<Probe on={false} />);
    expect(view.container.textContent).toBe('quiet');
    // A new load starts its own wait.
    await view.render(<Probe on />);
    expect(view.container.textContent).toBe('quiet');
    await advance(200);
    await view.render(<Probe on={false} />);
    await advance(1000);
    expect(view.container.textContent).toBe('quiet');
  });
});
