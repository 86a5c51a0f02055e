// The realtime client's one error type, how any thrown value becomes one, and how the
// service's error events are turned into one with the text the user sees.

import { uiText, type UiTextKey } from '../i18n/uiText.ts';

export type RealtimeScope = 'CONNECTION' | 'UTTERANCE' | 'GENERATION' | 'AUDIO_STORAGE';
const SCOPES: readonly RealtimeScope[] = ['CONNECTION', 'UTTERANCE', 'GENERATION', 'AUDIO_STORAGE'];

export interface RealtimeErrorFields {
  message: string;
  code?: string;
  scope?: RealtimeScope;
  retryable?: boolean;
  retryAfterMs?: number;
  transcript?: string;
  utteranceId?: string;
  sessionId?: string;
  generationId?: string;
}

export class RealtimeInputError extends Error {
  code: string;
  scope: RealtimeScope;
  retryable: boolean;
  retryAfterMs: number;
  transcript: string;
  utteranceId?: string;
  sessionId?: string;
  generationId?: string;

  constructor(fields: RealtimeErrorFields) {
    super(fields.message);
    this.name = 'RealtimeInputError';
    this.code = fields.code ?? 'REALTIME_INPUT_FAILED';
    this.scope = fields.scope ?? 'UTTERANCE';
    this.retryable = fields.retryable ?? false;
    this.retryAfterMs = fields.retryAfterMs ?? 0;
    this.transcript = fields.transcript ?? '';
    if (fields.utteranceId !== undefined) this.utteranceId = fields.utteranceId;
    if (fields.sessionId !== undefined) this.sessionId = fields.sessionId;
    if (fields.generationId !== undefined) this.generationId = fields.generationId;
  }

  // A copy with some fields replaced; the original stays as it was thrown.
  with(fields: Partial<RealtimeErrorFields>): RealtimeInputError {
    return new RealtimeInputError({ ...this.fields(), ...fields });
  }

  fields(): RealtimeErrorFields {
    const out: RealtimeErrorFields = {
      message: this.message,
      code: this.code,
      scope: this.scope,
      retryable: this.retryable,
      retryAfterMs: this.retryAfterMs,
      transcript: this.transcript,
    };
    if (this.utteranceId !== undefined) out.utteranceId = this.utteranceId;
    if (this.sessionId !== undefined) out.sessionId = this.sessionId;
    if (this.generationId !== undefined) out.generationId = this.generationId;
    return out;
  }
}

export const t = (key: UiTextKey, values?: Record<string, unknown>) => uiText(key, values);

export function realtimeError(
  code: string,
  scope: RealtimeScope,
  retryable: boolean,
  message: string,
  extra: Partial<RealtimeErrorFields> = {},
): RealtimeInputError {
  return new RealtimeInputError({ message, code, scope, retryable, ...extra });
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export function isScope(value: unknown): value is RealtimeScope {
  return typeof value === 'string' && (SCOPES as readonly string[]).includes(value);
}

export function normalizeRealtimeError(value: unknown): RealtimeInputError {
  if (value instanceof RealtimeInputError) return value;
  const record = isRecord(value) ? value : {};
  let message = nonBlank(record.message) ? record.message : '';
  if (message === '' && value instanceof Error && nonBlank(value.message)) message = value.message;
  if (message === '') message = t('realtimeV2.error_5');
  return new RealtimeInputError({
    message,
    code: typeof record.code === 'string' ? record.code : 'REALTIME_SERVICE_UNAVAILABLE',
    scope: isScope(record.scope) ? record.scope : 'CONNECTION',
    retryable: record.retryable === true,
    retryAfterMs: typeof record.retryAfterMs === 'number' ? record.retryAfterMs : 0,
  });
}

const CODE_TEXTS: Record<string, UiTextKey> = {
  AUTH_REQUIRED: 'quendalAsr.your_session_has_expired_sign_in_again_and_retry',
  WEEKLY_QUOTA_EXCEEDED: 'quendalAsr.you_have_used_this_week_s_free_character_allowance_it_resets_next_week',
  ASR_CAPACITY_EXCEEDED: 'quendalAsr.speech_recognition_is_busy_please_try_again_later',
  ASR_POD_CAPACITY_EXCEEDED: 'quendalAsr.speech_recognition_is_busy_please_try_again_later',
  GENERATION_CAPACITY_EXCEEDED: 'quendalAsr.the_service_is_busy_please_try_again_later',
  GENERATION_USER_BUSY: 'quendalAsr.your_previous_input_is_still_being_processed_please_try_again_shortly',
  FIRST_AUDIO_TIMEOUT: 'quendalAsr.the_microphone_did_not_provide_audio_in_time_check_permissions_and_try_agai',
  AUDIO_FRAME_IDLE_TIMEOUT: 'quendalAsr.microphone_capture_was_interrupted_please_record_again',
  AUDIO_RATE_EXCEEDED: 'quendalAsr.the_audio_transmission_rate_was_invalid_recording_has_stopped',
  ASR_FINAL_TIMEOUT: 'quendalAsr.waiting_for_speech_recognition_timed_out_please_record_again',
  LLM_TIMEOUT: 'quendalAsr.processing_did_not_complete_please_try_again_later',
  LLM_TRANSPORT_ERROR: 'quendalAsr.processing_did_not_complete_please_try_again_later',
};

export function serviceErrorText(code: string, scope: RealtimeScope, retryable: boolean): string {
  const key = CODE_TEXTS[code];
  if (key !== undefined) return t(key);
  if (scope === 'GENERATION') {
    return t(
      retryable
        ? 'quendalAsr.processing_did_not_complete_please_try_again_later'
        : 'quendalAsr.processing_did_not_complete_please_start_a_new_voice_input',
    );
  }
  return t(retryable ? 'quendalAsr.unavailable' : 'quendalAsr.incomplete');
}

export interface ServiceErrorContext {
  type: string;
  payload: Record<string, unknown>;
  utteranceId?: string | undefined;
  sessionId?: string | undefined;
  fallbackUtteranceId?: string | undefined;
  transcript?: string | undefined;
}

// An error-carrying server event as the error the session fails with.
export function serviceError(context: ServiceErrorContext): RealtimeInputError {
  const { payload, type } = context;
  const code =
    typeof payload.code === 'string' && payload.code !== ''
      ? payload.code
      : type === 'utterance.interrupted'
        ? 'CLIENT_DISCONNECTED'
        : 'REALTIME_INPUT_FAILED';
  const scope: RealtimeScope =
    type === 'generation.failed'
      ? 'GENERATION'
      : type === 'audio.failed'
        ? 'AUDIO_STORAGE'
        : isScope(payload.scope)
          ? payload.scope
          : 'UTTERANCE';
  const retryable = payload.retryable === true;
  const retryAfterMs =
    typeof payload.retryAfterMs === 'number' && Number.isFinite(payload.retryAfterMs) ? payload.retryAfterMs : 0;
  const message =
    typeof payload.message === 'string' && scope !== 'GENERATION'
      ? payload.message
      : serviceErrorText(code, scope, retryable);
  const fields: RealtimeErrorFields = {
    message,
    code,
    scope,
    retryable,
    retryAfterMs,
    transcript: context.transcript ?? '',
  };
  const utteranceId = context.utteranceId ?? context.fallbackUtteranceId;
  if (utteranceId !== undefined) fields.utteranceId = utteranceId;
  if (context.sessionId !== undefined) fields.sessionId = context.sessionId;
  return new RealtimeInputError(fields);
}

export function protocolError(reason: string, extra: Partial<RealtimeErrorFields> = {}): RealtimeInputError {
  return realtimeError(
    'REALTIME_PROTOCOL_ERROR',
    'CONNECTION',
    true,
    t('quendalAsr.the_realtime_speech_service_returned_an_incomplete_response', { value0: reason }),
    extra,
  );
}

export function missingFieldError(name: string, extra: Partial<RealtimeErrorFields> = {}): RealtimeInputError {
  return realtimeError('REALTIME_PROTOCOL_ERROR', 'CONNECTION', true, t('quendalAsr.missing_field', { name }), extra);
}

// The connection-level errors that more than one step raises.
export const connectionErrors = {
  appExiting: () => realtimeError('APP_EXITING', 'CONNECTION', false, 'Application is exiting'),
  accountChanged: () =>
    realtimeError(
      'ACCOUNT_SESSION_CHANGED',
      'CONNECTION',
      false,
      t('quendalAsr.your_sign_in_status_changed_the_previous_realtime_connection_was_stopped'),
    ),
  notReady: () =>
    realtimeError('CONNECTION_START_REQUIRED', 'CONNECTION', true, t('quendalAsr.the_realtime_speech_connection_is_not_ready')),
  reconnectFailed: (code = 'REALTIME_RECONNECT_FAILED') =>
    realtimeError(
      code,
      'CONNECTION',
      true,
      t('quendalAsr.the_realtime_connection_could_not_recover_try_recording_again_later'),
    ),
  alreadyActive: () =>
    realtimeError(
      'UTTERANCE_ALREADY_ACTIVE',
      'UTTERANCE',
      true,
      t('quendalAsr.a_recording_is_already_in_progress_stop_it_before_trying_again'),
    ),
  notActive: () =>
    realtimeError('UTTERANCE_NOT_ACTIVE', 'UTTERANCE', false, t('quendalAsr.could_not_connect_check_your_network_and_try_again')),
  tryAgain: (code: string, scope: RealtimeScope, retryable: boolean, extra: Partial<RealtimeErrorFields> = {}) =>
    realtimeError(code, scope, retryable, t('quendalAsr.this_recording_did_not_complete_please_try_again'), extra),
};
