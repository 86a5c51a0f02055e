import { describe, expect, it, vi } from 'vitest';
import { afterFreshFrame, type FrameClock } from './freshFrame.ts';

// A page whose visibility the test sets, telling its listeners as a browser does.
function page(state: DocumentVisibilityState) {
  const target = new EventTarget();
  return Object.assign(target, {
    visibilityState: state,
    hide() {
      this.visibilityState = 'hidden';
      target.dispatchEvent(new Event('visibilitychange'));
    },
  });
}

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
    afterFreshFrame(done, frames, page('visible'));
    frames.draw();
    expect(done).not.toHaveBeenCalled();
    frames.draw();
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('without any frame on a hidden page, which draws none until the host shows its window', async () => {
    const frames = clock();
    const done = new Promise<void>((resolve) => afterFreshFrame(resolve, frames, page('hidden')));
    await expect(done).resolves.toBeUndefined();
  });

  it('once, without the frames, on a page hidden while it waits for them', async () => {
    const frames = clock();
    const shown = page('visible');
    const done = vi.fn();
    const answered = new Promise<void>((resolve) =>
      afterFreshFrame(() => {
        done();
        resolve();
      }, frames, shown),
    );
    frames.draw();
    shown.hide();
    await answered;
    // Frames drawn after all (the page shown again) answer nothing more.
    frames.draw();
    frames.draw();
    expect(done).toHaveBeenCalledTimes(1);
  });
});
