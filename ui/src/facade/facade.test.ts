import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFacade } from './facade.ts';
import { fakeBridge } from './testing.ts';

const SIGNING = { keyId: 'nimbra_pc_main', secret: 'Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z' };

function facadeWith(answers: Parameters<typeof fakeBridge>[0] = {}, options: Parameters<typeof fakeBridge>[1] = {}) {
  const bridge = fakeBridge(answers, options);
  const facade = createFacade({ bridge, label: options.label ?? 'main', signing: SIGNING, isWindows: () => true });
  return { bridge, facade };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.velmora;
});

describe('command methods', () => {
  it('send each command with its argument keys', async () => {
    const answerAll = new Proxy({}, { get: () => () => null }) as Record<string, () => null>;
    const { bridge, facade } = facadeWith(answerAll);
    const login = { loggedIn: true, userId: 'u1' };
    await facade.setSettings({ theme: 'dark' });
    await facade.setHistoryRetention(true, 30, login);
    await facade.listHistoryPage({ mode: 'all' }, login);
    await facade.getLocalHistoryCharacters(1, 2, login);
    await facade.finalizeHistoryAudio('utt', 'hist');
    await facade.finishDictation();
    await facade.finishDictation({ traceId: 't', preservePasteRecovery: true });
    await facade.openLoginWindow({ source: 'login-gate' });
    await facade.setRecorderShortcutTipVisible(true);
    await facade.exportHistoryDocument(['a'], login, 'en');
    expect(bridge.calls).toEqual([
      { command: 'set_settings', args: { settings: { theme: 'dark' } } },
      { command: 'set_history_retention', args: { keepHistory: true, historyRetentionDays: 30, expectedLogin: login } },
      { command: 'list_history_page', args: { query: { mode: 'all' }, expectedLogin: login } },
      { command: 'get_local_history_characters', args: { startMs: 1, endMs: 2, expectedLogin: login } },
      { command: 'finalize_history_audio', args: { input: { utteranceId: 'utt', historyId: 'hist' } } },
      { command: 'finish_dictation', args: {} },
      { command: 'finish_dictation', args: { traceId: 't', preservePasteRecovery: true } },
      { command: 'open_login_window', args: { request: { source: 'login-gate' } } },
      { command: 'set_recorder_shortcut_tip_visible', args: { visible: true, transient: false } },
      { command: 'export_history_document', args: { ids: ['a'], expectedLogin: login, language: 'en' } },
    ]);
  });

  it('rejects unwrapped methods with what the program rejects with', async () => {
    const { facade } = facadeWith({ write_clipboard: () => Promise.reject('剪贴板不可用') });
    await expect(facade.writeClipboard('x')).rejects.toBe('剪贴板不可用');
  });

  it('times both polish configuration calls and reports them without the error event', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const written: Array<Record<string, unknown>> = [];
    window.velmora = { writeDiagnosticLog: (entry: Record<string, unknown>) => (written.push(entry), Promise.resolve(null)) } as never;
    const raised = vi.fn();
    window.addEventListener('velmora:request-error', raised);
    const { facade } = facadeWith({
      get_realtime_ticket_signing_context: () => ({ product: 'velmora' }),
      get_account_polish_config: () => ({ polish: { smartPolishEnabled: true } }),
      update_account_polish_config: () => Promise.reject({ code: 'PERSONALIZATION_ACCOUNT_CHANGED', message: '已切换' }),
    });
    await expect(facade.getAccountPolishConfig({ loggedIn: true })).resolves.toEqual({ polish: { smartPolishEnabled: true } });
    await expect(facade.updateAccountPolishConfig({ loggedIn: true }, { removeTrailingPeriod: true })).rejects.toMatchObject({
      code: 'PERSONALIZATION_ACCOUNT_CHANGED',
    });
    window.removeEventListener('velmora:request-error', raised);
    expect(raised).not.toHaveBeenCalled();
    const timings = written.filter((entry) => entry.phase === 'request-timing');
    expect(timings.map((entry) => [entry.scope, (entry.payload as Record<string, unknown>).command, (entry.payload as Record<string, unknown>).completed, (entry.payload as Record<string, unknown>).stage])).toEqual([
      ['account-config', 'get_account_polish_config', true, 'native-request'],
      ['account-config', 'update_account_polish_config', false, 'native-request'],
    ]);
    for (const entry of timings) {
      const payload = entry.payload as Record<string, number>;
      for (const field of ['contextMs', 'signingMs', 'nativeMs', 'totalMs']) expect(Number.isInteger(payload[field])).toBe(true);
    }
  });

  it('reports the stage reached when the signing context cannot be read', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const written: Array<Record<string, unknown>> = [];
    window.velmora = { writeDiagnosticLog: (entry: Record<string, unknown>) => (written.push(entry), Promise.resolve(null)) } as never;
    const { facade } = facadeWith({ get_realtime_ticket_signing_context: () => Promise.reject({ code: 'REALTIME_CONFIG_INVALID' }) });
    await expect(facade.getAccountPolishConfig({})).rejects.toMatchObject({ code: 'REALTIME_CONFIG_INVALID' });
    const timing = written.find((entry) => entry.phase === 'request-timing');
    expect(timing?.payload).toMatchObject({ stage: 'signing-context', completed: false, nativeMs: 0 });
  });
});

describe('subscriptions', () => {
  it('hand the payload to the handler, and the recorder fields in their order', async () => {
    const { bridge, facade } = facadeWith();
    const starts: unknown[][] = [];
    const statuses: unknown[][] = [];
    facade.onRecorderStart((...fields) => starts.push(fields));
    facade.onRecorderStatus((...fields) => statuses.push(fields));
    const history = vi.fn();
    facade.onHistoryChanged(history);
    await flush();
    bridge.send('recorder:start', { mode: 'translate', traceId: 't1', source: 'hotkey', triggeredAtUnixMs: 5, scene: 'x', onboardingActive: false });
    bridge.send('recorder:status', 'recording');
    bridge.send('recorder:status', { status: 'ready', traceId: 't1' });
    bridge.send('recorder:status', { traceId: 'no status' });
    bridge.send('history:changed', null);
    expect(starts).toEqual([['translate', 't1', 'hotkey', 5, 'x', false]]);
    expect(statuses).toEqual([['recording'], ['ready', 't1']]);
    expect(history).toHaveBeenCalledWith(null);
  });

  it('drop a listener that was cancelled before its registration completed, and tolerate a second cancel', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { bridge, facade } = facadeWith({}, { listenDelay: gate });
    const handler = vi.fn();
    const stop = facade.onSettingsChanged(handler);
    stop();
    stop();
    release();
    await flush();
    bridge.send('settings:changed', { theme: 'dark' });
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.listenerCount('settings:changed')).toBe(0);
  });

  it('tell the program the main page is ready once its notice subscription is registered', async () => {
    const ready = vi.fn(() => null);
    for (const label of ['main', 'settings']) {
      const { facade } = facadeWith({ main_renderer_ready: ready }, { label });
      facade.onNotice(() => undefined);
      await flush();
    }
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it('resolve the native frame listener only once it is registered', async () => {
    const { bridge, facade } = facadeWith();
    const frames: unknown[] = [];
    const stop = await facade.listenNativeAudioFrames((frame) => frames.push(frame));
    bridge.send('native-audio:frame', { sequence: 1 });
    stop();
    bridge.send('native-audio:frame', { sequence: 2 });
    expect(frames).toEqual([{ sequence: 1 }]);
  });
});

describe('installUpdate', () => {
  it('passes an ordered channel for the progress and the offer id', async () => {
    const { bridge, facade } = facadeWith({ install_update: () => null });
    await facade.installUpdate(() => undefined, 'offer-1');
    expect(bridge.calls[0]).toEqual({
      command: 'install_update',
      args: { onEvent: { __velmoraChannel: expect.any(Number) }, offerId: 'offer-1' },
    });
  });
});

describe('permissions', () => {
  const state = (microphone: string, accessibility = 'granted') => ({
    microphone: { kind: 'microphone', status: microphone, required: true },
    accessibility: { kind: 'accessibility', status: accessibility, required: false },
  });

  it('sync what the program reports and return the synced state', async () => {
    const { bridge, facade } = facadeWith({
      get_permission_state: () => state('denied'),
      sync_permission_state: (args) => ({ ...(args.next as object), synced: true }),
    });
    await expect(facade.getPermissionState()).resolves.toMatchObject({ synced: true, microphone: { status: 'denied' } });
    expect(bridge.calls.map((call) => call.command)).toEqual(['get_permission_state', 'sync_permission_state']);
  });

  it('watch a permission that is not granted yet every 500 ms until it is, or for 30 s', async () => {
    vi.useFakeTimers();
    let accessibility = 'denied';
    const { bridge, facade } = facadeWith({
      request_permission: () => state('granted', accessibility),
      get_permission_state: () => state('granted', accessibility),
      sync_permission_state: (args) => args.next,
    });
    await facade.requestPermission('accessibility');
    const reads = () => bridge.calls.filter((call) => call.command === 'get_permission_state').length;
    await vi.advanceTimersByTimeAsync(1500);
    expect(reads()).toBe(3);
    accessibility = 'granted';
    await vi.advanceTimersByTimeAsync(500);
    const atGrant = reads();
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads()).toBe(atGrant);

    accessibility = 'denied';
    await facade.requestPermission('accessibility');
    await vi.advanceTimersByTimeAsync(40_000);
    const afterLimit = reads();
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads()).toBe(afterLimit);
    expect(afterLimit - atGrant).toBeGreaterThanOrEqual(59);
    expect(afterLimit - atGrant).toBeLessThanOrEqual(61);
  });

  it('start no watcher for the microphone on Windows, one otherwise', async () => {
    vi.useFakeTimers();
    const answers = {
      request_permission: () => state('denied'),
      get_permission_state: () => state('denied'),
      sync_permission_state: (args: Record<string, unknown>) => args.next,
    };
    const onWindows = facadeWith(answers);
    await onWindows.facade.requestPermission('microphone');
    await vi.advanceTimersByTimeAsync(2000);
    expect(onWindows.bridge.calls.some((call) => call.command === 'get_permission_state')).toBe(false);

    const bridge = fakeBridge(answers);
    const elsewhere = createFacade({ bridge, label: 'main', signing: SIGNING, isWindows: () => false });
    await elsewhere.requestPermission('microphone');
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.calls.filter((call) => call.command === 'get_permission_state').length).toBe(4);
  });
});
