// The interface's two language tables and the text function over them.
//
// - Both tables hold the same keys in the same order (checked when the interface is built,
//   scripts/check-ui-text.mjs); `UiTextKey` is the key set of the Chinese table, so a key that
//   a component names and the Chinese table lacks fails type checking too.
// - `uiText` falls back to the Chinese text when the chosen table has no entry for a key, and
//   to the key itself when neither has one.
// - Placeholders are filled as plain text, without escaping: callers render the result as text,
//   never as markup.
import en from './en.json';
import zh from './zh.json';

export type UiLanguage = 'zh' | 'en';
export type UiTextKey = keyof typeof zh;
export type UiTextValues = Record<string, unknown>;

// Typed against the Chinese key set: an English table that lacks a key does not compile.
const EN: Readonly<Record<UiTextKey, string>> = en;
const TABLES: Record<UiLanguage, Readonly<Record<string, string>>> = { zh, en: EN };

let currentLanguage: UiLanguage = 'zh';

export function setUiLanguage(language: string): void {
  currentLanguage = language === 'en' ? 'en' : 'zh';
}

export function uiLanguage(): UiLanguage {
  return currentLanguage;
}

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

export function fillPlaceholders(text: string, values: UiTextValues): string {
  return text.replace(PLACEHOLDER, (_, name: string) => {
    const value = values[name];
    return value === undefined || value === null ? '' : String(value);
  });
}

export function uiText(key: UiTextKey, values: UiTextValues = {}, language: string = currentLanguage): string {
  const table = language === 'en' ? TABLES.en : TABLES.zh;
  const text = table[key] ?? TABLES.zh[key] ?? key;
  return fillPlaceholders(text, values);
}

// A page's own fixed text: a Chinese and an English wording, not a table entry.
export interface TextPair {
  zh: string;
  en: string;
}

export function pageText(pair: TextPair, language: string = currentLanguage): string {
  return language === 'en' ? pair.en : pair.zh;
}

// An English text counted by `count`: the singular form for exactly one. Chinese has one form.
export function countedText(language: string, count: number, forms: { zh: string; one: string; other: string }): string {
  const text = language !== 'en' ? forms.zh : count === 1 ? forms.one : forms.other;
  return fillPlaceholders(text, { value0: count, count });
}

export function genericFailureText(language: string = currentLanguage): string {
  return uiText('common.operation_failed', {}, language);
}

// Messages the interface produced in either language that can be shown again in the other,
// in the order in which they are matched.
export const RELOCALIZABLE_KEYS = [
  'recorderFeedback.message_1',
  'recorderFeedback.message_2',
  'recorderFeedback.message_3',
  'recorderFeedback.message_4',
  'recorderFeedback.message_5',
  'recorderFeedback.message_6',
  'recorderFeedback.message_7',
  'recorderFeedback.message_8',
  'recorderFeedback.message_9',
  'recorderFeedback.message_10',
  'recorderFeedback.start_failed',
  'recorderFeedback.service_busy',
  'historyErrors.no_speech',
  'historyErrors.message_26',
  'App.audio_restoration_failed_check_system_mute_settings',
  'App.cannot_mute_this_output_pause_playback_or_switch_devices',
  'App.auto_mute_was_interrupted_start_a_new_recording',
  'App.copy_failed_try_again',
  'App.copy_failed_try_again_2',
  'App.delete_failed_try_again',
  'App.could_not_open_system_settings_check_permissions_under_privacy_se',
  'App.could_not_start_shortcut_recording_try_again',
  'App.could_not_save_the_shortcut_try_again',
  'App.could_not_switch_the_target_language_try_again',
  'App.could_not_save_the_target_language_try_again',
  'App.could_not_open_sign_in_try_again',
  'App.could_not_open_settings_try_again',
  'App.could_not_refresh_account_information',
  'App.could_not_open_the_sign_in_window',
  'App.could_not_sign_out_try_again',
  'App.import_complete_review_the_failed_entries',
  'App.vocabulary_error_1',
  'App.vocabulary_error_2',
  'App.vocabulary_error_3',
  'App.vocabulary_error_4',
  'App.vocabulary_error_5',
  'App.batch_delete',
  'App.delete',
  'App.check_your_connection_and_try_again',
  'App.the_dictionary_service_is_busy_try_again_later',
  'App.the_dictionary_cannot_sync_right_now_try_again_later',
  'App.entry_already_in_vocabulary',
  'HistoryPage.retention_save_failed',
  'requestErrors.your_session_has_expired_sign_in_again_and_retry',
  'requestErrors.your_account_does_not_have_permission_to_perform_this_action',
  'requestErrors.too_many_requests_please_try_again_later',
  'requestErrors.the_service_is_temporarily_unavailable_please_try_again_later',
  'requestErrors.the_request_timed_out_check_your_connection_and_try_again',
  'requestErrors.could_not_connect_check_your_network_and_try_again',
  'historyErrors.audio_save_failed',
  'historyExport.incomplete',
  'App.realtime_voice_v2_currently_supports_dictation_and_translation_no',
] as const satisfies readonly UiTextKey[];

// A code such as "（AUTH_REQUIRED）" that a failure text may carry at its very end.
const TRAILING_CODE = /（[A-Z][A-Z0-9_]*）$/;

export function relocalizeMessage(text: string, language: string = currentLanguage): string {
  const bare = text.trim().replace(TRAILING_CODE, '');
  for (const key of RELOCALIZABLE_KEYS) {
    if (TABLES.zh[key] === bare || TABLES.en[key] === bare) return uiText(key, {}, language);
  }
  return genericFailureText(language);
}
