import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../testing/render.tsx';
import { InputMonitor } from './inputMonitor.ts';
import { FINISH_TIP_KEY, RecorderOverlay, resetSeenTipsForTests, type RecorderOverlayProps } from './RecorderOverlay.tsx';

const view = useTestRoot();
let noticeCalls: string[];

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { items, getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

function props(overrides: Partial<RecorderOverlayProps> = {}): RecorderOverlayProps {
  return {
    status: 'recording',
    pasteDispatched: false,
    mode: 'dictate',
    language: 'zh',
    result: '',
    error: '',
    errorSeverity: 'info',
    showResult: false,
    cancelFeedback: false,
    audioLevel: 0,
    inputMonitor: new InputMonitor(),
    shortcut: 'RightAlt',
    platform: 'win32',
    recordingSessionId: 'T1',
    onboardingActive: false,
    networkWarningRequest: 0,
    networkWarningIsSlowUpload: false,
    hasVoiceInput: false,
    durationWarning: 0,
    shell: false,
    onNoticeKind: (kind, frame) => void noticeCalls.push(frame ? `${kind} ${frame.width}x${frame.height}` : kind),
    onCopy: async () => true,
    onClose: () => undefined,
    storage: () => memoryStorage(),
    ...overrides,
  };
}

const render = (value: RecorderOverlayProps) => view.render(<RecorderOverlay {...value} />);
const pill = () => view.container.querySelector('.recorderPill');
const text = () => view.container.textContent ?? '';

beforeEach(() => {
  vi.useFakeTimers();
  noticeCalls = [];
  resetSeenTipsForTests();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the pill', () => {
  it.each<[string, Partial<RecorderOverlayProps>, string, boolean]>([
    ['waiting for speech', {}, '直接说', true],
    ['thinking', { status: 'processing' }, '思考中', true],
    ['done after the paste', { status: 'processing', pasteDispatched: true }, '已完成', true],
    ['done with a hidden result', { status: 'ready', result: 'text' }, '已完成', true],
    ['copy with a shown result', { status: 'ready', result: 'text', showResult: true }, '点击复制', true],
    ['failed, the message in the current language', { status: 'ready', error: 'Sign in again to continue.', errorSeverity: 'action-required' }, '请重新登录后继续', true],
    ['cancelled, not a hit region', { status: 'idle', cancelFeedback: true }, '已取消', false],
  ])('%s', async (_, overrides, label, hit) => {
    await render(props(overrides));
    expect(pill()?.textContent).toContain(label);
    expect(pill()?.hasAttribute('data-hit-region')).toBe(hit);
  });

  it('names the listening state by the voice heard and scales its bars by the level', async () => {
    await render(props({ hasVoiceInput: true, audioLevel: 0.5, mode: 'translate' }));
    expect(pill()?.getAttribute('aria-label')).toBe('正在录入语音');
    expect(pill()?.className).toContain('voice translate');
    const bars = [...view.container.querySelectorAll<HTMLElement>('.recorderWave i')].map((bar) => bar.style.transform);
    expect(bars).toEqual(['scaleY(0.310)', 'scaleY(0.450)', 'scaleY(0.500)', 'scaleY(0.410)', 'scaleY(0.290)']);
  });
});

describe('the card', () => {
  it('shows a failure that kept text with the error as its header, marked incomplete', async () => {
    await render(props({ status: 'ready', result: '留下的文字', error: '内容可能不完整，已保留识别内容', errorSeverity: 'warning', showResult: true }));
    const card = view.container.querySelector('.recorderCard');
    expect(card?.className).toContain('incomplete');
    expect(card?.querySelector('.recorderCardHeader')?.textContent).toContain('内容可能不完整，已保留识别内容');
    expect(card?.querySelector('.recorderCardBody')?.textContent).toBe('留下的文字');
  });

  it('a failed copy says so and returns to the copy label after 1.4 s', async () => {
    await render(props({ status: 'ready', result: 'text', showResult: true, onCopy: async () => false }));
    await act(async () => (pill() as HTMLButtonElement).click());
    expect(pill()?.textContent).toBe('重试复制');
    expect(text()).toContain('复制失败，请重试');
    await act(async () => vi.advanceTimersByTimeAsync(1400));
    expect(pill()?.textContent).toBe('点击复制');
  });
});

describe('notices', () => {
  it('the countdown hides the finish tip and asks for its own window size', async () => {
    await render(props({ durationWarning: 42 }));
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderCountdown')?.getAttribute('aria-label')).toBe('录音将在42秒后自动结束');
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
    expect(noticeCalls.at(-1)).toBe('duration');
  });

  it('shows the finish tip 600 ms into a recording for 5 s, once per mode, with the platform key names', async () => {
    const storage = memoryStorage();
    await render(props({ storage: () => storage, shortcut: 'LeftControl+MouseX1' }));
    await act(async () => vi.advanceTimersByTimeAsync(599));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(view.container.querySelector('.recorderFinishTip')?.textContent).toBe('再按 Left Ctrl鼠标侧键 1 结束口述');
    expect(noticeCalls.at(-1)).toMatch(/^finish \d+x\d+$/);
    expect(storage.items.get(`${FINISH_TIP_KEY}dictate`)).toBe('1');
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
    expect(noticeCalls.at(-1)).toBe('none');

    // A later recording of the same mode shows no tip; translate still shows its own once.
    await render(props({ storage: () => storage, recordingSessionId: 'T2' }));
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
    await render(props({ storage: () => storage, recordingSessionId: 'T3', mode: 'translate' }));
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderFinishTip')?.textContent).toContain('结束翻译');
  });

  it.each<[string, Partial<RecorderOverlayProps>]>([
    ['onboarding', { onboardingActive: true }],
    ['ask mode', { mode: 'ask' }],
    ['a mode without a shortcut', { shortcut: ' ' }],
  ])('never shows the finish tip in %s', async (_, overrides) => {
    await render(props(overrides));
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
  });

  it('an unreadable storage counts as not seen, and a refused write still marks the tip in this page', async () => {
    const refusing = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    await render(props({ storage: () => refusing }));
    await act(async () => vi.advanceTimersByTimeAsync(600));
    expect(view.container.querySelector('.recorderFinishTip')).not.toBeNull();
    await render(props({ storage: () => refusing, recordingSessionId: 'T2' }));
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
  });

  it('a slow network report shows its notice for 5 s in place of the tip', async () => {
    await render(props({ networkWarningRequest: 1 }));
    expect(view.container.querySelector('.recorderNetworkNotice')?.textContent).toContain('网络不稳定，识别可能稍有延迟');
    await act(async () => vi.advanceTimersByTimeAsync(700));
    expect(view.container.querySelector('.recorderFinishTip')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(4300));
    expect(view.container.querySelector('.recorderNetworkNotice')).toBeNull();
  });

  // A notice over the tip hides it; the tip keeps its own five seconds (600 ms to 5.6 s) and
  // does not come back once they are over.
  it.each<[string, number, number | null, Array<[number, boolean]>]>([
    ['a notice that outlasts the tip', 1000, null, [[5999, false], [6000, false], [66_000, false]]],
    ['a notice dismissed while the tip has time left', 1000, 2000, [[2000, true], [5599, true], [5600, false], [66_000, false]]],
    ['a notice before the tip puts it off', 300, null, [[5300, false], [5900, true], [10_899, true], [10_900, false]]],
  ])('the finish tip across %s', async (_, noticeAt, dismissAt, expectations) => {
    const value = props();
    await render(value);
    const tip = () => view.container.querySelector('.recorderFinishTip') !== null;
    let at = 0;
    const advanceTo = async (time: number) => {
      await act(async () => vi.advanceTimersByTimeAsync(time - at));
      at = time;
    };
    const events: Array<[number, () => Promise<void>]> = [
      [noticeAt, () => render({ ...value, networkWarningRequest: 1 })],
      ...(dismissAt === null ? [] : ([[dismissAt, () => act(async () => view.container.querySelector<HTMLButtonElement>('.recorderNoticeClose')!.click())]] as Array<[number, () => Promise<void>]>)),
    ];
    const steps = [...events.map(([time, run]) => ({ time, run })), ...expectations.map(([time, shown]) => ({ time, run: async () => expect([time, tip()]).toEqual([time, shown]) }))];
    for (const step of steps.sort((a, b) => a.time - b.time)) {
      await advanceTo(step.time);
      await step.run();
    }
  });

  // The switch times out 8 s after the choice, so the failure may come once the recording stopped.
  it.each<[string, Partial<RecorderOverlayProps>, boolean]>([
    ['while recording', {}, true],
    ['while the result is on the way', { status: 'processing' }, true],
    ['not once the result is shown', { status: 'ready', result: 'text', showResult: true }, false],
  ])('a failed target-language switch shows its notice over the pill %s', async (_name, overrides, shown) => {
    const base = props({ mode: 'translate', language: 'en', shortcut: '', ...overrides });
    await render(base);
    await render({ ...base, targetLanguageFailures: 1 });
    const notice = () => view.container.querySelector('.recorderTargetNotice');
    if (!shown) {
      expect(notice()).toBeNull();
      return;
    }
    expect(notice()?.getAttribute('role')).toBe('alert');
    expect(notice()?.textContent).toContain('Could not switch the target language. Try again.');
    expect(noticeCalls.at(-1)).toMatch(/^target \d+x\d+$/);
    await act(async () => vi.advanceTimersByTimeAsync(4999));
    expect(notice()).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(notice()).toBeNull();
    expect(noticeCalls.at(-1)).toBe('none');
  });

  it('hints at a quiet microphone once the levels have run 2 s without speech', async () => {
    const monitor = new InputMonitor();
    let now = 0;
    monitor.begin('T1');
    const value = props({ inputMonitor: monitor, now: () => now, shortcut: '' });
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await render(value);
    for (let at = 0; at <= 2250; at += 250) {
      now = at;
      monitor.recordSample('T1', 0.01, at);
      await act(async () => vi.advanceTimersByTimeAsync(250));
    }
    expect(view.container.querySelector('.recorderCard')?.textContent).toContain('声音有点轻');
    const logged = () => info.mock.calls.filter((call) => String(call[1]).includes('quiet-input-tip-shown'));
    expect(logged().map((call) => JSON.parse(String(call[1])))).toEqual([{ phase: 'quiet-input-tip-shown', traceId: 'T1' }]);
    monitor.recordSample('T1', 0.5, now);
    await act(async () => vi.advanceTimersByTimeAsync(250));
    expect(view.container.querySelector('.recorderCard')).toBeNull();
    expect(logged()).toHaveLength(1);
    info.mockRestore();
  });
});
