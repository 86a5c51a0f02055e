import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../testing/render.tsx';
import { HomepageActivityBanner } from './LaunchPopup.tsx';

describe('the homepage activity banner', () => {
  const view = useTestRoot();
  let visibility: DocumentVisibilityState = 'hidden';

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date('2026-03-01T08:00:20.000Z') });
    visibility = 'hidden';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  });
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
    vi.useRealTimers();
  });

  it('fetches at mount, at every full minute of the clock even while hidden, when the page shows and on a settings change', async () => {
    const getHomepageActivity = vi.fn(() => Promise.resolve(null));
    let settingsChanged = () => {};
    const api = {
      getHomepageActivity,
      openHomepageActivityLink: () => Promise.resolve(null),
      onSettingsChanged: (handler: () => void) => {
        settingsChanged = handler;
        return () => {};
      },
    };
    await view.render(<HomepageActivityBanner api={api as never} language="en" />);
    expect(getHomepageActivity).toHaveBeenCalledTimes(1);
    // 08:00:20 → the next fetch at 08:01:00, then one a minute, the window hidden throughout.
    await act(async () => vi.advanceTimersByTime(39_999));
    expect(getHomepageActivity).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(getHomepageActivity).toHaveBeenCalledTimes(2);
    await act(async () => vi.advanceTimersByTime(120_000));
    expect(getHomepageActivity).toHaveBeenCalledTimes(4);
    visibility = 'visible';
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    expect(getHomepageActivity).toHaveBeenCalledTimes(5);
    await act(async () => settingsChanged());
    expect(getHomepageActivity).toHaveBeenCalledTimes(6);
    // Showing does not move the clock's minutes: the next one still comes at 08:04:00.
    await act(async () => vi.advanceTimersByTime(59_999));
    expect(getHomepageActivity).toHaveBeenCalledTimes(6);
    await act(async () => vi.advanceTimersByTime(1));
    expect(getHomepageActivity).toHaveBeenCalledTimes(7);
  });
});
