import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../bridge.ts';
import { createFacade } from '../facade/facade.ts';
import { deferred as pending } from '../realtime/env.ts';
import { fakeBridge, type Answers } from '../facade/testing.ts';
import { useTestRoot } from '../testing/render.tsx';
import { normalizeSettings, type Settings } from '../records/defaults.ts';
import { SettingsWindow } from './SettingsWindow.tsx';
import { listenForOnboardingReplay, type ReplayRequest } from '../onboarding/replay.ts';
import { settingsPorts, type AccountPolishView, type SettingsPorts } from './ports.ts';

// Each test renders the whole window; on a busy two-core machine that alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });

const view = useTestRoot();
const SIGNING = { keyId: 'k', secret: 's' };
const PERMISSIONS = {
  microphone: { kind: 'microphone', status: 'granted', required: true },
  accessibility: { kind: 'accessibility', status: 'granted', required: false },
};

const flush = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

const fakePorts: SettingsPorts = {
  useAccountPolish: () => ({ view: { config: null, busy: false, error: null }, update: () => undefined, reload: () => undefined }),
  broadcastOnboardingReplay: () => undefined,
};

afterEach(() => {
  delete window.velmora;
  installBridge(null);
});

async function mount(options: { answers?: Answers; search?: string; now?: () => number } = {}) {
  const answers: Answers = {
    get_settings: () => ({ uiLanguage: 'en' }),
    set_settings: ({ settings }) => settings,
    get_permission_state: () => PERMISSIONS,
    sync_permission_state: ({ next }) => next,
    get_login_state: () => ({ loggedIn: false }),
    refresh_account_info: () => ({ login: { loggedIn: false } }),
    list_audio_input_devices: () => [],
    send_telemetry_event: () => null,
    // The target-language list is not this window's concern here: its request never answers.
    get_realtime_ticket_signing_context: () => new Promise(() => undefined),
    ...options.answers,
  };
  const bridge = fakeBridge(answers, { label: 'settings' });
  const api = createFacade({ bridge, label: 'settings', signing: SIGNING, isWindows: () => true });
  // Inside the shell as far as the page can tell: nothing is fetched from the network.
  installBridge(bridge);
  window.velmora = api;
  const adopted: Settings[] = [];
  await view.render(
    <SettingsWindow api={api} search={options.search ?? ''} ports={fakePorts} now={options.now} onSettings={(settings) => adopted.push(settings)} />,
  );
  await flush();
  return { bridge, adopted, commands: (name: string) => bridge.calls.filter((call) => call.command === name) };
}

const byLabel = (label: string) => view.container.querySelector<HTMLElement>(`[aria-label="${label}"]`)!;
const click = (element: Element) => act(async () => void (element as HTMLElement).click());
const tabButton = (id: string) => view.container.querySelector(`.settingsTab[data-tab="${id}"]`)!;
const activeTab = () => view.container.querySelector('.settingsWindow')?.getAttribute('data-tab');
const alertText = () => view.container.querySelector('.settingsSaveError')?.textContent ?? '';

describe('the settings save queue', () => {
  it('sends quick changes in order; a failure that is no longer the newest shows nothing and the newest answer wins', async () => {
    const first = pending();
    const second = pending();
    const queued = [first, second];
    const { commands } = await mount({ answers: { set_settings: () => queued.shift()!.promise } });
    const autoPaste = byLabel('Auto paste');
    await click(autoPaste);
    await click(autoPaste);
    // Only the first save is with the host; the second waits behind it.
    expect(commands('set_settings').map((call) => (call.args.settings as Settings).autoPaste)).toEqual([false]);
    expect(autoPaste.getAttribute('aria-checked')).toBe('true');
    await act(async () => first.reject(new Error('disk full')));
    await flush();
    expect(commands('set_settings').map((call) => (call.args.settings as Settings).autoPaste)).toEqual([false, true]);
    expect(alertText()).toBe('');
    await act(async () => second.resolve(normalizeSettings({ uiLanguage: 'en', autoPaste: true, interactionSounds: false })));
    await flush();
    expect(byLabel('Interaction sounds').getAttribute('aria-checked')).toBe('false');
    // No re-read after the stale failure.
    expect(commands('get_settings')).toHaveLength(1);
  });

  it('a failure of the newest save shows its message and falls back to what the host holds', async () => {
    let stored = { uiLanguage: 'en', autoPaste: true };
    const { commands } = await mount({
      answers: {
        get_settings: () => stored,
        set_settings: () => {
          stored = { uiLanguage: 'en', autoPaste: true };
          throw new Error('settings file is read-only');
        },
      },
    });
    await click(byLabel('Auto paste'));
    await flush();
    expect(alertText()).toContain('settings file is read-only');
    expect(commands('get_settings')).toHaveLength(2);
    expect(byLabel('Auto paste').getAttribute('aria-checked')).toBe('true');
  });

  it('a failure without a message shows the fixed text', async () => {
    await mount({
      answers: {
        set_settings: () => {
          throw {};
        },
      },
    });
    await click(byLabel('Auto paste'));
    await flush();
    expect(alertText()).toContain('Settings weren’t saved. Try again.');
  });
});

describe('loading', () => {
  it('draws nothing until settings, permissions and login state all settled', async () => {
    const login = pending();
    await mount({ answers: { get_login_state: () => login.promise } });
    expect(view.container.querySelector('.settingsWindow')).toBeNull();
    await act(async () => login.resolve({ loggedIn: false }));
    await flush();
    expect(view.container.querySelector('.settingsWindow')).not.toBeNull();
  });

  it('saves a migrated target language once, as its code', async () => {
    const { commands } = await mount({ answers: { get_settings: () => ({ uiLanguage: 'en', targetLanguage: 'Japanese' }) } });
    expect(commands('set_settings').map((call) => (call.args.settings as Settings).targetLanguage)).toEqual(['ja']);
    await flush();
    expect(commands('set_settings')).toHaveLength(1);
  });

  it('only logs a failed write of the migrated code: no save error, no second read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      const { commands } = await mount({
        answers: { get_settings: () => ({ uiLanguage: 'en', targetLanguage: 'Japanese' }), set_settings: () => Promise.reject(new Error('store locked')) },
      });
      await flush();
      expect(commands('set_settings')).toHaveLength(1);
      expect(alertText()).toBe('');
      expect(commands('get_settings')).toHaveLength(1);
      expect(warn).toHaveBeenCalledWith('[target-languages] failed to persist migrated language code');
    } finally {
      warn.mockRestore();
    }
  });

  it.each([
    // Without settings the window speaks the default language.
    ['settings', { get_settings: () => Promise.reject({}) }, '暂时无法读取设置，请重新打开设置页。', 'general'],
    ['microphones', { list_audio_input_devices: () => Promise.reject({}) }, 'Couldn’t load microphones. Refresh to try again.', 'general'],
    ['permissions', { get_permission_state: () => Promise.reject({}) }, 'Couldn’t read permission status. Try again later.', 'permissions'],
    ['the account', { get_login_state: () => Promise.reject({}) }, 'Couldn’t load account information', 'account'],
  ])('a failed read of %s shows its line and leaves the page usable', async (_, answers, text, tab) => {
    const { commands } = await mount({ answers: answers as Answers, search: `?tab=${tab}` });
    await flush();
    expect(view.container.textContent).toContain(text);
    await click(tabButton('feedback'));
    expect(activeTab()).toBe('feedback');
    await click(tabButton('general'));
    await click(byLabel(text.startsWith('暂') ? '自动粘贴' : 'Auto paste'));
    expect(commands('set_settings').length).toBeGreaterThan(0);
  });
});

describe('events and tabs', () => {
  it('adopts a changed settings object but not an equal one', async () => {
    const { bridge, adopted } = await mount();
    const before = adopted.length;
    await act(async () => bridge.send('settings:changed', { uiLanguage: 'en' }));
    expect(adopted).toHaveLength(before);
    await act(async () => bridge.send('settings:changed', { uiLanguage: 'en', autoPaste: false }));
    expect(adopted).toHaveLength(before + 1);
    expect(byLabel('Auto paste').getAttribute('aria-checked')).toBe('false');
  });

  it('follows tab requests only to tabs that exist now', async () => {
    const { bridge } = await mount();
    for (const [tab, expected] of [
      ['test-service', 'general'],
      ['nowhere', 'general'],
      ['about', 'about'],
    ]) {
      await act(async () => bridge.send('settings:select-tab', tab));
      expect(activeTab()).toBe(expected);
    }
    expect(view.container.querySelector('.settingsTab[data-tab="test-service"]')).toBeNull();
  });

  it('falls back to general when test mode goes off under the test service page', async () => {
    const { bridge } = await mount({ answers: { get_settings: () => ({ uiLanguage: 'en', testModeEnabled: true }) }, search: '?tab=test-service' });
    expect(activeTab()).toBe('test-service');
    await act(async () => bridge.send('settings:changed', { uiLanguage: 'en', testModeEnabled: false }));
    expect(activeTab()).toBe('general');
  });

  it('a start-up query naming the test service falls back when test mode is off', async () => {
    await mount({ search: '?tab=test-service' });
    expect(activeTab()).toBe('general');
  });

  it('re-reads what a page shows on each visit, the account only the first time', async () => {
    const { commands } = await mount();
    for (const tab of ['permissions', 'account', 'general', 'account', 'permissions']) await click(tabButton(tab));
    await flush();
    expect(commands('list_audio_input_devices')).toHaveLength(2);
    expect(commands('refresh_account_info')).toHaveLength(1);
    // One read at start-up, one per visit of the permissions tab.
    expect(commands('get_permission_state')).toHaveLength(3);
  });
});

describe('the test-mode unlock', () => {
  it('turns test mode on at the sixth quick click after a pause, and opens its page', async () => {
    let now = 0;
    const { commands, bridge } = await mount({ search: '?tab=about', now: () => now });
    const version = () => view.container.querySelector('.aboutVersion')!;
    for (const at of [0, 100, 200, 300, 400]) {
      now = at;
      await click(version());
    }
    for (const at of [6_500, 6_600, 6_700, 6_800, 6_900]) {
      now = at;
      await click(version());
    }
    expect(commands('set_settings')).toHaveLength(0);
    now = 7_000;
    await click(version());
    await flush();
    expect(commands('set_settings').map((call) => (call.args.settings as Settings).testModeEnabled)).toEqual([true]);
    expect(activeTab()).toBe('test-service');
    const actions = bridge.calls
      .filter((call) => call.command === 'send_telemetry_event')
      .map((call) => call.args.event as { name: string; params: Record<string, unknown> })
      .filter((event) => event.name === 'test_mode_unlock');
    expect(actions).toHaveLength(1);
    expect(actions[0]!.params).toMatchObject({ entry: 'settings_window', clickCount: 6 });
  });
});

describe('the microphone choice', () => {
  it.each([
    ['a legacy name of one device', 'Desk mic', 'a'],
    ['an id no longer listed', 'gone', 'auto'],
  ])('%s', async (_, stored, shown) => {
    const { commands } = await mount({
      answers: {
        get_settings: () => ({ uiLanguage: 'en', microphoneDeviceId: stored }),
        list_audio_input_devices: () => [
          { id: 'a', name: 'Desk mic', isDefault: true },
          { id: 'b', name: 'Headset' },
        ],
      },
    });
    await flush();
    const select = byLabel('Microphone') as HTMLSelectElement;
    expect(select.value).toBe(shown);
    expect([...select.options].map((option) => option.textContent)).toEqual(['System default (Desk mic)', 'Desk mic (System default)', 'Headset']);
    expect(commands('set_settings')).toHaveLength(0);
  });
});

describe('the general page and its neighbours', () => {
  // A recording stand-in for the polish synchronisation and the onboarding replay.
  function recordingPorts(view: AccountPolishView) {
    const calls: string[] = [];
    const ports: SettingsPorts = {
      useAccountPolish: (input) => {
        calls.push(`bind:${String(input.login.loggedIn)}:${String(input.service.testModeEnabled)}`);
        return { view, update: (patch) => calls.push(`update:${JSON.stringify(patch)}`), reload: () => calls.push('reload') };
      },
      broadcastOnboardingReplay: () => calls.push('replay'),
    };
    return { calls, ports };
  }

  async function mountWith(ports: SettingsPorts, answers: Answers = {}) {
    const bridge = fakeBridge(
      {
        get_settings: () => ({ uiLanguage: 'en' }),
        set_settings: ({ settings }) => settings,
        get_permission_state: () => PERMISSIONS,
        sync_permission_state: ({ next }) => next,
        get_login_state: () => ({ loggedIn: true, userId: 'u1' }),
        list_audio_input_devices: () => [],
        hide_settings_window: () => null,
        get_realtime_ticket_signing_context: () => new Promise(() => undefined),
        ...answers,
      },
      { label: 'settings' },
    );
    const api = createFacade({ bridge, label: 'settings', signing: SIGNING, isWindows: () => true });
    installBridge(bridge);
    await view.render(<SettingsWindow api={api} search="" ports={ports} />);
    await flush();
    return bridge;
  }

  it('keeps the polish controls disabled until the account settings are known', async () => {
    const { ports, calls } = recordingPorts({ config: null, busy: true, error: null });
    await mountWith(ports);
    expect((byLabel('Smart polishing') as HTMLButtonElement).disabled).toBe(true);
    expect((byLabel('Punctuation') as HTMLSelectElement).disabled).toBe(true);
    expect(calls[0]).toBe('bind:true:false');
  });

  it('writes polish changes to the account, not to the local settings', async () => {
    const { ports, calls } = recordingPorts({ config: { smartPolishEnabled: true, removeTrailingPeriod: false }, busy: false, error: null });
    const bridge = await mountWith(ports);
    await click(byLabel('Smart polishing'));
    const punctuation = byLabel('Punctuation') as HTMLSelectElement;
    await act(async () => {
      punctuation.value = 'omit';
      punctuation.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(calls.filter((call) => call.startsWith('update'))).toEqual(['update:{"smartPolishEnabled":false}', 'update:{"removeTrailingPeriod":true}']);
    expect(bridge.calls.some((call) => call.command === 'set_settings')).toBe(false);
  });

  it('offers a reload after a failed polish save', async () => {
    const { ports, calls } = recordingPorts({ config: { smartPolishEnabled: true, removeTrailingPeriod: false }, busy: false, error: 'save' });
    await mountWith(ports);
    expect(view.container.textContent).toContain('Polish settings weren’t saved. Previous settings are retained. Try again.');
    const reload = [...view.container.querySelectorAll('button')].find((element) => element.textContent === 'Reload')!;
    await click(reload);
    expect(calls).toContain('reload');
  });

  // The window's own ports: the polish synchronisation behind the account's commands, and the
  // broadcast the main window's onboarding listens to.
  describe('as the window wires them', () => {
    const CONTEXT = { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' };
    const polishAnswers = (update: Answers[string]): Answers => ({
      get_realtime_ticket_signing_context: () => CONTEXT,
      get_account_polish_config: () => ({ polish: { smartPolishEnabled: true, removeTrailingPeriod: false } }),
      update_account_polish_config: update,
    });
    const smartPolish = () => byLabel('Smart polishing') as HTMLButtonElement;

    it('reads the account polish, writes a change to the account and tells the main window', async () => {
      const bridge = await mountWith(settingsPorts(), polishAnswers(({ patch }) => ({ polish: { smartPolishEnabled: true, removeTrailingPeriod: false, ...(patch as object) } })));
      await vi.waitFor(() => expect(smartPolish().disabled).toBe(false));
      expect(smartPolish().getAttribute('aria-checked')).toBe('true');
      await click(smartPolish());
      await vi.waitFor(() => expect(smartPolish().getAttribute('aria-checked')).toBe('false'));
      expect(bridge.calls.filter((call) => call.command === 'update_account_polish_config').map((call) => call.args.patch)).toEqual([{ smartPolishEnabled: false }]);
      const told = () => bridge.emitted.filter((sent) => sent.event === 'account-polish:invalidated');
      await vi.waitFor(() => expect(told().map((sent) => sent.label).sort()).toEqual(['main', 'settings']));
    });

    it('shows a refused write as the save error, with the account\'s settings kept, and raises nothing', async () => {
      await mountWith(settingsPorts(), polishAnswers(() => Promise.reject(new Error('POLISH_UPDATE_FAILED'))));
      await vi.waitFor(() => expect(smartPolish().disabled).toBe(false));
      await click(smartPolish());
      await vi.waitFor(() => expect(view.container.textContent).toContain('Polish settings weren’t saved. Previous settings are retained. Try again.'));
      expect(smartPolish().getAttribute('aria-checked')).toBe('true');
    });

    it('"View again" reaches the onboarding\'s listener', async () => {
      const heard: ReplayRequest[] = [];
      const stop = listenForOnboardingReplay((request) => heard.push(request));
      try {
        await mountWith(settingsPorts());
        const viewAgain = [...view.container.querySelectorAll('button')].find((element) => element.textContent === 'View again')!;
        await click(viewAgain);
        await vi.waitFor(() => expect(heard).toEqual([{ type: 'replay' }]));
      } finally {
        stop();
      }
    });
  });

  it('replays the onboarding, then hides the window; a failed hide is only logged', async () => {
    const { ports, calls } = recordingPorts({ config: null, busy: false, error: null });
    const bridge = await mountWith(ports, { hide_settings_window: () => Promise.reject('gone') });
    const viewAgain = [...view.container.querySelectorAll('button')].find((element) => element.textContent === 'View again')!;
    await click(viewAgain);
    await flush();
    expect(calls).toContain('replay');
    expect(bridge.calls.filter((call) => call.command === 'hide_settings_window')).toHaveLength(1);
    expect(view.container.querySelector('.settingsWindow')).not.toBeNull();
  });
});

describe('the result display chooser', () => {
  it('names its three choices and writes both result settings from them', async () => {
    const { commands } = await mount({ answers: { get_settings: () => ({ uiLanguage: 'en', showDictationResult: true, showTranslationResult: false }) } });
    const choices = [...view.container.querySelectorAll<HTMLButtonElement>('.resultDisplayChoice')];
    // The label follows the choice's picture inside the button.
    expect(choices.map((choice) => [choice.lastChild?.textContent, choice.getAttribute('aria-pressed')])).toEqual([
      ["Don't show", 'false'],
      ['Dictation', 'true'],
      ['Translation', 'false'],
    ]);
    await click(choices[2]!);
    await click(choices[0]!);
    const written = commands('set_settings').map((call) => call.args.settings as Settings);
    expect(written.map((settings) => [settings.showDictationResult, settings.showTranslationResult])).toEqual([
      [true, true],
      [false, false],
    ]);
  });
});
