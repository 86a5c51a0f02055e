import { describe, expect, it } from 'vitest';
import { classifyRecorderFailure, failureHistoryMessage, failureLabel, type FailedRecordFields } from './failurePresentation.ts';
import { mapHostNotice } from './hostNotices.ts';

describe('classifyRecorderFailure', () => {
  // [code, transcript, stage, severity, English message, durationMs, showMainWindow, action]
  const rows: Array<[string, string, 'start' | 'process', string, string, number, boolean, string]> = [
    ['DUPLICATE_DICTATION_REQUEST', 'some text', 'process', 'info', 'Already processing. Please wait.', 2000, false, 'wait'],
    ['NO_SPEECH_DETECTED', '', 'process', 'info', "Couldn't hear that. Please try again.", 5000, false, 'retry'],
    ['ASR_EMPTY_RESULT', 'heard', 'process', 'info', "Couldn't hear that. Please try again.", 5000, false, 'retry'],
    ['MICROPHONE_PERMISSION_DENIED', '', 'start', 'action-required', 'Enable microphone access in Settings.', 5000, true, 'microphone-permission'],
    ['MICROPHONE_NOT_FOUND', '', 'start', 'action-required', 'Check your microphone and try again.', 5000, true, 'microphone-device'],
    ['TICKET_HTTP_401', 'text', 'start', 'action-required', 'Sign in again to continue.', 5000, true, 'login'],
    ['WEEKLY_QUOTA_EXCEEDED', '', 'process', 'action-required', 'Weekly limit reached. Try again next week.', 5000, true, 'usage'],
    ['DEVICE_ACCOUNT_LIMIT_EXCEEDED', '', 'start', 'action-required', 'Device account limit reached. Switch accounts.', 5000, true, 'usage'],
    ['AUDIO_FORMAT_UNSUPPORTED', '', 'start', 'action-required', 'Update the app, then try again.', 5000, true, 'update'],
    ['TICKET_SIGNATURE_INVALID', '', 'start', 'action-required', 'Voice input is unavailable. Contact support.', 5000, true, 'contact-support'],
    // The transcript row comes before the capacity row: recognised text is never called "busy".
    ['GENERATION_CAPACITY_EXCEEDED', 'partial words', 'process', 'warning', 'Content may be incomplete. Recognized text is retained.', 5000, false, 'retry'],
    ['GENERATION_CAPACITY_EXCEEDED', '  ', 'process', 'warning', 'The service is busy. Please try again later.', 5000, false, 'retry'],
    ['SOCKET_CLOSED', 'partial words', 'start', 'warning', 'Content may be incomplete. Recognized text is retained.', 5000, false, 'retry'],
    // A cancelled utterance keeps its text without calling it incomplete.
    ['UTTERANCE_CANCELLED', 'partial words', 'process', 'warning', 'Something went wrong. Please try again later.', 5000, false, 'retry'],
    ['SOCKET_CLOSED', '', 'start', 'warning', "Couldn't start recording. Try again later.", 5000, false, 'retry'],
    ['SOCKET_CLOSED', '', 'process', 'warning', 'Something went wrong. Please try again later.', 5000, false, 'retry'],
    // Case and blanks do not change the row; an empty code is a generic input failure.
    ['  weekly_quota_exceeded ', '', 'start', 'action-required', 'Weekly limit reached. Try again next week.', 5000, true, 'usage'],
    [' asr_pod_capacity_exceeded', '', 'start', 'warning', 'The service is busy. Please try again later.', 5000, false, 'retry'],
    ['', '', 'start', 'warning', "Couldn't start recording. Try again later.", 5000, false, 'retry'],
  ];

  it.each(rows)('%j with transcript %j at %s', (code, transcript, stage, severity, message, durationMs, showMainWindow, action) => {
    expect(classifyRecorderFailure({ code, transcript }, 'en', stage)).toEqual({ severity, message, durationMs, showMainWindow, action });
  });

  it('writes its message in the language asked for, and copes with a code that is not text', () => {
    expect(classifyRecorderFailure({ code: 'AUTH_REQUIRED' }, 'zh', 'start').message).toBe('请重新登录后继续');
    expect(classifyRecorderFailure({ code: 42, transcript: null }, 'zh', 'process').message).toBe('暂时无法完成，请稍后再试');
  });
});

describe('failureLabel of a history record', () => {
  const rows: Array<[name: string, record: FailedRecordFields, label: string]> = [
    ['a failed audio save, before everything', { audioSaveFailed: true, failureCode: 'UTTERANCE_CANCELLED', source: 'x' }, 'Audio could not be saved. Try again.'],
    ['a cancelled utterance even with text', { failureCode: ' utterance_cancelled ', source: 'words' }, 'Cancelled.'],
    ['an old cancel stored only as its message', { error: '已取消本次语音输入。' }, 'Cancelled.'],
    ['kept text', { failureCode: 'AUTH_REQUIRED', result: 'r' }, 'Content may be incomplete. Recognized text is retained.'],
    ['a code of the table', { failureCode: 'FIRST_AUDIO_TIMEOUT', error: 'whatever' }, 'Check your microphone and try again.'],
    ['a capacity code without text', { failureCode: 'ASR_CAPACITY_EXCEEDED' }, 'The service is busy. Please try again later.'],
    ['an unknown code with the start failure text', { failureCode: 'X', error: '暂时无法开始录音，请稍后再试' }, "Couldn't start recording. Try again later."],
    ['an unknown code with another text', { failureCode: 'X', error: 'Sign in again to continue.' }, 'Something went wrong. Please try again later.'],
    ['an older wording without a code', { error: ' 本周免费额度用完了，下周会自动恢复。 ' }, 'Weekly limit reached. Try again next week.'],
    ['an older no-speech wording', { error: 'No audio captured. Check your microphone and try again.' }, 'No content was recognized.'],
    ['the overlay no-speech text', { error: '没有听清，请再说一次' }, 'No content was recognized.'],
    ['a re-translatable text with its trailing code', { error: '请检查麦克风后重试（MIC_GONE）' }, 'Check your microphone and try again.'],
    ['raw text never shows', { error: 'ECONNRESET at socket.js:12' }, 'Something went wrong. Please try again later.'],
  ];

  it.each(rows)('%s', (_, record, label) => {
    expect(failureLabel(record, 'en')).toBe(label);
  });

  it('is what a failed stop stores, so the history shows the same words in either language', () => {
    const busy = classifyRecorderFailure({ code: 'ASR_CAPACITY_EXCEEDED', transcript: '' }, 'zh', 'process');
    expect(failureHistoryMessage(busy, '', 'ASR_CAPACITY_EXCEEDED', 'zh')).toBe('服务暂时繁忙，请稍后重试');
    const kept = classifyRecorderFailure({ code: 'SOCKET_CLOSED', transcript: '你好' }, 'zh', 'process');
    expect(failureHistoryMessage(kept, '你好', 'SOCKET_CLOSED', 'zh')).toBe('内容可能不完整，已保留识别内容');
  });
});

describe('host notices', () => {
  it.each([
    ['未能写入当前输入框，已复制到剪贴板：秘密的文字', 'Could not insert text. Text copied to the clipboard; paste it manually.'],
    ['文字已生成，请从结果中复制：abc', 'Text generated. Copy it from the result.'],
    ['结果已生成，但复制到剪贴板失败：abc', 'Text generated, but copying failed. Copy it from the result.'],
    ['结果已生成，但写入当前输入框和剪贴板均失败：abc', 'Text generated, but insertion and copying failed. Copy it from the result.'],
    ['未能确认文本已插入；检测到剪贴板已被更新，未覆盖现有内容。', 'Could not confirm text insertion. The clipboard changed, so its contents were preserved.'],
  ])('a paste outcome %j shows a fixed sentence without the inserted text', (text, shown) => {
    expect(mapHostNotice(text, 'en')).toEqual({ tone: 'warning', text: shown, pasteFallback: true });
  });

  it('offers to change the shortcut for the Fn conflict and passes any other text through', () => {
    expect(mapHostNotice('Fn 与系统功能冲突。', 'zh')).toEqual({
      tone: 'warning',
      text: 'Fn 与系统功能冲突。',
      action: { label: '更换快捷键', settingsTab: 'shortcuts' },
      pasteFallback: false,
    });
    expect(mapHostNotice(' 文字已生成，请从结果中复制：x', 'zh').pasteFallback).toBe(false);
    expect(mapHostNotice('已更新', 'en')).toEqual({ tone: 'warning', text: '已更新', pasteFallback: false });
  });
});
