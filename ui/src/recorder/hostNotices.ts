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

export const FN_CONFLICT_NOTICE = 'Fn 与系统功能冲突。';
export const CHANGE_SHORTCUT: TextPair = { zh: '更换快捷键', en: 'Change shortcut' };
export const SHORTCUT_SETTINGS_FAILED: TextPair = { zh: '无法打开快捷键设置，请重试。', en: 'Could not open shortcut settings. Try again.' };

export function mapHostNotice(text: string, language: string): HostNotice {
  const outcome = PASTE_OUTCOMES.find(([opening]) => text.startsWith(opening));
  if (outcome !== undefined) return { tone: 'warning', text: pageText(outcome[1], language), pasteFallback: true };
  if (text === FN_CONFLICT_NOTICE) {
    return { tone: 'warning', text, action: { label: pageText(CHANGE_SHORTCUT, language), settingsTab: 'shortcuts' }, pasteFallback: false };
  }
  return { tone: 'warning', text, pasteFallback: false };
}
