// How a dictation failure is presented: `classifyRecorderFailure` turns a failure code into
// what the overlay shows and what the host does next (it reads the same five keys), and
// `failureLabel` is the text the history shows for a failed record, which is also what the
// recorder stores as a failed stop's message.

import { relocalizeMessage, uiText, type UiTextKey } from '../i18n/uiText.ts';

export type FailureSeverity = 'info' | 'warning' | 'action-required';
export type FailureAction =
  | 'wait'
  | 'retry'
  | 'microphone-permission'
  | 'microphone-device'
  | 'login'
  | 'usage'
  | 'update'
  | 'contact-support';

export interface RecorderFailurePresentation {
  severity: FailureSeverity;
  message: string;
  durationMs: number;
  showMainWindow: boolean;
  action: FailureAction;
}

export type FailureStage = 'start' | 'process';

interface Row {
  codes: readonly string[];
  severity: FailureSeverity;
  key: UiTextKey;
  action: FailureAction;
  showMainWindow: boolean;
}

const CAPACITY_CODES = ['ASR_CAPACITY_EXCEEDED', 'ASR_POD_CAPACITY_EXCEEDED', 'GENERATION_CAPACITY_EXCEEDED'];

// Tested in order, before the transcript rule: a code with its own answer keeps it even when
// some text was recognised.
const CODE_ROWS: readonly Row[] = [
  { codes: ['DUPLICATE_DICTATION_REQUEST'], severity: 'info', key: 'recorderFeedback.message_1', action: 'wait', showMainWindow: false },
  {
    codes: ['AUDIO_EMPTY', 'NO_SPEECH_DETECTED', 'NO_MEANINGFUL_CONTENT', 'ASR_EMPTY_RESULT'],
    severity: 'info',
    key: 'recorderFeedback.message_3',
    action: 'retry',
    showMainWindow: false,
  },
  {
    codes: ['MICROPHONE_PERMISSION_REQUIRED', 'MICROPHONE_PERMISSION_DENIED'],
    severity: 'action-required',
    key: 'recorderFeedback.message_4',
    action: 'microphone-permission',
    showMainWindow: true,
  },
  {
    codes: ['MICROPHONE_CAPTURE_FAILED', 'MICROPHONE_NOT_FOUND'],
    severity: 'action-required',
    key: 'recorderFeedback.message_5',
    action: 'microphone-device',
    showMainWindow: true,
  },
  {
    codes: ['AUTH_REQUIRED', 'ACCOUNT_SESSION_EXPIRED', 'TICKET_API_401', 'TICKET_HTTP_401'],
    severity: 'action-required',
    key: 'recorderFeedback.message_6',
    action: 'login',
    showMainWindow: true,
  },
  { codes: ['WEEKLY_QUOTA_EXCEEDED'], severity: 'action-required', key: 'recorderFeedback.message_7', action: 'usage', showMainWindow: true },
  {
    codes: ['DEVICE_ACCOUNT_LIMIT_EXCEEDED'],
    severity: 'action-required',
    key: 'recorderFeedback.message_8',
    action: 'usage',
    showMainWindow: true,
  },
  {
    codes: ['PROTOCOL_UNSUPPORTED', 'AUDIO_FORMAT_UNSUPPORTED'],
    severity: 'action-required',
    key: 'recorderFeedback.message_9',
    action: 'update',
    showMainWindow: true,
  },
  {
    codes: ['REALTIME_CONFIG_INVALID', 'TICKET_SIGNATURE_INVALID'],
    severity: 'action-required',
    key: 'recorderFeedback.message_10',
    action: 'contact-support',
    showMainWindow: true,
  },
];

export function normalizeFailureCode(code: unknown): string {
  const trimmed = typeof code === 'string' ? code.trim().toUpperCase() : '';
  return trimmed === '' ? 'REALTIME_INPUT_FAILED' : trimmed;
}

const isBlank = (text: unknown) => typeof text !== 'string' || text.trim() === '';

function present(severity: FailureSeverity, key: UiTextKey, action: FailureAction, showMainWindow: boolean, language: string) {
  return {
    severity,
    message: uiText(key, {}, language),
    // Information clears quickly; anything the user must read or act on stays longer.
    durationMs: severity === 'info' && key !== 'recorderFeedback.message_3' ? 2000 : 5000,
    showMainWindow,
    action,
  } satisfies RecorderFailurePresentation;
}

export function classifyRecorderFailure(
  failure: { code?: unknown; transcript?: unknown },
  language: string,
  stage: FailureStage,
): RecorderFailurePresentation {
  const code = normalizeFailureCode(failure.code);
  const row = CODE_ROWS.find((candidate) => candidate.codes.includes(code));
  if (row !== undefined) return present(row.severity, row.key, row.action, row.showMainWindow, language);
  if (code !== 'UTTERANCE_CANCELLED' && !isBlank(failure.transcript)) {
    return present('warning', 'recorderFeedback.message_2', 'retry', false, language);
  }
  if (CAPACITY_CODES.includes(code)) return present('warning', 'recorderFeedback.service_busy', 'retry', false, language);
  return present('warning', stage === 'start' ? 'recorderFeedback.start_failed' : 'common.operation_failed', 'retry', false, language);
}

// ---- The failure label of a history record ----

export interface FailedRecordFields {
  error?: unknown;
  source?: unknown;
  result?: unknown;
  failureCode?: unknown;
  audioSaveFailed?: unknown;
}

const LABEL_CODES: ReadonlyArray<readonly [codes: readonly string[], key: UiTextKey]> = [
  [['AUDIO_EMPTY', 'NO_SPEECH_DETECTED', 'NO_MEANINGFUL_CONTENT', 'ASR_EMPTY_RESULT'], 'historyErrors.no_speech'],
  [['MICROPHONE_PERMISSION_REQUIRED', 'MICROPHONE_PERMISSION_DENIED'], 'recorderFeedback.message_4'],
  [['MICROPHONE_CAPTURE_FAILED', 'MICROPHONE_NOT_FOUND', 'FIRST_AUDIO_TIMEOUT', 'AUDIO_FRAME_IDLE_TIMEOUT'], 'recorderFeedback.message_5'],
  [['AUTH_REQUIRED', 'ACCOUNT_SESSION_EXPIRED', 'TICKET_API_401', 'TICKET_HTTP_401'], 'recorderFeedback.message_6'],
  [['WEEKLY_QUOTA_EXCEEDED'], 'recorderFeedback.message_7'],
  [['DEVICE_ACCOUNT_LIMIT_EXCEEDED'], 'recorderFeedback.message_8'],
  [['PROTOCOL_UNSUPPORTED', 'AUDIO_FORMAT_UNSUPPORTED'], 'recorderFeedback.message_9'],
  [['REALTIME_CONFIG_INVALID', 'TICKET_SIGNATURE_INVALID'], 'recorderFeedback.message_10'],
  [CAPACITY_CODES, 'recorderFeedback.service_busy'],
  [['UTTERANCE_CANCELLED'], 'historyErrors.message_26'],
];

// Wordings that older and newer builds stored, in both languages.
const LABEL_MESSAGES: ReadonlyArray<readonly [wordings: readonly string[], key: UiTextKey]> = [
  [
    [
      '登录状态已失效，请重新登录后再试。',
      '登录已过期，重新登录就能继续。',
      '请重新登录后继续',
      'Your session has expired. Sign in again and retry.',
      'Your session expired. Sign in again to continue.',
      'Sign in again to continue.',
    ],
    'recorderFeedback.message_6',
  ],
  [
    [
      '本周免费字符额度已用完，请等待下周额度重置。',
      '本周免费额度用完了，下周会自动恢复。',
      '本周额度已用完，请下周再试',
      "You have used this week's free character allowance. It resets next week.",
      'Your free weekly allowance is used up. It resets next week.',
      'Weekly limit reached. Try again next week.',
    ],
    'recorderFeedback.message_7',
  ],
  [
    [
      '当前语音识别请求较多，请稍后重试。',
      '现在使用的人较多，请稍后再试。',
      '当前请求较多，请稍后再试。',
      'Speech recognition is busy. Please try again later.',
      'The service is busy. Please try again later.',
      'Many people are using the service. Please try again later.',
    ],
    'recorderFeedback.service_busy',
  ],
  [
    [
      '麦克风没有及时提供音频，请检查权限后重试。',
      '没收到麦克风的声音，检查权限后再试。',
      'The microphone did not provide audio in time. Check permissions and try again.',
      'No microphone audio received. Check permissions and try again.',
      '麦克风采集已中断，请重新录制。',
      '麦克风声音断了，请重新录制。',
      'Microphone capture was interrupted. Please record again.',
      'Microphone audio was interrupted. Please record again.',
    ],
    'recorderFeedback.message_5',
  ],
  [
    [
      '没有采集到可发送的音频，请检查麦克风后重试。',
      '没采集到声音，检查麦克风后再试。',
      'No audio was captured. Check your microphone and try again.',
      'No audio captured. Check your microphone and try again.',
      '没有获取到识别结果，请重试。',
      '没识别到内容，请重试。',
      "Didn't catch anything. Please try again.",
      '未检测到有效语音，请靠近麦克风后重试。',
      '没听清，靠近麦克风再说一次。',
      'No speech was detected. Move closer to the microphone and try again.',
      "Didn't catch that. Move closer to the microphone and try again.",
      '未检测到足够的有效语音，请说完整一些后重试。',
      '没听清，说完整一点再试。',
      'Not enough speech was detected. Please speak a little longer and try again.',
      "Didn't catch that. Please speak a full sentence and try again.",
    ],
    'historyErrors.no_speech',
  ],
  [['已取消本次语音输入。', '已取消。', '本次语音输入已取消。', 'This voice input was cancelled.', 'Cancelled.'], 'historyErrors.message_26'],
];

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

function keyOfMessage(message: string): UiTextKey | undefined {
  const trimmed = message.trim();
  return LABEL_MESSAGES.find(([wordings]) => wordings.includes(trimmed))?.[1];
}

function equalsKeyText(message: string, key: UiTextKey): boolean {
  return message === uiText(key, {}, 'zh') || message === uiText(key, {}, 'en');
}

export function failureLabel(record: FailedRecordFields, language: string): string {
  if (record.audioSaveFailed === true) return uiText('historyErrors.audio_save_failed', {}, language);
  const code = typeof record.failureCode === 'string' ? record.failureCode.trim().toUpperCase() : '';
  const message = textOf(record.error);
  if (code === 'UTTERANCE_CANCELLED' || (code === '' && keyOfMessage(message) === 'historyErrors.message_26')) {
    return uiText('historyErrors.message_26', {}, language);
  }
  if (!isBlank(record.source) || !isBlank(record.result)) return uiText('recorderFeedback.message_2', {}, language);
  if (code !== '') {
    const byCode = LABEL_CODES.find(([codes]) => codes.includes(code))?.[1];
    if (byCode !== undefined) return uiText(byCode, {}, language);
    return uiText(equalsKeyText(message, 'recorderFeedback.start_failed') ? 'recorderFeedback.start_failed' : 'common.operation_failed', {}, language);
  }
  const byMessage = keyOfMessage(message);
  if (byMessage !== undefined) return uiText(byMessage, {}, language);
  if (equalsKeyText(message, 'recorderFeedback.message_3')) return uiText('historyErrors.no_speech', {}, language);
  return relocalizeMessage(message, language);
}

// What a failed stop stores as its record's message: the label the history will show for it.
export function failureHistoryMessage(presentation: RecorderFailurePresentation, transcript: string, code: string, language: string): string {
  return failureLabel({ error: presentation.message, source: transcript, failureCode: code }, language);
}
