import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { normalizeSettings, INTERFACE_DEFAULT_SETTINGS } from '../records/defaults.ts';
import { useTestRoot } from '../testing/render.tsx';
import { MicrophoneStep, effectiveDevice, type MicrophoneStepPorts } from './MicrophoneStep.tsx';
import { Onboarding, type OnboardingProps } from './Onboarding.tsx';

const settings = (extra: Record<string, unknown> = {}) => normalizeSettings({ ...INTERFACE_DEFAULT_SETTINGS, ...extra });
const devices = [
  { id: 'mic-a', name: 'Desk mic', isDefault: true },
  { id: 'mic-b', name: 'Headset', isDefault: false },
];
const flush = () => act(async () => undefined);

describe('onboarding view', () => {
  const view = useTestRoot();

  function props(extra: Partial<OnboardingProps> = {}) {
    const calls: Array<[string, unknown]> = [];
    const record = (name: string) => (value?: unknown, more?: unknown) => calls.push([name, more === undefined ? value : [value, more]]);
    const base: OnboardingProps = {
      api: {} as never,
      settings: settings({ polishHotkey: 'RightAlt', translateHotkey: 'RightControl' }),
      platform: 'linux' as never,
      shell: true,
      recorderStatus: 'idle',
      practice: null,
      initialStep: 0,
      entry: 'replay',
      pressedMode: null,
      captureCounts: { dictate: 0, translate: 0 },
      previewShortcutActive: false,
      permissionState: { microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'denied', required: true } },
      requestingPermission: null,
      targetLanguages: [],
      onModeChange: record('mode'),
      onCaptureMode: record('capture'),
      onConfigureShortcuts: record('configure'),
      onTargetLanguage: record('target'),
      onRequestPermission: record('request'),
      onStepView: record('view'),
      onAction: record('action'),
      onComplete: record('complete'),
      ...extra,
    };
    return { base, calls };
  }

  it('holds the permissions step until every required permission is granted, then skips from the shortcut step', async () => {
    const { base, calls } = props();
    await view.render(<Onboarding {...base} />);
    const footer = () => view.container.querySelector('.onboardingFooter .primaryButton') as HTMLButtonElement;
    expect(footer().disabled).toBe(true);
    expect(view.container.querySelector('[data-permission="accessibility"] button')?.textContent).toBe('去授权');
    await view.render(<Onboarding {...base} permissionState={{ ...base.permissionState!, accessibility: { kind: 'accessibility', status: 'granted', required: true } }} />);
    expect(footer().disabled).toBe(false);
    await act(async () => footer().click());
    expect(view.container.querySelector('.firstRunOnboarding')?.getAttribute('data-step')).toBe('shortcut');
    expect(view.container.textContent).toContain('短按 Right Alt 开始，再次短按结束');
    const skip = [...view.container.querySelectorAll('button')].find((button) => button.textContent === '跳过教程')!;
    await act(async () => skip.click());
    expect(calls).toEqual([
      ['view', ['permissions', 0]],
      ['capture', false],
      ['action', ['onboarding_continue_click', { entry: 'replay', step: 'permissions', step_index: 0, placement: 'footer' }]],
      ['view', ['shortcut', 1]],
      ['mode', 'dictate'],
      ['capture', true],
      ['action', ['onboarding_skip_click', { entry: 'replay', step: 'shortcut', step_index: 1, placement: 'header' }]],
      ['complete', 'skipped'],
    ]);
    expect(document.body.classList.contains('firstRunOnboardingBody')).toBe(true);
  });

  it('on macOS with Fn alone keeps the keys of the guide and puts the conflict button in place of its line', async () => {
    const { base, calls } = props({ platform: 'darwin' as never, initialStep: 1, settings: settings({ polishHotkey: 'Fn' }) });
    await view.render(<Onboarding {...base} />);
    const guide = view.container.querySelector('.onboardingShortcutGuide')!;
    expect([...guide.querySelectorAll('.keycap')].map((cap) => cap.textContent)).toEqual(['Fn']);
    expect(guide.querySelector('.onboardingGuideLine')).toBeNull();
    const conflict = guide.querySelector<HTMLButtonElement>('button.onboardingConflict')!;
    expect(conflict.textContent).toBe('按键冲突Fn 可能被系统或其他语音应用占用修改快捷键');
    await act(async () => conflict.click());
    expect(calls.slice(-2)).toEqual([
      ['action', ['onboarding_shortcut_configure_click', { entry: 'replay', step: 'shortcut', step_index: 1, placement: 'header' }]],
      ['configure', undefined],
    ]);
  });

  it('on Windows asks for a test recording first and keeps continuing allowed after the device changes', async () => {
    let ready: () => void = () => undefined;
    const microphone: MicrophoneStepPorts = {
      listDevices: async () => devices,
      saveDevice: async () => undefined,
      openSystemMicrophoneSettings: () => undefined,
      testPanel: (slot) => {
        ready = slot.onReady;
        return <span className="panel">panel</span>;
      },
    };
    const { base } = props({ platform: 'win32' as never, microphone });
    await view.render(<Onboarding {...base} />);
    await flush();
    const footer = () => view.container.querySelector('.onboardingFooter .primaryButton') as HTMLButtonElement;
    expect([footer().textContent, footer().disabled]).toEqual(['试音后继续', true]);
    await act(async () => ready());
    expect([footer().textContent, footer().disabled]).toEqual(['继续', false]);
    const select = view.container.querySelector('select') as HTMLSelectElement;
    await act(async () => {
      select.value = 'mic-b';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect([footer().textContent, footer().disabled]).toEqual(['继续', false]);
  });
});

describe('onboarding microphone list', () => {
  const view = useTestRoot();

  it('labels the default device, shows read failures and empty lists, and reports a failed switch', async () => {
    const listDevices = vi.fn(async () => devices as unknown);
    const saveDevice = vi.fn(async () => Promise.reject(new Error('busy')));
    const ports: MicrophoneStepPorts = { listDevices, saveDevice, openSystemMicrophoneSettings: () => undefined };
    await view.render(<MicrophoneStep settings={settings({ microphoneDeviceId: 'gone' })} ports={ports} onReady={() => undefined} onRecording={() => undefined} />);
    await flush();
    const options = [...view.container.querySelectorAll('option')].map((option) => option.textContent);
    expect(options).toEqual(['系统默认（Desk mic）', 'Desk mic（系统默认）', 'Headset']);
    expect((view.container.querySelector('select') as HTMLSelectElement).value).toBe('auto');
    const select = view.container.querySelector('select') as HTMLSelectElement;
    await act(async () => {
      select.value = 'mic-b';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect(saveDevice).toHaveBeenCalledWith('mic-b');
    expect(view.container.textContent).toContain('麦克风切换失败，请重试。');

    listDevices.mockResolvedValueOnce([]);
    await act(async () => (view.container.querySelector('button[aria-label="刷新麦克风列表"]') as HTMLButtonElement).click());
    await flush();
    expect(view.container.textContent).toContain('未检测到麦克风，请检查连接或系统设置。');
    listDevices.mockRejectedValueOnce(new Error('no thread'));
    await act(async () => window.dispatchEvent(new Event('focus')));
    await flush();
    expect(view.container.textContent).toContain('暂时无法读取麦克风，请检查系统设置后刷新。');
  });

  it('takes the stored device when listed, else the default, else the first', () => {
    expect(effectiveDevice(devices, 'mic-b')).toBe('mic-b');
    expect(effectiveDevice(devices, 'gone')).toBe('mic-a');
    expect(effectiveDevice([{ id: 'x', name: 'x', isDefault: false }], 'auto')).toBe('x');
    expect(effectiveDevice([], 'auto')).toBe('');
  });
});
