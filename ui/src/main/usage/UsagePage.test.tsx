import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { useTestRoot } from '../../testing/render.tsx';
import type { NoticeApi } from '../frame/Notices.tsx';
import { UsagePage } from './UsagePage.tsx';

const view = useTestRoot();
const flush = () => act(async () => undefined);
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const key = (date: Date) => `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
// One active day: today.
const usage = () => ({
  durationMs: 60_000,
  recordCount: 1,
  totalCharacters: 10,
  wordsPerMinute: 10,
  wordsPerMinuteSampleCount: 1,
  dictateCharacters: 10,
  translateCharacters: 0,
  charactersByDay: { [key(new Date())]: 10 },
});

// Every text the share cards draw, through a 2D context that only records them; every image
// the cards draw loads at once (the context draws nothing), as a card without its icons fails.
let drawn: string[] = [];
function recordingContext(): CanvasRenderingContext2D {
  const held: Record<string | symbol, unknown> = {
    fillText: (text: string) => drawn.push(text),
    measureText: (text: string) => ({ width: text.length * 6 }),
  };
  return new Proxy(held, {
    get: (target, name) => (name in target ? target[name] : () => undefined),
    set: (target, name, value) => {
      target[name] = value;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
}

beforeEach(() => {
  vi.useFakeTimers();
  drawn = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation((() => recordingContext()) as never);
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback: BlobCallback) => callback(new Blob(['png'], { type: 'image/png' })));
  vi.stubGlobal(
    'Image',
    class {
      onload: (() => void) | null = null;
      set src(_url: string) {
        queueMicrotask(() => this.onload?.());
      }
    },
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete window.velmora;
});

function mount(language: string) {
  const sent: Array<{ name: string; params: Record<string, unknown> }> = [];
  window.velmora = { sendTelemetryEvent: async (event: { name: string; params: Record<string, unknown> }) => void sent.push(event) } as unknown as VelmoraFacade;
  const asked: string[] = [];
  const api = {
    getLocalHistoryUsage: async (filter: string) => {
      asked.push(filter);
      return usage();
    },
  } as unknown as VelmoraFacade;
  const notice: NoticeApi = { warning: () => undefined, success: () => undefined, error: () => undefined, light: () => undefined };
  const login = { loggedIn: true, userId: 'u1' };
  const page = (revision: number, expectedLogin: unknown = login) => (
    <UsagePage
      api={api}
      language={language}
      expectedLogin={expectedLogin}
      revision={revision}
      weeklyFigure={10}
      statistics={null}
      identity={{ avatarUrl: null, displayName: 'Tester' }}
      notice={notice}
    />
  );
  const tabViews = () => sent.filter((event) => event.name === 'tab_view').map((event) => event.params.tab);
  return { page, asked, tabViews };
}

const shareButton = (name: string) => [...view.container.querySelectorAll('button')].find((button) => button.textContent === name) as HTMLButtonElement;
const shareDialog = () => view.container.querySelector('.shareDialog');

describe('the usage page', () => {
  it('keeps the share dialog open and sends no tab view when only the history or the login object changed', async () => {
    const t = mount('en');
    await view.render(t.page(0));
    await flush();
    expect(t.tabViews()).toEqual(['all']);
    await act(async () => shareButton('Share').click());
    expect(shareDialog()).not.toBeNull();
    // Past the page views' de-duplication, so a second view would be sent.
    await advance(1_000);

    await view.render(t.page(1));
    await view.render(t.page(1, { loggedIn: true, userId: 'u1' }));
    await flush();
    expect(t.asked).toEqual(['all', 'all', 'all']);
    expect(shareDialog()).not.toBeNull();
    expect(t.tabViews()).toEqual(['all']);

    // The filter's own change closes it and is a view.
    await act(async () => (view.container.querySelector('[role="tab"]:nth-child(2)') as HTMLButtonElement).click());
    await flush();
    expect(shareDialog()).toBeNull();
    expect(t.tabViews()).toEqual(['all', 'dictate']);
  });

  it('writes "days" for one day too, on the page and on the cards', async () => {
    const t = mount('en');
    await view.render(t.page(0));
    await flush();
    expect(view.container.querySelector('.usageHeatmap h2')?.textContent).toBe('1 active days');
    expect(view.container.querySelector('.usageStreak')?.textContent).toBe('1 days');
    await act(async () => shareButton('Share').click());
    await advance(0);
    expect(view.container.querySelector('img.sharePreview')).not.toBeNull();
    expect(drawn).toEqual(expect.arrayContaining(['days', 'Longest streak 1 days']));
    expect(drawn).not.toContain('day');
  });

  it('names the companion card\'s four months by their long Chinese names', async () => {
    const t = mount('zh');
    await view.render(t.page(0));
    await flush();
    await act(async () => shareButton('分享给好友').click());
    await advance(0);
    const NAMES = ['一月', '二月', '三月', '四月', '五月', '六月', '七月', '八月', '九月', '十月', '十一月', '十二月'];
    const month = new Date().getMonth();
    const expected = [3, 2, 1, 0].map((back) => NAMES[(month - back + 12) % 12]);
    expect(drawn.filter((text) => NAMES.includes(text))).toEqual(expected);
  });
});
