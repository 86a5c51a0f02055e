// Every window loads the same index.html; the shell tells them apart by the query it opens
// them with. Earlier rows win when a query carries several flags.
export type WindowRole =
  | 'main'
  | 'settings'
  | 'recorder'
  | 'island-notice'
  | 'hot-word-toast'
  | 'ask-result'
  | 'language-picker';

const ROLE_FLAGS: ReadonlyArray<readonly [flag: RoleFlag, role: WindowRole]> = [
  ['languagePicker', 'language-picker'],
  ['islandNotice', 'island-notice'],
  ['hotWordToast', 'hot-word-toast'],
  ['settingsWindow', 'settings'],
  ['overlay', 'recorder'],
  ['askResult', 'ask-result'],
];

export type RoleFlag = 'languagePicker' | 'islandNotice' | 'hotWordToast' | 'settingsWindow' | 'overlay' | 'askResult';

// Each flag counts only with the exact value "1".
export function roleFlags(search: string): Record<RoleFlag, boolean> {
  const params = new URLSearchParams(search);
  const flags = {} as Record<RoleFlag, boolean>;
  for (const [flag] of ROLE_FLAGS) flags[flag] = params.get(flag) === '1';
  return flags;
}

export function roleFromSearch(search: string): WindowRole {
  const flags = roleFlags(search);
  for (const [flag, role] of ROLE_FLAGS) {
    if (flags[flag]) return role;
  }
  return 'main';
}

// The main and settings windows draw their own title bar on Windows, and wherever else the
// shell shows them without a frame (`decorated` false): without one there is nothing else to
// move, minimise or close them with. `decorated` is unknown (undefined) until the shell answers.
export function customControlsEnabled(role: WindowRole, windowsPage: boolean, decorated?: boolean): boolean {
  return (windowsPage || decorated === false) && (role === 'main' || role === 'settings');
}
