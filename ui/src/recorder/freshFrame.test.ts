import { describe, expect, it, vi } from 'vitest';
import { afterFreshFrame, type FrameClock } from './freshFrame.ts';

// A clock whose frames run only when the test draws one.
function clock(): FrameClock & { draw(): void } {
  let frames: FrameRequestCallback[] = [];
  return {
    requestAnimationFrame: (callback: FrameRequestCallback) => frames.push(callback),
    MessageChannel: window.MessageChannel,
    draw() {
      const due = frames;
      frames = [];
      for (const callback of due) callback(0);
    },
  };
}

describe('the overlay says its fresh state is shown', () => {
  it('after two drawn frames on a visible page', () => {
    const frames = clock();
    const done = vi.fn();
    afterFreshFrame(done, frames, { visibilityState: 'visible' });
    frames.draw();
    expect(done).not.toHaveBeenCalled();
    frames.draw();
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('without any frame on a hidden page, which draws none until the host shows its window', async () => {
    const frames = clock();
    const done = new Promise<void>((resolve) => afterFreshFrame(resolve, frames, { visibilityState: 'hidden' }));
    await expect(done).resolves.toBeUndefined();
  });
});
