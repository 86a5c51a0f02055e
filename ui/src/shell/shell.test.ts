import { afterEach, describe, expect, it, vi } from 'vitest';
import { ClosePressTracker, type CloseSource } from './closePressTracker.ts';
import { applyTheme, resolveTheme } from './theme.ts';
import { closeSocketForExit, installExitAcknowledgement, setRealtimeShutdown } from './exit.ts';
import { handleWindowDragPress } from './windowDrag.ts';

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  setRealtimeShutdown(null);
  delete window.velmora;
});

describe('the close-press tracker', () => {
  type Step = ['focus', boolean] | ['down', boolean] | ['up', boolean] | ['cancel'] | ['click', number];
  const cases: Array<{ name: string; focused: boolean; steps: Step[]; closes: CloseSource[] }> = [
    { name: 'a press and release on close in a focused window', focused: true, steps: [['down', true], ['up', true], ['click', 1]], closes: ['pointer-up'] },
    {
      name: 'the press that activates an unfocused window (press seen first)',
      focused: false,
      steps: [['down', true], ['focus', true], ['up', true], ['click', 1]],
      closes: ['pointer-up'],
    },
    {
      name: 'the press that activates an unfocused window (the system ate the press)',
      focused: false,
      steps: [['focus', true], ['up', true], ['click', 1]],
      closes: ['activation-pointer-up'],
    },
    { name: 'a release over close after a press elsewhere', focused: true, steps: [['down', false], ['up', true], ['click', 1]], closes: ['click'] },
    { name: 'a press on close released elsewhere', focused: true, steps: [['down', true], ['up', false]], closes: [] },
    { name: 'a press on close, then the window loses focus', focused: true, steps: [['down', true], ['focus', false], ['up', true]], closes: [] },
    { name: 'a cancelled press', focused: true, steps: [['down', true], ['cancel'], ['up', true]], closes: [] },
    { name: 'a keyboard click', focused: true, steps: [['click', 0]], closes: ['click'] },
    {
      name: 'a keyboard click right after a pointer close',
      focused: true,
      steps: [['down', true], ['up', true], ['click', 0]],
      closes: ['pointer-up', 'click'],
    },
    { name: 'two separate presses', focused: true, steps: [['down', true], ['up', true], ['click', 1], ['down', true], ['up', true], ['click', 1]], closes: ['pointer-up', 'pointer-up'] },
  ];

  it.each(cases)('closes as expected for $name', ({ focused, steps, closes }) => {
    const closed: CloseSource[] = [];
    const tracker = new ClosePressTracker(focused, (source) => closed.push(source));
    for (const step of steps) {
      if (step[0] === 'focus') tracker.focusChanged(step[1]);
      if (step[0] === 'down') tracker.pointerDown(step[1]);
      if (step[0] === 'up') tracker.pointerUp(step[1]);
      if (step[0] === 'cancel') tracker.pointerCancel();
      if (step[0] === 'click') tracker.click(step[1]);
    }
    expect(closed).toEqual(closes);
  });
});

describe('applyTheme', () => {
  function fakeMedia(dark: boolean) {
    const listeners = new Set<() => void>();
    const media = {
      matches: dark,
      addEventListener: (_: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
      flip(next: boolean) {
        media.matches = next;
        for (const listener of listeners) listener();
      },
      listeners,
    };
    vi.spyOn(window, 'matchMedia').mockReturnValue(media as unknown as MediaQueryList);
    return media;
  }
  const root = document.documentElement;
  const state = () => [root.classList.contains('light'), root.classList.contains('dark'), root.dataset.theme, root.dataset.settingsTheme, root.dataset.appTheme];

  it('follows the system for "system" until stopped', () => {
    const media = fakeMedia(false);
    const stop = applyTheme('system');
    expect(state()).toEqual([true, false, 'light', 'light', 'light']);
    media.flip(true);
    expect(state()).toEqual([false, true, 'dark', 'dark', 'dark']);
    stop();
    media.flip(false);
    expect(state()).toEqual([false, true, 'dark', 'dark', 'dark']);
    expect(media.listeners.size).toBe(0);
  });

  it('keeps a chosen theme whatever the system does, and an override above all', () => {
    const media = fakeMedia(true);
    const stop = applyTheme('light');
    media.flip(false);
    media.flip(true);
    expect(state()).toEqual([true, false, 'light', 'light', 'light']);
    stop();
    expect(resolveTheme('light', true, 'dark')).toBe('dark');
    expect(resolveTheme('bogus', true)).toBe('dark');
  });
});

describe('the exit acknowledgement', () => {
  function install() {
    let deliver: (payload: unknown) => void = () => undefined;
    const acknowledged: string[] = [];
    const written: Array<Record<string, unknown>> = [];
    window.velmora = { writeDiagnosticLog: (entry: Record<string, unknown>) => (written.push(entry), Promise.resolve(null)) } as never;
    installExitAcknowledgement({
      label: 'recorder',
      onShutdownRequested: (handler) => {
        deliver = handler;
        return () => undefined;
      },
      acknowledge: (requestId) => (acknowledged.push(requestId), Promise.resolve(null)),
    });
    return { deliver: (payload: unknown) => deliver(payload), acknowledged, written };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('acknowledges with the same id after the realtime shutdown, given the 1,200 ms budget', async () => {
    const shutdown = vi.fn(() => Promise.resolve('closed'));
    setRealtimeShutdown(shutdown);
    const { deliver, acknowledged, written } = install();
    deliver({ requestId: 'exit-7' });
    await settle();
    expect(shutdown).toHaveBeenCalledWith(1200);
    expect(acknowledged).toEqual(['exit-7']);
    expect(written).toEqual([]);
  });

  it('still acknowledges when the shutdown fails, and writes the clean-up warning', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    setRealtimeShutdown(() => Promise.reject(new Error('socket stuck')));
    const { deliver, acknowledged, written } = install();
    deliver({ requestId: 'exit-8' });
    deliver({ notAnId: true });
    await settle();
    expect(acknowledged).toEqual(['exit-8']);
    expect(written).toEqual([{ level: 'warn', scope: 'renderer', phase: 'app-exit-cleanup-failed', payload: { label: 'recorder' } }]);
  });

  it('closes a socket within the budget and says how it went', async () => {
    vi.useFakeTimers();
    const socket = (readyState: number, onClose: (self: EventTarget) => void) => {
      const target = new EventTarget() as EventTarget & { readyState: number; close: (code: number, reason: string) => void; calls: unknown[] };
      target.readyState = readyState;
      target.calls = [];
      target.close = (code, reason) => {
        target.calls.push([code, reason]);
        onClose(target);
      };
      return target;
    };
    const closing = socket(WebSocket.OPEN, (self) => setTimeout(() => self.dispatchEvent(new Event('close')), 100));
    const closed = closeSocketForExit(closing as unknown as WebSocket);
    await vi.advanceTimersByTimeAsync(100);
    await expect(closed).resolves.toBe('closed');
    expect(closing.calls).toEqual([[1000, 'app exit']]);

    const stuck = socket(WebSocket.OPEN, () => undefined);
    const timedOut = closeSocketForExit(stuck as unknown as WebSocket);
    await vi.advanceTimersByTimeAsync(1200);
    await expect(timedOut).resolves.toBe('timeout');

    const broken = socket(WebSocket.OPEN, () => {
      throw new Error('invalid state');
    });
    await expect(closeSocketForExit(broken as unknown as WebSocket)).resolves.toBe('close-failed');
    await expect(closeSocketForExit(null)).resolves.toBe('no-socket');
  });
});

describe('window drag areas', () => {
  function press(target: Element, detail = 1, button = 0) {
    return { button, detail, target, preventDefault: vi.fn() };
  }
  function fakeWindow() {
    return { startDragging: vi.fn(() => Promise.resolve(null)), toggleMaximize: vi.fn(() => Promise.resolve(null)) };
  }

  it('starts a drag on a primary press and toggles maximise on a double press', () => {
    const area = document.createElement('div');
    const win = fakeWindow();
    const first = press(area);
    handleWindowDragPress(first, { maximizable: () => true, window: win as never, shellPresent: true });
    handleWindowDragPress(press(area, 2), { maximizable: () => true, window: win as never, shellPresent: true });
    handleWindowDragPress(press(area, 2), { maximizable: () => false, window: win as never, shellPresent: true });
    expect(win.startDragging).toHaveBeenCalledTimes(1);
    expect(win.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(first.preventDefault).toHaveBeenCalled();
  });

  it('leaves presses on controls, secondary buttons and pages outside the shell alone', () => {
    const area = document.createElement('div');
    area.innerHTML = '<button><span id="inner">x</span></button><div role="menuitem" id="item"></div><div data-no-window-drag><i id="marked"></i></div>';
    const win = fakeWindow();
    for (const target of ['#inner', '#item', '#marked']) {
      handleWindowDragPress(press(area.querySelector(target)!), { maximizable: () => true, window: win as never, shellPresent: true });
    }
    handleWindowDragPress(press(area, 1, 2), { maximizable: () => true, window: win as never, shellPresent: true });
    handleWindowDragPress(press(area), { maximizable: () => true, window: win as never, shellPresent: false });
    expect(win.startDragging).not.toHaveBeenCalled();
  });
});
