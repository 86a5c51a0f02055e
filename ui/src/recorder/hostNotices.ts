// What the main window shows for an "app:notice" text from the host. Paste outcomes arrive as
// a fixed opening followed by the inserted text; the notice shows only a fixed sentence, so
// the user's words never appear in a toast (or in the diagnostics of it).

import { pageText, type TextPair } from '../i18n/uiText.ts';

export interface HostNotice {
  tone: 'warning';
  text: string;
  // The notice's button, when it has one: it opens the settings window on this tab.
  action?: { label: string; settingsTab: 'shortcuts' };
  // Set for a paste outcome: the caller logs "paste-delivery-fallback".
  pasteFallback: boolean;
}

const PASTE_OUTCOMES: ReadonlyArray<readonly [opening: string, shown: TextPair]> = [
  [
    '未能写入当前输入框，已复制到剪贴板：',
    { zh: '未能写入当前输入框，已复制到剪贴板，可手动粘贴。', en: 'Could not insert text. Text copied to the clipboard; paste it manually.' },
  ],
  ['文字已生成，请从结果中复制：', { zh: '文字已生成，请从结果中复制。', en: 'Text generated. Copy it from the result.' }],
  [
    '结果已生成，但复制到剪贴板失败：',
    { zh: '结果已生成，但复制到剪贴板失败，请从结果中复制。', en: 'Text generated, but copying failed. Copy it from the result.' },
  ],
  [
    '结果已生成，但写入当前输入框和剪贴板均失败：',
    {
      zh: '结果已生成，但写入当前输入框和剪贴板均失败，请从结果中复制。',
      en: 'Text generated, but insertion and copying failed. Copy it from the result.',
    },
  ],
  [
    '未能确认文本已插入；检测到剪贴板已被更新，未覆盖现有内容。',
    {
      zh: '未能确认文本已插入；检测到剪贴板已被更新，未覆盖现有内容。',
      en: 'Could not confirm text insertion. The clipboard changed, so its contents were preserved.',
    },
  ],
];

// The host's other fixed sentences, shown in the interface language (the host writes Chinese).
const HOST_SENTENCES: ReadonlyMap<string, string> = new Map([
  ['未能确认粘贴发送状态，请检查目标输入框；结果已保留。', 'Could not confirm that the paste was sent. Check the input field; the result was kept.'],
  ['上一次粘贴尚未结束，本次等待超时；结果已保留。', 'The previous paste had not finished and this one timed out. The result was kept.'],
  ['当前没有可用的目标输入窗口，结果已保留，可点击复制。', 'No input window is available. The result was kept; click it to copy.'],
  ['目标窗口已切换，未执行自动粘贴；结果已保留，可点击复制。', 'The target window changed, so nothing was pasted. The result was kept; click it to copy.'],
  ['剪贴板正被其他程序占用，未执行自动粘贴；结果已保留。', 'Another app is using the clipboard, so nothing was pasted. The result was kept.'],
  ['粘贴模块无法启动，本次未发送粘贴；结果已保留。', 'The paste helper could not start, so nothing was pasted. The result was kept.'],
  ['当前剪贴板备份失败，未执行自动粘贴；结果已保留，可手动复制。', 'The clipboard could not be backed up, so nothing was pasted. The result was kept; copy it manually.'],
  ['本次未发送自动粘贴，结果已显示，可手动复制。', 'Nothing was pasted automatically. The result is shown; copy it manually.'],
  ['恢复原剪贴板失败，请检查剪贴板内容。', 'Could not restore the clipboard. Check its contents.'],
  ['麦克风不可用，请检查麦克风连接和系统权限。', 'Microphone unavailable. Check its connection and system permissions.'],
  ['该账号登录状态已失效，可能已在其他设备登录，请重新登录。', 'This account was signed out, possibly by a sign-in on another device. Sign in again.'],
  ['账号登录成功，用户信息已同步。', 'Signed in. Your account information is synced.'],
  ['正在确认登录状态，请稍候。', 'Checking your sign-in. Please wait.'],
  ['暂时无法确认登录状态，请检查网络后重试。', 'Could not check your sign-in. Check your network and try again.'],
  ['登录已恢复，请再次使用快捷键开始语音输入或翻译。', 'Sign-in restored. Press the shortcut again to start dictation or translation.'],
  ['请先完成登录，登录后再次使用快捷键开始语音输入或翻译。', 'Sign in first, then press the shortcut again to start dictation or translation.'],
  ['主进程快捷键监听需要辅助功能权限，请在设置页主动授权。', 'Shortcuts need the Accessibility permission. Grant it in Settings.'],
]);

export const FN_CONFLICT_NOTICE = 'Fn 与系统功能冲突。';
export const CHANGE_SHORTCUT: TextPair = { zh: '更换快捷键', en: 'Change shortcut' };
export const FN_CONFLICT_TEXT: TextPair = { zh: FN_CONFLICT_NOTICE, en: 'Fn conflicts with a system function.' };
export const SHORTCUT_SETTINGS_FAILED: TextPair = { zh: '无法打开快捷键设置，请重试。', en: 'Could not open shortcut settings. Try again.' };

export function mapHostNotice(text: string, language: string): HostNotice {
  const outcome = PASTE_OUTCOMES.find(([opening]) => text.startsWith(opening));
  if (outcome !== undefined) return { tone: 'warning', text: pageText(outcome[1], language), pasteFallback: true };
  if (text === FN_CONFLICT_NOTICE) {
    return { tone: 'warning', text: pageText(FN_CONFLICT_TEXT, language), action: { label: pageText(CHANGE_SHORTCUT, language), settingsTab: 'shortcuts' }, pasteFallback: false };
  }
  const english = language === 'en' ? HOST_SENTENCES.get(text.trim()) : undefined;
  return { tone: 'warning', text: english ?? text, pasteFallback: false };
}
