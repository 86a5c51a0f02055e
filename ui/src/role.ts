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

const ROLE_FLAGS: ReadonlyArray<readonly [flag: string, role: WindowRole]> = [
  ['languagePicker', 'language-picker'],
  ['islandNotice', 'island-notice'],
  ['hotWordToast', 'hot-word-toast'],
  ['settingsWindow', 'settings'],
  ['overlay', 'recorder'],
  ['askResult', 'ask-result'],
];

export function roleFromSearch(search: string): WindowRole {
  const params = new URLSearchParams(search);
  for (const [flag, role] of ROLE_FLAGS) {
    if (params.get(flag) === '1') return role;
  }
  return 'main';
}
