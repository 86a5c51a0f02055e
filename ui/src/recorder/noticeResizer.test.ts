import { describe, expect, it } from 'vitest';
import { passesThrough, pollPassthrough } from '../shell/pointerPassthrough.ts';
import { noticeFits, noticeFrame, RecorderNoticeResizer } from './noticeResizer.ts';
import { vi } from 'vitest';

function fakeHost(answers: { tip?: unknown; duration?: unknown } = {}) {
  const calls: string[] = [];
  return {
    calls,
    host: {
      setRecorderDurationWarningVisible: async (visible: boolean) => {
        calls.push(`duration ${visible}`);
        return answers.duration ?? true;
      },
      setRecorderShortcutTipVisible: async (visible: boolean, transient: boolean, frame?: { width: number; height: number }, sessionId?: string) => {
        calls.push(`tip ${visible} ${transient} ${frame ? `${frame.width}x${frame.height}` : '-'} ${sessionId}`);
        return answers.tip ?? true;
      },
    },
  };
}

describe('the notice frame', () => {
  it('adds the page padding, the gap and the pill, never narrower than the surface', () => {
    expect(noticeFrame({ width: 222.2, height: 60 }, 'finish')).toEqual({ width: 377, height: 220 });
    expect(noticeFrame({ width: 340, height: 61.5 }, 'network')).toEqual({ width: 452, height: 226 });
    expect(noticeFits({ width: 377, height: 220 }, { width: 376, height: 219 }, true)).toBe(true);
    expect(noticeFits({ width: 377, height: 220 }, { width: 375, height: 246 }, true)).toBe(false);
    expect(noticeFits({ width: 377, height: 220 }, { width: 0, height: 0 }, false)).toBe(true);
  });
});

describe('RecorderNoticeResizer', () => {
  it('applies one kind at a time, skips a repeat and restores the window the way it was grown', async () => {
    const { host, calls } = fakeHost();
    const resizer = new RecorderNoticeResizer(host);
    await resizer.request('finish', { width: 377, height: 220 }, 'T1');
    await resizer.request('finish', { width: 377, height: 220 }, 'T1');
    await resizer.request('duration', undefined, 'T1');
    await resizer.request('none', undefined, 'T1');
    await resizer.request('network', { width: 452, height: 226 }, 'T1');
    await resizer.request('none', undefined, 'T1');
    expect(calls).toEqual([
      'tip true true 377x220 T1',
      'tip false true - T1',
      'duration true',
      'duration false',
      'tip true true 452x226 T1',
      'tip false true - T1',
    ]);
  });

  it('drops a request that a newer one overtook', async () => {
    const { host, calls } = fakeHost();
    const resizer = new RecorderNoticeResizer(host);
    void resizer.request('finish', { width: 377, height: 220 }, 'T1');
    void resizer.request('network', { width: 400, height: 226 }, 'T1');
    await resizer.request('duration', undefined, 'T1');
    expect(calls).toEqual(['duration true']);
  });

  it('keeps the applied kind when the host refuses or fails, and starts over after a reset', async () => {
    const refused = fakeHost({ tip: false });
    const resizer = new RecorderNoticeResizer(refused.host);
    await resizer.request('finish', { width: 377, height: 220 }, 'T1');
    expect(resizer.applied).toBe('none');
    await resizer.request('none', undefined, 'T1');
    expect(refused.calls).toEqual(['tip true true 377x220 T1']);

    const failures: unknown[] = [];
    const failing = new RecorderNoticeResizer(
      {
        setRecorderDurationWarningVisible: async () => {
          throw new Error('gone');
        },
        setRecorderShortcutTipVisible: async () => true,
      },
      (error) => failures.push(error),
    );
    await failing.request('duration');
    expect(failing.applied).toBe('none');
    expect(failures).toHaveLength(1);

    const ok = fakeHost();
    const again = new RecorderNoticeResizer(ok.host);
    await again.request('duration');
    again.reset();
    await again.request('none');
    expect(ok.calls).toEqual(['duration true']);
  });
});

describe('pointer pass-through', () => {
  const rect = { left: 100, top: 100, right: 200, bottom: 140 };

  it.each([
    [{ x: 150, y: 120 }, false],
    [{ x: 94, y: 120 }, false],
    [{ x: 93.9, y: 120 }, true],
    [{ x: 150, y: 146 }, false],
    [{ x: 150, y: 146.5 }, true],
  ])('a cursor at %j passes through: %s', (cursor, through) => {
    expect(passesThrough(cursor, [rect], 6)).toBe(through);
  });

  it('converts physical pixels, calls only on a change and skips a round while one runs', async () => {
    vi.useFakeTimers();
    try {
      let cursor = { x: 1300, y: 1240 };
      const applied: boolean[] = [];
      const stop = pollPassthrough({
        window: {
          cursorPosition: async () => cursor,
          outerPosition: async () => ({ x: 1000, y: 1000 }),
          scaleFactor: async () => 2,
        },
        hitRects: () => [rect],
        margin: 6,
        apply: async (value) => void applied.push(value),
        onError: () => undefined,
      });
      await vi.advanceTimersByTimeAsync(0);
      expect(applied).toEqual([false]);
      await vi.advanceTimersByTimeAsync(300);
      expect(applied).toEqual([false]);
      cursor = { x: 1000, y: 1000 };
      await vi.advanceTimersByTimeAsync(100);
      expect(applied).toEqual([false, true]);
      stop();
      cursor = { x: 1300, y: 1240 };
      await vi.advanceTimersByTimeAsync(500);
      expect(applied).toEqual([false, true]);
    } finally {
      vi.useRealTimers();
    }
  });
});
