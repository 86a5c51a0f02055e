// The main window's notice rules: a blank text is ignored, the same notice again only restarts
// its timer, anything else replaces it under a new id.

export type NoticeTone = 'warning' | 'success' | 'error' | 'info';

export interface NoticeAction {
  label: string;
  run: () => void;
}

export interface Notice {
  id: number;
  text: string;
  tone: NoticeTone;
  action?: NoticeAction;
  // Bumped when the same notice is shown again, so its timer restarts.
  shownAt: number;
}

export const NOTICE_MS = 3000;
export const LIGHT_NOTICE_MS = 1000;

export function nextNotice(
  held: Notice | null,
  input: { text: string; tone: NoticeTone; action?: NoticeAction },
  now: number,
  nextId: () => number,
): Notice | null {
  if (typeof input.text !== 'string' || input.text.trim() === '') return held;
  if (held !== null && held.text === input.text && held.tone === input.tone && held.action?.label === input.action?.label) {
    return { ...held, action: input.action, shownAt: now };
  }
  return { id: nextId(), text: input.text, tone: input.tone, action: input.action, shownAt: now };
}
