// The facade of browser preview: the page opened outside the desktop shell keeps working for
// design work. Settings and the login live in local storage, history and hot words in memory,
// the account service is asked directly, and what needs the program fails with fixed texts.

import { INTERFACE_DEFAULT_SETTINGS, normalizeSettings, type Settings } from '../records/defaults.ts';
import type { VelmoraFacade } from './facade.ts';
import { fetchJson } from './fetchJson.ts';
import type { PermissionKind, PermissionState } from './permissions.ts';
import type { Unsubscribe } from './subscriptions.ts';

export const PREVIEW_SETTINGS_KEY = 'velmora-settings';
export const PREVIEW_LOGIN_KEY = 'velmora-login';
export const PREVIEW_SETTINGS_EVENT = 'velmora:settings-changed';
const LEGACY_SETTINGS_KEYS = ['lumetra-velmora-settings', 'lumetra-nimbra-settings'];
const LEGACY_LOGIN_KEYS = ['lumetra-velmora-login', 'lumetra-nimbra-login'];
const ACCOUNT_TIMEOUT_MS = 12_000;

export const PREVIEW_DEFAULT_SETTINGS: Readonly<Settings> = INTERFACE_DEFAULT_SETTINGS;

export interface LoginState {
  loggedIn: boolean;
  method?: string;
  account?: string;
  userId?: string;
  nickname?: string;
  avatar?: string;
  pci?: string;
  pc?: string;
  tp?: string;
  loggedInAt?: string;
}

const SIGNED_OUT: LoginState = { loggedIn: false };

export interface PreviewHistoryItem {
  id: string;
  mode: string;
  source: string;
  result: string;
  createdAt: string;
  durationMs: number;
  [field: string]: unknown;
}

interface PreviewHotWord {
  hotWordId: string;
  word: string;
  addSource: 'MANUAL' | 'AUTO';
  source: string;
  editable: boolean;
}

function fail(message: string): Promise<never> {
  return Promise.reject(new Error(message));
}

// A key that is missing while a legacy key holds a value is copied from it on first read.
function readMigrated(storage: Storage, key: string, legacy: readonly string[]): string | null {
  const value = storage.getItem(key);
  if (value !== null) return value;
  for (const old of legacy) {
    const found = storage.getItem(old);
    if (found !== null) {
      storage.setItem(key, found);
      return found;
    }
  }
  return null;
}

function parseObject(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readPreviewSettings(storage: Storage = localStorage): Settings {
  const stored = parseObject(readMigrated(storage, PREVIEW_SETTINGS_KEY, LEGACY_SETTINGS_KEYS));
  delete stored.asrUrl;
  return normalizeSettings({ ...PREVIEW_DEFAULT_SETTINGS, ...stored });
}

function sampleHistory(now: number): PreviewHistoryItem[] {
  const at = (minutesAgo: number) => new Date(now - minutesAgo * 60_000).toISOString();
  return [
    { id: 'preview-1', mode: 'dictate', source: '今天下午三点开会讨论新版本的发布计划', result: '今天下午三点开会，讨论新版本的发布计划。', createdAt: at(5), durationMs: 4200 },
    { id: 'preview-2', mode: 'translate', source: '请把这份报告发给我', result: 'Please send me this report.', createdAt: at(42), durationMs: 2600, targetLanguage: 'en' },
    { id: 'preview-3', mode: 'dictate', source: '记得周五之前提交报销单', result: '记得周五之前提交报销单。', createdAt: at(60 * 26), durationMs: 3100 },
    { id: 'preview-4', mode: 'dictate', source: '这个功能下周上线', result: '这个功能下周上线。', createdAt: at(60 * 24 * 3), durationMs: 1900 },
  ];
}

const GRANTED = (kind: PermissionKind) => ({ kind, status: 'granted' as const, required: kind === 'microphone' });

function noop(): Unsubscribe {
  return () => undefined;
}

function accountBase(): string {
  return ((import.meta.env.VITE_TARN_URL as string | undefined) ?? '').replace(/\/+$/, '');
}

interface AccountAnswer {
  code?: number;
  msg?: string;
  data?: Record<string, unknown>;
  [field: string]: unknown;
}

export function createPreviewFacade(options: { storage?: Storage; search?: string; now?: () => number } = {}): VelmoraFacade {
  const storage = options.storage ?? localStorage;
  const params = new URLSearchParams(options.search ?? location.search);
  const now = options.now ?? (() => Date.now());
  const withSamples = ['historyPreview', 'usagePreview', 'vocabularyPreview'].some((flag) => params.get(flag) === '1');
  let history: PreviewHistoryItem[] = withSamples ? sampleHistory(now()) : [];
  let hotWords: PreviewHotWord[] = [];
  let nextHotWordId = 1;
  const deniedAtStart = params.get('permissionPreview');
  const permissions: PermissionState = {
    microphone: deniedAtStart === 'microphone' ? { ...GRANTED('microphone'), status: 'denied' } : GRANTED('microphone'),
    accessibility:
      deniedAtStart === 'accessibility' ? { ...GRANTED('accessibility'), status: 'denied' } : GRANTED('accessibility'),
  };

  const readLogin = (): LoginState => ({
    ...SIGNED_OUT,
    ...parseObject(readMigrated(storage, PREVIEW_LOGIN_KEY, LEGACY_LOGIN_KEYS)),
  });

  const saveSettings = (settings: Settings): Settings => {
    storage.setItem(PREVIEW_SETTINGS_KEY, JSON.stringify(settings));
    window.dispatchEvent(new CustomEvent(PREVIEW_SETTINGS_EVENT, { detail: settings }));
    return settings;
  };

  const accountCall = (path: string, query?: Record<string, string>) => {
    const url = new URL(`${accountBase()}${path}`, location.href);
    for (const [name, value] of Object.entries(query ?? {})) url.searchParams.set(name, value);
    return fetchJson<AccountAnswer>(
      url.toString(),
      { credentials: 'include', headers: { Accept: 'application/json' } },
      { timeoutMs: ACCOUNT_TIMEOUT_MS },
    );
  };

  const verifySession = async () => {
    const info = (await accountCall('/login/acc/query/accountinfo')) ?? {};
    if (info.code === 2035) {
      storage.removeItem(PREVIEW_LOGIN_KEY);
      return { login: SIGNED_OUT, sessionStatus: 'signedOut' };
    }
    if (info.code !== 0) throw new Error(info.msg || `获取登录状态失败（code: ${String(info.code)}）。`);
    const stored = readLogin();
    const profile = (await accountCall('/profile/batch/get', { content: JSON.stringify(['option_avatar', 'nickname']) })) ?? {};
    const values = (profile.values ?? profile.data?.values ?? {}) as Record<string, unknown>;
    const profileOk = profile.error === 0 || profile.data?.error === 0;
    const userId = (info.data?.vmuserid ?? info.vmuserid) as string | undefined;
    const login: LoginState = {
      ...stored,
      loggedIn: true,
      method: stored.method ?? 'quendal',
      account: userId ?? stored.account,
      userId: userId ?? stored.userId,
      nickname: profileOk ? (values.nickname as string | undefined) : stored.nickname,
      avatar: profileOk ? (values.option_avatar as string | undefined) : stored.avatar,
      loggedInAt: stored.loggedInAt ?? new Date(now()).toISOString(),
    };
    storage.setItem(PREVIEW_LOGIN_KEY, JSON.stringify(login));
    return { login, sessionStatus: 'verified' };
  };

  const openTab = (url: string, blocked: string) => {
    const opened = window.open(url, '_blank', 'noopener');
    return opened === null ? fail(blocked) : Promise.resolve(null);
  };

  let settingsPopup: Window | null = null;

  const createHotWords = (items: Array<{ word: string; addSource: string }>): Promise<PreviewHotWord[]> => {
    const created = items.map((item) => {
      // A case-insensitive duplicate replaces the older entry.
      hotWords = hotWords.filter((existing) => existing.word.toLowerCase() !== item.word.toLowerCase());
      const entry: PreviewHotWord = {
        hotWordId: `preview-hot-word-${nextHotWordId++}`,
        word: item.word,
        addSource: item.addSource === 'AUTO' ? 'AUTO' : 'MANUAL',
        source: item.addSource,
        editable: true,
      };
      hotWords = [entry, ...hotWords];
      return entry;
    });
    return Promise.resolve(created);
  };

  const preview = {
    getSettings: () => Promise.resolve(readPreviewSettings(storage)),
    setSettings: (settings: unknown) => Promise.resolve(saveSettings(normalizeSettings(settings))),
    isLegacyInstallation: () => Promise.resolve(false),
    setHistoryRetention: (keepHistory: boolean, historyRetentionDays: number | null) =>
      Promise.resolve(saveSettings({ ...readPreviewSettings(storage), keepHistory, historyRetentionDays })),
    openSettingsWindow: (tab?: string) => {
      if (settingsPopup && !settingsPopup.closed) {
        settingsPopup.focus();
        return Promise.resolve(null);
      }
      const url = new URL(location.href);
      url.search = '';
      url.searchParams.set('settingsWindow', '1');
      if (tab) url.searchParams.set('tab', tab);
      settingsPopup = window.open(url.toString(), 'velmora-settings', 'width=663,height=434');
      return settingsPopup === null ? fail('浏览器阻止了设置弹窗。') : Promise.resolve(null);
    },
    // A preview pop-up is the browser's to close.
    hideSettingsWindow: () => Promise.resolve(null),
    openPrivacyPolicy: () => openTab('/privacy', '浏览器阻止了隐私政策页面。'),
    openTermsOfService: () => openTab('/terms', '浏览器阻止了服务条款页面。'),
    checkForUpdate: () =>
      Promise.resolve({ configured: false, available: false, currentVersion: '1.1.0', version: '1.1.0', notes: '', offerId: '', publishedAt: '' }),
    installUpdate: () => fail('浏览器预览模式不支持安装更新。'),
    presentUpdateNotice: () => Promise.resolve(false),
    getChannelDiagnostics: () => Promise.resolve({ buildVendor: 'preview', installChannel: 'preview', updateTrack: 'stable' }),
    getHomepageActivity: () => Promise.resolve(null),
    getAppLaunchPopup: () => Promise.resolve(null),
    markAppLaunchPopupShown: () => Promise.resolve(false),
    openAppLaunchPopupLink: () => Promise.resolve(null),
    openHomepageActivityLink: (url: string) => openTab(url, '浏览器阻止了活动页面。'),
    restartApp: () => Promise.resolve(null),

    getLoginState: () => Promise.resolve(readLogin()),
    restoreAccountSession: () => verifySession(),
    refreshAccountInfo: () => verifySession(),
    logoutAccount: async () => {
      const answer = (await accountCall('/login/acc/se/reset')) ?? {};
      if (answer.code !== undefined && answer.code !== 0) {
        throw new Error(answer.msg || `退出登录失败（code: ${String(answer.code)}）。`);
      }
      storage.removeItem(PREVIEW_LOGIN_KEY);
      return SIGNED_OUT;
    },
    openLoginWindow: () => Promise.resolve(null),
    setLoginState: (payload: unknown) => {
      const login = { ...(payload as object), loggedIn: true, loggedInAt: new Date(now()).toISOString() };
      storage.setItem(PREVIEW_LOGIN_KEY, JSON.stringify(login));
      return Promise.resolve(login);
    },
    clearLoginState: () => {
      storage.removeItem(PREVIEW_LOGIN_KEY);
      return Promise.resolve(SIGNED_OUT);
    },
    reportLoginEvent: () => Promise.resolve(null),

    setHotkeyCaptureMode: () => Promise.resolve(null),
    setOnboardingActive: (active: boolean) => Promise.resolve(active),
    setDictationContext: () => Promise.resolve(null),
    getAskResult: () => Promise.resolve(null),
    getRecorderMode: () => Promise.resolve('dictate'),
    completeRealtimeDictation: (input: unknown) => {
      const given = (input ?? {}) as Record<string, unknown>;
      const item: PreviewHistoryItem = {
        id: `preview-${now()}`,
        mode: String(given.mode ?? 'dictate'),
        source: String(given.transcript ?? ''),
        result: String(given.result ?? ''),
        createdAt: new Date(now()).toISOString(),
        durationMs: Number(given.durationMs ?? 0),
      };
      history = [item, ...history];
      return Promise.resolve({ result: item.result, explanation: '', item, generationId: given.generationId ?? '', billedChars: 0, autoPasteSucceeded: false, forceRecorderResult: false });
    },
    recordRealtimeFailure: () => Promise.resolve(null),
    writeClipboard: async (text: string) => {
      await navigator.clipboard.writeText(text);
      return true;
    },
    notifyInputStopped: () => Promise.resolve(null),
    toggleDictation: () => Promise.resolve(null),
    stopDictation: () => Promise.resolve(null),
    cancelDictation: () => Promise.resolve(null),
    finishDictation: () => Promise.resolve(null),
    closeAskResult: () => Promise.resolve(null),
    reconcileRealtimeAuthFailure: () => Promise.resolve({ loggedIn: false }),
    islandNoticeSubscribe: () => Promise.resolve(null),
    islandNoticePresented: () => Promise.resolve(null),
    dismissIslandNotice: () => Promise.resolve(null),
    openIslandUpdate: () => fail('Updates are unavailable in browser preview.'),
    recorderReady: () => Promise.resolve(null),
    setActiveMode: () => Promise.resolve(null),
    updateTranscript: () => Promise.resolve(null),

    listHistory: () => Promise.resolve([...history]),
    hasLocalHistory: () => Promise.resolve(history.length > 0),
    listHistoryIds: () => Promise.resolve(history.map((item) => item.id)),
    listHistoryPage: () => Promise.resolve({ items: [...history], nextCursor: null }),
    getHistoryItem: (id: string) => Promise.resolve(history.find((item) => item.id === id) ?? null),
    getLocalHistoryUsage: () =>
      Promise.resolve({ durationMs: 0, recordCount: history.length, totalCharacters: 0, wordsPerMinute: 0, wordsPerMinuteSampleCount: 0, timedCharacters: 0, dictateCharacters: 0, translateCharacters: 0, charactersByDay: {} }),
    getLocalHistoryCharacters: () => Promise.resolve(0),
    clearHistory: () => {
      history = [];
      return Promise.resolve(null);
    },
    deleteHistory: (id: string) => {
      history = history.filter((item) => item.id !== id);
      return Promise.resolve([...history]);
    },
    deleteHistoryBatch: (ids: string[]) => {
      const gone = new Set(ids);
      history = history.filter((item) => !gone.has(item.id));
      return Promise.resolve(null);
    },
    exportHistoryDocument: () => fail('History document saving requires the desktop app'),
    saveShareImage: () => fail('Native image saving is unavailable in browser preview.'),

    listAudioInputDevices: async () => {
      const devices = (await navigator.mediaDevices?.enumerateDevices?.()) ?? [];
      return devices
        .filter((device) => device.kind === 'audioinput')
        .map((device) => ({
          id: device.deviceId,
          name: device.label,
          isDefault: device.deviceId === 'default',
          isCommunicationsDefault: device.deviceId === 'communications',
          isAutoSelected: false,
        }));
    },
    prepareNativeAudioCapture: () => Promise.resolve({ supported: false, backend: 'unsupported' }),
    startNativeAudioCapture: () => fail('浏览器预览模式不支持原生麦克风录入。'),
    stopNativeAudioCapture: () => fail('浏览器预览模式不支持原生麦克风录入。'),
    cancelNativeAudioCapture: () => Promise.resolve(null),
    listenNativeAudioFrames: () => Promise.resolve(noop()),
    beginLocalRecording: () => fail('Browser preview has no local audio recovery.'),
    updateLocalRecording: () => fail('Browser preview has no local audio recovery.'),
    appendLocalRecording: () => fail('Browser preview has no local audio recovery.'),
    finalizeHistoryAudio: () => Promise.resolve(null),
    discardLocalRecording: () => Promise.resolve(null),
    saveHistoryAudio: () => fail('Browser preview has no local audio recovery.'),
    cleanupHistoryAudio: () => Promise.resolve(null),
    recoverLocalRecording: () => fail('Browser preview has no local audio recovery.'),
    resolveFailedHistoryRetry: () => fail('Browser preview has no local history.'),
    retryFailedHistory: () => fail('Browser preview has no local history.'),

    getSentryUserId: () => Promise.resolve(''),
    getRealtimeTicket: () => fail('浏览器预览模式不连接实时语音服务。'),
    getTargetLanguages: () => fail('浏览器预览模式不连接目标语言服务。'),
    getWeeklyUsage: () =>
      Promise.resolve({ weeklyQuota: 20000, usedChars: 3260, remainingChars: 16740, periodStart: '2025-01-06 00:00:00', periodEnd: '2025-01-12 23:59:59', nextResetAt: '2025-01-13 00:00:00' }),
    getSpeechStatistics: () =>
      Promise.resolve({ polishAsrChars: 2860, translateAsrChars: 400, polishSpeechDurationMs: 720000, translateSpeechDurationMs: 90000, totalSpeechDurationMs: 810000, polishRecordCount: 48, translateRecordCount: 6, daily: [] }),
    getAccountPolishConfig: () => Promise.resolve({ polish: { smartPolishEnabled: true, removeTrailingPeriod: false } }),
    updateAccountPolishConfig: (_expected: unknown, patch: unknown) =>
      Promise.resolve({ polish: { smartPolishEnabled: true, removeTrailingPeriod: false, ...(patch as object) } }),
    listHotWords: (page: number, limit: number, keyword?: string) => {
      const needle = keyword?.trim().toLowerCase() ?? '';
      const matching = hotWords.filter((item) => needle === '' || item.word.toLowerCase().includes(needle));
      return Promise.resolve(matching.slice(page * limit, page * limit + limit));
    },
    createHotWords,
    createHotWord: (word: string) => createHotWords([{ word, addSource: 'MANUAL' }]).then((items) => items[0]),
    updateHotWord: (hotWordId: string, word: string) => {
      const found = hotWords.find((item) => item.hotWordId === hotWordId);
      if (!found) return fail('词条不存在，请刷新后重试。');
      found.word = word;
      return Promise.resolve({ ...found });
    },
    deleteHotWord: (hotWordId: string) => {
      hotWords = hotWords.filter((item) => item.hotWordId !== hotWordId);
      return Promise.resolve(null);
    },
    batchDeleteHotWords: (hotWordIds: string[]) => {
      const gone = new Set(hotWordIds);
      const before = hotWords.length;
      hotWords = hotWords.filter((item) => !gone.has(item.hotWordId));
      return Promise.resolve({ deleted: true, deletedCount: before - hotWords.length, hotWordIds });
    },
    importHotWords: (_fileName: string, bytes: number[]) => {
      const text = new TextDecoder('utf-8').decode(new Uint8Array(bytes));
      const lines = text.split(/\r?\n/);
      const words = lines.map((line) => line.trim()).filter(Boolean);
      const before = new Set(hotWords.map((item) => item.word.toLowerCase()));
      const duplicateCount = words.filter((word) => before.has(word.toLowerCase())).length;
      return createHotWords(words.map((word) => ({ word, addSource: 'MANUAL' })))
        .then(() => ({ totalLines: lines.length, createdCount: words.length - duplicateCount, duplicateCount, failedCount: 0, failures: [] }));
    },
    submitGenerationCorrection: () => Promise.resolve(null),
    submitSuggestionAction: () => Promise.resolve(null),

    sendTelemetryEvent: () => Promise.resolve(null),
    getTelemetrySystemInfo: () => fail('no system information in browser preview'),
    writeDiagnosticLog: () => Promise.resolve(null),
    submitFeedback: () => fail('浏览器预览模式不支持提交反馈。'),

    getPermissionState: () => Promise.resolve(structuredClone(permissions)),
    requestPermission: (kind: PermissionKind) => {
      permissions[kind] = GRANTED(kind);
      return Promise.resolve(structuredClone(permissions));
    },
    openPermissionSettings: (kind: PermissionKind) => {
      permissions[kind] = GRANTED(kind);
      return Promise.resolve(null);
    },
    reportPermissionRequired: () => Promise.resolve(null),

    setRecorderShortcutTipVisible: () => Promise.resolve(false),
    setRecorderDurationWarningVisible: () => Promise.resolve(null),
    setRecorderCursorPassthrough: () => Promise.resolve(null),
    setHotWordToastVisible: () => Promise.resolve(null),
    openLanguagePicker: () => Promise.resolve(null),
    closeLanguagePicker: () => Promise.resolve(null),
    selectTargetLanguage: () => Promise.resolve(null),

    onRecorderStart: noop,
    onRecorderMode: noop,
    onRecorderStop: noop,
    onRecorderDismiss: noop,
    onRecorderCancelFeedback: noop,
    onRecorderReset: noop,
    onRecorderStatus: noop,
    onRecorderToggle: noop,
    onRecorderShortcutTip: noop,
    onHotkeyPressed: noop,
    onHotkeyReleased: noop,
    onHotkeyReset: noop,
    onHotkeyCaptured: noop,
    onShortcutCaptured: noop,
    onPersonalizationCorrectionDetected: noop,
    onTranscriptUpdated: noop,
    onNotice: noop,
    onPermissionStateChanged: noop,
    onPermissionRequired: noop,
    onPermissionRestartRequired: noop,
    onDictationCompleted: noop,
    onPasteDispatched: noop,
    onPasteRecovered: noop,
    onDictationFailed: noop,
    onHistoryChanged: noop,
    onAskResult: noop,
    onLoginStateChanged: noop,
    onAccountSessionStatusChanged: noop,
    onLoginViewStatus: noop,
    // Settings are the one subscription that works: saves in this tab and in others.
    onSettingsChanged: (handler: (settings: unknown) => void): Unsubscribe => {
      const local = (event: Event) => handler((event as CustomEvent<unknown>).detail);
      const other = (event: StorageEvent) => {
        if (event.key === PREVIEW_SETTINGS_KEY) handler(readPreviewSettings(storage));
      };
      window.addEventListener(PREVIEW_SETTINGS_EVENT, local);
      window.addEventListener('storage', other);
      return () => {
        window.removeEventListener(PREVIEW_SETTINGS_EVENT, local);
        window.removeEventListener('storage', other);
      };
    },
    onSettingsTabRequested: noop,
    onMainPageRequested: noop,
    onLanguagePickerOpen: noop,
    onTargetLanguageSelected: noop,
    onIslandNoticeChanged: noop,
    onAppUpdateOpen: noop,

    signServiceParams: () => fail('浏览器预览模式不连接实时语音服务。'),
  };
  // Every method of the real facade, with the same names.
  const complete: Record<keyof VelmoraFacade, unknown> = preview;
  return complete as unknown as VelmoraFacade;
}
