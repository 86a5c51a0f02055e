import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../testing/render.tsx';
import { HotWordToastWindow, readPresentation, singleWordToastWidth } from './HotWordToastWindow.tsx';
import { installBridge } from '../bridge.ts';
import * as trace from '../diagnostics/trace.ts';
import { refusingBridge } from './testkit.ts';
import { pageWindowEvents, type WindowEvents } from './windowEvents.ts';

function fakeEvents() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const sent: Array<{ label: string; event: string; payload: unknown }> = [];
  const events: WindowEvents = {
    listen: (event, handler, onReady) => {
      handlers.set(event, handler as (payload: unknown) => void);
      queueMicrotask(() => onReady?.());
      return () => handlers.delete(event);
    },
    emitTo: async (label, event, payload) => {
      sent.push({ label, event, payload });
    },
  };
  const deliver = (event: string, payload: unknown) => act(async () => handlers.get(event)?.(payload));
  return { events, sent, deliver };
}

const group = (words: string[], autoDismissMs = 3_000) => ({
  language: 'en',
  autoDismissMs,
  group: { id: 'c1', correctionId: 'c1', words: words.map((word, i) => ({ id: `c1:h${i}`, correctionId: 'c1', hotWordId: `h${i}`, word })) },
});

describe('hot-word toast window', () => {
  const view = useTestRoot();
  afterEach(() => vi.useRealTimers());

  async function mounted() {
    const bus = fakeEvents();
    const visible: boolean[] = [];
    await view.render(<HotWordToastWindow api={{ setHotWordToastVisible: async (value: boolean) => visible.push(value) }} events={bus.events} />);
    await act(async () => undefined);
    return { ...bus, visible };
  }

  it('says it is ready once listening and again on every probe', async () => {
    const t = await mounted();
    expect(t.sent).toEqual([{ label: 'recorder', event: 'hot-word-toast:ready', payload: undefined }]);
    await t.deliver('hot-word-toast:probe', null);
    expect(t.sent.map((entry) => entry.event)).toEqual(['hot-word-toast:ready', 'hot-word-toast:ready']);
  });

  it('shows one word with its undo, sends the undo and clears itself at once', async () => {
    const t = await mounted();
    await t.deliver('hot-word-toast:show', group(['Kubernetes']));
    expect(view.container.textContent).toContain('“Kubernetes” added to dictionary');
    expect(t.visible).toEqual([true]);
    await act(async () => (view.container.querySelector('.hotWordToastUndo') as HTMLButtonElement).click());
    expect(t.sent[1]).toEqual({ label: 'recorder', event: 'hot-word-toast:action', payload: { type: 'undo', correctionId: 'c1', itemId: 'c1:h0' } });
    expect(view.container.querySelector('.hotWordToast')).toBeNull();
    expect(t.visible).toEqual([true, false]);
  });

  it('lists several words, and clears on null or a group without words', async () => {
    const t = await mounted();
    await t.deliver('hot-word-toast:show', { ...group(['alpha', 'beta']), language: 'zh' });
    expect(view.container.textContent).toContain('已识别 (2个) 词汇，将自动加入到词典');
    expect(view.container.querySelectorAll('.hotWordToastList li')).toHaveLength(2);
    await t.deliver('hot-word-toast:show', group([]));
    expect(view.container.querySelector('.hotWordToast')).toBeNull();
    await t.deliver('hot-word-toast:show', group(['alpha']));
    await t.deliver('hot-word-toast:show', null);
    expect(view.container.querySelector('.hotWordToast')).toBeNull();
  });

  it('scrolls the word list by each wheel turn once, keeping the turn from the browser', async () => {
    const t = await mounted();
    await t.deliver('hot-word-toast:show', group(['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta']));
    const list = view.container.querySelector('.hotWordToastList') as HTMLUListElement;
    Object.defineProperty(list, 'clientHeight', { configurable: true, value: 132 });
    const turns: Array<[number, number, number]> = [
      [0, 10, 10],
      [1, 2, 74],
      [2, 1, 206],
    ];
    for (const [deltaMode, deltaY, top] of turns) {
      const event = new WheelEvent('wheel', { deltaMode, deltaY, bubbles: true, cancelable: true });
      await act(async () => list.dispatchEvent(event));
      expect([event.defaultPrevented, list.scrollTop], `mode ${deltaMode}`).toEqual([true, top]);
    }
  });

  it('dismisses when the countdown ends, holding it while the pointer is over the toast', async () => {
    vi.useFakeTimers();
    const t = await mounted();
    await t.deliver('hot-word-toast:show', group(['alpha'], 3_000));
    const toast = view.container.querySelector('.hotWordToast') as HTMLElement;
    await act(async () => vi.advanceTimersByTime(1_000));
    await act(async () => toast.dispatchEvent(new PointerEvent('pointerover', { bubbles: true })));
    expect(toast.dataset.countdown).toBe('paused');
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(t.sent.filter((entry) => entry.event === 'hot-word-toast:action')).toEqual([]);
    await act(async () => toast.dispatchEvent(new PointerEvent('pointerout', { bubbles: true })));
    await act(async () => vi.advanceTimersByTime(1_900));
    expect(t.sent.filter((entry) => entry.event === 'hot-word-toast:action')).toEqual([]);
    await act(async () => vi.advanceTimersByTime(200));
    expect(t.sent.filter((entry) => entry.event === 'hot-word-toast:action').map((entry) => entry.payload)).toEqual([{ type: 'dismiss', correctionId: 'c1' }]);
  });

  it('sends a notice back as config-dismiss and never counts down with 0', async () => {
    vi.useFakeTimers();
    const t = await mounted();
    await t.deliver('hot-word-toast:show', { kind: 'config', scope: 's', eventId: 'n1', message: 'Polish on', language: 'en', autoDismissMs: 0 });
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(view.container.textContent).toContain('Polish on');
    await act(async () => (view.container.querySelector('.hotWordToastClose') as HTMLButtonElement).click());
    expect(t.sent[t.sent.length - 1]?.payload).toEqual({ type: 'config-dismiss', eventId: 'n1', scope: 's' });
  });

  it('logs each event it could not listen for, through the page\'s own window events', async () => {
    installBridge(refusingBridge());
    const warned = vi.spyOn(trace, 'traceWarn').mockImplementation(() => undefined);
    await view.render(<HotWordToastWindow api={{ setHotWordToastVisible: async () => undefined }} events={pageWindowEvents} />);
    await act(async () => undefined);
    const failures = warned.mock.calls.filter(([, phase]) => phase === 'hot-word-toast-listen-failed').map(([scope, , payload]) => [scope, payload]);
    expect(failures).toEqual([
      ['personalization', { event: 'hot-word-toast:show' }],
      ['personalization', { event: 'hot-word-toast:probe' }],
    ]);
    warned.mockRestore();
    installBridge(null);
  });

  it('widens a single-word toast past six characters up to 352 px', () => {
    const cases: Array<[string, number]> = [
      ['abcdef', 328],
      ['词典', 328],
      ['abcdefg', 342],
      ['abcdefgh', 352],
      ['a'.repeat(40), 352],
    ];
    for (const [word, width] of cases) expect(singleWordToastWidth(word), word).toBe(width);
    expect(readPresentation({ group: { correctionId: 'c', words: [{ id: 1, word: 'x' }] } })).toBeNull();
    expect(readPresentation('nonsense')).toBeNull();
  });
});
