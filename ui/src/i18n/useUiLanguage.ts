// The window's interface language as a React value that follows every switch.
import { useSyncExternalStore } from 'react';
import { onUiLanguageChange, uiLanguage, type UiLanguage } from './uiText.ts';

export function useUiLanguage(): UiLanguage {
  return useSyncExternalStore(onUiLanguageChange, uiLanguage, uiLanguage);
}
