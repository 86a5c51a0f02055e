import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../hotwords/testkit.ts';
import { ONBOARDING_COMPLETE_KEY, clampStep, readOnboardingPreview, shouldShowOnboarding } from './flags.ts';
import { KeyGuideDecider, shortcutGuide } from './guide.ts';
import { ONBOARDING_REPLAY_CHANNEL, listenForOnboardingReplay, postOnboardingReplay } from './replay.ts';

const base = { force: false, historyCount: 0, legacyInstallation: false, signedIn: true };

describe('onboarding decision and flags', () => {
  it.each([
    ['a first start', base, {}, true, null],
    ['signed out, even forced', { ...base, signedIn: false, force: true }, {}, false, null],
    ['forced over the flag', { ...base, force: true }, { [ONBOARDING_COMPLETE_KEY]: '1' }, true, '1'],
    ['the flag set', base, { [ONBOARDING_COMPLETE_KEY]: '1' }, false, '1'],
    ['only the older product flag', base, { 'lumetra-nimbra-onboarding-complete-v1': '1' }, false, '1'],
    ['the other legacy flag', base, { 'lumetra-velmora-onboarding-complete-v1': '1' }, false, '1'],
    ['a legacy flag not "1"', base, { 'lumetra-nimbra-onboarding-complete-v1': 'true' }, true, null],
    ['one history record', { ...base, historyCount: 1 }, {}, false, '1'],
    ['a legacy installation', { ...base, legacyInstallation: true }, {}, false, '1'],
  ])('%s', (_name, inputs, stored, shown, flagAfter) => {
    const storage = new MemoryStorage();
    for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
    expect(shouldShowOnboarding(inputs, storage)).toBe(shown);
    expect(storage.getItem(ONBOARDING_COMPLETE_KEY)).toBe(flagAfter);
  });

  it('reads the preview query: the step everywhere, the practice only outside the program', () => {
    expect(readOnboardingPreview('?onboardingStep=1&onboardingTranscript=hi&onboardingResult=Hi.&onboardingShortcutActive=1&onboarding=1', false)).toEqual({
      force: true,
      initialStep: 1,
      shortcutActive: true,
      practice: { mode: 'dictate', transcript: 'hi', result: 'Hi.' },
    });
    expect(readOnboardingPreview('?onboardingStep=2&onboardingResult=Bonjour', false).practice?.mode).toBe('translate');
    expect(readOnboardingPreview('?onboardingStep=1&onboardingTranscript=hi&onboardingShortcutActive=1', true)).toEqual({
      force: false,
      initialStep: 1,
      shortcutActive: false,
      practice: null,
    });
    for (const [value, step] of [['7', 2], ['-1', 0], ['x', 0], ['1.6', 1], ['', 0]] as const) expect(clampStep(value), value).toBe(step);
  });
});

describe('shortcut guide', () => {
  it.each([
    ['MouseX1', false, '点击 鼠标侧键 1 开始，再次点击结束'],
    ['MouseX1', true, '录音中，再次点击 鼠标侧键 1 结束'],
    ['LeftControl+MouseX2', false, '按住 Left Ctrl，点击 鼠标侧键 2 开始，再次操作结束'],
    ['RightAlt', false, '短按 Right Alt 开始，再次短按结束'],
  ])('%s (recording %s)', (binding, recording, line) => {
    expect(shortcutGuide(binding, 'win32', recording).line).toBe(line);
  });

  it('loops as a demo until the first press or capture, then follows the shortcut', () => {
    const guide = new KeyGuideDecider();
    const at = (pressed: boolean, captureCount: number, hidden = false) => guide.next({ pressed, captureCount, hidden });
    expect(at(false, 0)).toEqual({ motion: { kind: 'loop', from: 0, to: 199 }, keycapsPressed: 'by-frame' });
    expect(at(false, 0, true)).toEqual({ motion: { kind: 'paused' }, keycapsPressed: false });
    expect(at(true, 0)).toEqual({ motion: { kind: 'stand', frame: 32 }, keycapsPressed: true });
    expect(at(false, 0).motion).toEqual({ kind: 'play', from: 38, to: 65 });
    expect(at(false, 0).motion).toEqual({ kind: 'continue' });
    expect(at(false, 1).motion).toEqual({ kind: 'play', from: 0, to: 65 });
    // A capture alone also turns a fresh guide live.
    const fresh = new KeyGuideDecider();
    fresh.next({ pressed: false, captureCount: 4, hidden: false });
    expect(fresh.next({ pressed: false, captureCount: 5, hidden: false }).motion).toEqual({ kind: 'play', from: 0, to: 65 });
    expect(fresh.live).toBe(true);
  });
});

describe('onboarding replay channel', () => {
  it('carries a replay from one window to a listener in another and ignores other messages', () => {
    const target = new EventTarget();
    const opened: string[] = [];
    const open = (name: string) => {
      opened.push(name);
      return {
        postMessage: (data: unknown) => target.dispatchEvent(new MessageEvent('message', { data })),
        close: () => undefined,
        addEventListener: target.addEventListener.bind(target),
        removeEventListener: target.removeEventListener.bind(target),
      } as never;
    };
    const seen: unknown[] = [];
    const stop = listenForOnboardingReplay((request) => seen.push(request), open);
    target.dispatchEvent(new MessageEvent('message', { data: { type: 'other' } }));
    expect(postOnboardingReplay(open)).toBe(true);
    stop();
    expect(postOnboardingReplay(open)).toBe(true);
    expect(seen).toEqual([{ type: 'replay' }]);
    expect(opened.every((name) => name === ONBOARDING_REPLAY_CHANNEL)).toBe(true);
  });
});
