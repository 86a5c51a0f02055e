// Whether this profile has seen the onboarding, and the decision to show it. The flag may
// still stand under an older product's name; it is then copied once under ours.

import type { KeyValueStorage } from '../hotwords/machine.ts';

export const ONBOARDING_COMPLETE_KEY = 'velmora-onboarding-complete-v1';
export const LEGACY_ONBOARDING_KEYS = ['lumetra-velmora-onboarding-complete-v1', 'lumetra-nimbra-onboarding-complete-v1'] as const;

export const ONBOARDING_STEPS = ['permissions', 'shortcut', 'translation'] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

function read(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function markOnboardingComplete(storage: KeyValueStorage): void {
  try {
    storage.setItem(ONBOARDING_COMPLETE_KEY, '1');
  } catch {
    // A storage that refuses writes shows the onboarding again next time; nothing else breaks.
  }
}

export function isOnboardingComplete(storage: KeyValueStorage): boolean {
  if (read(storage, ONBOARDING_COMPLETE_KEY) === '1') return true;
  if (LEGACY_ONBOARDING_KEYS.some((key) => read(storage, key) === '1')) {
    markOnboardingComplete(storage);
    return true;
  }
  return false;
}

export interface OnboardingInputs {
  force: boolean;
  historyCount: number;
  legacyInstallation: boolean;
  signedIn: boolean;
}

export function shouldShowOnboarding(inputs: OnboardingInputs, storage: KeyValueStorage): boolean {
  if (!inputs.signedIn) return false;
  if (inputs.force) return true;
  if (isOnboardingComplete(storage)) return false;
  if (inputs.legacyInstallation || inputs.historyCount > 0) {
    markOnboardingComplete(storage);
    return false;
  }
  return true;
}

export function clampStep(value: unknown): number {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : 0;
  if (!Number.isFinite(number)) return 0;
  return Math.min(2, Math.max(0, Math.trunc(number)));
}

export interface PracticeResult {
  mode: 'dictate' | 'translate';
  transcript: string;
  result: string;
}

export interface OnboardingPreview {
  force: boolean;
  initialStep: number;
  shortcutActive: boolean;
  practice: PracticeResult | null;
}

// The page's query: the step is read inside the program too, the rest only in a browser.
export function readOnboardingPreview(search: string, shell: boolean): OnboardingPreview {
  const query = new URLSearchParams(search);
  const initialStep = clampStep(query.get('onboardingStep') ?? 0);
  const force = query.get('onboarding') === '1';
  if (shell) return { force, initialStep, shortcutActive: false, practice: null };
  const transcript = query.get('onboardingTranscript');
  const result = query.get('onboardingResult');
  const practice: PracticeResult | null =
    transcript !== null || result !== null
      ? { mode: initialStep === 1 ? 'dictate' : 'translate', transcript: transcript ?? '', result: result ?? '' }
      : null;
  return { force, initialStep, shortcutActive: query.get('onboardingShortcutActive') === '1', practice };
}
