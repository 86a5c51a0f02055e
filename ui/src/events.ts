// The names of the events a page hears, on the shell's event channel. The program's names are
// kept here by hand, as the program's sources spell them (events.test.ts compares the two), and
// the bridge's `listen`, `emit` and `emitTo` take only these names, so a page listening for a
// name nobody sends fails the type check.

// Sent by the program.
export const HOST_EVENTS = [
  'account:login-state-changed',
  'account:login-view-status',
  'account:session-status-changed',
  'app-update:open',
  'app:notice',
  'app:select-page',
  'app:shutdown-requested',
  'ask:result',
  'dictation:completed',
  'dictation:failed',
  'dictation:paste-dispatched',
  'dictation:paste-recovered',
  'dictation:transcript-updated',
  'history:changed',
  'hotkeys:captured',
  'hotkeys:pressed',
  'hotkeys:released',
  'hotkeys:reset',
  'hotkeys:shortcut-captured',
  'island-notice:changed',
  'language-picker:open',
  'language-picker:selected',
  'native-audio:frame',
  'permissions:backend-changed',
  'permissions:changed',
  'permissions:required',
  'permissions:restart-required',
  'recorder:cancel-feedback',
  'recorder:dismiss',
  'recorder:mode',
  'recorder:reset',
  'recorder:start',
  'recorder:status',
  'recorder:stop',
  'settings:changed',
  'settings:select-tab',
  'velmora://focus-changed',
  'velmora://resize',
] as const;

// Sent by one page to another, by the receiving window's label; the program only relays them.
export const PAGE_EVENTS = [
  'account-polish:invalidated',
  'history-retry:sync',
  'history-retry:sync-reply',
  'hot-word-toast:action',
  'hot-word-toast:probe',
  'hot-word-toast:ready',
  'hot-word-toast:show',
  'voice-config:success',
] as const;

// Subscribed to by the command facade, sent by nothing in this program.
export const UNSENT_EVENTS = ['personalization:correction-detected', 'recorder:shortcut-tip', 'recorder:toggle'] as const;

export type HostEventName = (typeof HOST_EVENTS)[number];
export type PageEventName = (typeof PAGE_EVENTS)[number];
export type EventName = HostEventName | PageEventName | (typeof UNSENT_EVENTS)[number];
