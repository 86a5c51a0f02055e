import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewFacade, PREVIEW_SETTINGS_EVENT, readPreviewSettings } from './preview.ts';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('preview settings', () => {
  it('start from the interface defaults, with the Fn shortcuts', () => {
    expect(readPreviewSettings()).toMatchObject({ polishHotkey: 'Fn', polishHotkeys: ['Fn'], askHotkeys: ['Fn+Space'], showInDock: false, theme: 'system' });
  });

  it('copy a legacy key once, drop asrUrl and mend empty shortcut lists', () => {
    localStorage.setItem('lumetra-nimbra-settings', JSON.stringify({ theme: 'dark', asrUrl: 'wss://x', askHotkey: 'RightAlt+Space', askHotkeys: [] }));
    localStorage.setItem('lumetra-velmora-settings', JSON.stringify({ theme: 'light' }));
    const settings = readPreviewSettings();
    expect(settings.theme).toBe('light');
    expect(localStorage.getItem('velmora-settings')).toBe(JSON.stringify({ theme: 'light' }));
    localStorage.setItem('velmora-settings', JSON.stringify({ asrUrl: 'wss://x', askHotkey: 'RightAlt+Space', askHotkeys: [] }));
    const mended = readPreviewSettings();
    expect(mended.askHotkeys).toEqual(['RightAlt+Space']);
    expect('asrUrl' in mended).toBe(false);
  });

  it('read unreadable JSON as the defaults', () => {
    localStorage.setItem('velmora-settings', '{oops');
    expect(readPreviewSettings().theme).toBe('system');
  });

  it('save whole, raise the window event and reach subscribers', async () => {
    const preview = createPreviewFacade({ search: '' });
    const seen: unknown[] = [];
    const stop = preview.onSettingsChanged((settings) => seen.push(settings));
    const raised = vi.fn();
    window.addEventListener(PREVIEW_SETTINGS_EVENT, raised);
    await preview.setSettings({ ...readPreviewSettings(), theme: 'dark' });
    await preview.setHistoryRetention(false, 7, null);
    stop();
    window.removeEventListener(PREVIEW_SETTINGS_EVENT, raised);
    expect(raised).toHaveBeenCalledTimes(2);
    expect(seen).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem('velmora-settings')!)).toMatchObject({ theme: 'dark', keepHistory: false, historyRetentionDays: 7 });
  });
});

describe('the preview account', () => {
  function answers(...bodies: unknown[]) {
    const calls: string[] = [];
    vi.spyOn(globalThis, 'fetch').mockImplementation((url) => {
      calls.push(String(url));
      return Promise.resolve(new Response(JSON.stringify(bodies.shift() ?? {}), { status: 200 }));
    });
    return calls;
  }

  it('signs out on code 2035', async () => {
    localStorage.setItem('velmora-login', JSON.stringify({ loggedIn: true, userId: 'u' }));
    answers({ code: 2035 });
    const preview = createPreviewFacade({ search: '' });
    await expect(preview.restoreAccountSession()).resolves.toEqual({ login: { loggedIn: false }, sessionStatus: 'signedOut' });
    expect(localStorage.getItem('velmora-login')).toBeNull();
  });

  it('verifies a session from the account info and the profile', async () => {
    const calls = answers({ code: 0, data: { vmuserid: 'vm-42' } }, { error: 0, values: { nickname: '小林', option_avatar: 'https://a/b.png' } });
    const preview = createPreviewFacade({ search: '', now: () => Date.UTC(2025, 0, 6) });
    const result = (await preview.refreshAccountInfo()) as { login: Record<string, unknown>; sessionStatus: string };
    expect(result).toEqual({
      sessionStatus: 'verified',
      login: { loggedIn: true, method: 'quendal', account: 'vm-42', userId: 'vm-42', nickname: '小林', avatar: 'https://a/b.png', loggedInAt: '2025-01-06T00:00:00.000Z' },
    });
    expect(calls[0]).toMatch(/\/login\/acc\/query\/accountinfo$/);
    expect(new URL(calls[1]!).searchParams.get('content')).toBe('["option_avatar","nickname"]');
  });

  it('fails with the service message or the code', async () => {
    answers({ code: 17, msg: '账号被锁定' }, { code: 18 }, { code: 3 });
    const preview = createPreviewFacade({ search: '' });
    await expect(preview.restoreAccountSession()).rejects.toThrow('账号被锁定');
    await expect(preview.restoreAccountSession()).rejects.toThrow('获取登录状态失败（code: 18）。');
    await expect(preview.logoutAccount()).rejects.toThrow('退出登录失败（code: 3）。');
  });
});

describe('preview data', () => {
  it('offers the sample history only when asked, and deletes from it', async () => {
    expect(await createPreviewFacade({ search: '' }).listHistory()).toEqual([]);
    const preview = createPreviewFacade({ search: '?historyPreview=1' });
    const items = (await preview.listHistory()) as Array<{ id: string }>;
    expect(items).toHaveLength(4);
    await preview.deleteHistory(items[0]!.id, null);
    expect(await preview.listHistory()).toHaveLength(3);
    await expect(preview.exportHistoryDocument([], null, 'zh')).rejects.toThrow('History document saving requires the desktop app');
  });

  it('keeps hot words by case-insensitive word and refuses unknown edits', async () => {
    const preview = createPreviewFacade({ search: '' });
    await preview.createHotWords([{ word: 'Velmora', addSource: 'MANUAL' }]);
    await preview.createHotWords([{ word: 'velmora', addSource: 'AUTO' }]);
    const listed = (await preview.listHotWords(0, 10, 'VEL')) as Array<{ word: string; addSource: string }>;
    expect(listed).toEqual([expect.objectContaining({ word: 'velmora', addSource: 'AUTO' })]);
    await expect(preview.updateHotWord('nope', 'x')).rejects.toThrow('词条不存在，请刷新后重试。');
  });

  it('starts the named permission as denied and grants it on request', async () => {
    const preview = createPreviewFacade({ search: '?permissionPreview=accessibility' });
    expect((await preview.getPermissionState()).accessibility.status).toBe('denied');
    expect((await preview.requestPermission('accessibility')).accessibility.status).toBe('granted');
  });

  it.each([
    ['getRealtimeTicket', '浏览器预览模式不连接实时语音服务。'],
    ['getTargetLanguages', '浏览器预览模式不连接目标语言服务。'],
    ['startNativeAudioCapture', '浏览器预览模式不支持原生麦克风录入。'],
    ['installUpdate', '浏览器预览模式不支持安装更新。'],
    ['recoverLocalRecording', 'Browser preview has no local audio recovery.'],
    ['saveShareImage', 'Native image saving is unavailable in browser preview.'],
  ])('fails %s with its fixed text', async (method, text) => {
    const preview = createPreviewFacade({ search: '' }) as unknown as Record<string, () => Promise<unknown>>;
    await expect(preview[method]!()).rejects.toThrow(text);
  });

  it('answers an update check with nothing configured', async () => {
    await expect(createPreviewFacade({ search: '' }).checkForUpdate('startup')).resolves.toMatchObject({ configured: false, available: false, currentVersion: '1.1.0' });
  });
});
