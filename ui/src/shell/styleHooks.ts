// The classes the style sheet relies on, set once per page for its role.
import type { WindowRole } from '../role.ts';

export function setRoleStyleHooks(role: WindowRole, options: { windowsPage: boolean; controls: boolean }): void {
  const html = document.documentElement.classList;
  const body = document.body.classList;
  if (options.controls) html.add('windowsCustomTitlebarRoot');
  switch (role) {
    case 'hot-word-toast':
      html.add('appWindowRoot', 'overlayRoot');
      body.add('overlayBody');
      break;
    case 'island-notice':
      html.add('islandNoticeRoot');
      break;
    case 'language-picker':
      html.add('languagePickerWindowRoot');
      body.add('languagePickerWindowBody');
      break;
    case 'settings':
      html.add('settingsWindowRoot');
      body.add('settingsWindowBody');
      document.body.dataset.platform = options.windowsPage ? 'win32' : 'other';
      break;
    default:
      break;
  }
}

// The App's own hooks, in all its roles (main, recorder, ask result).
export function setAppStyleHooks(role: WindowRole, windowsPage: boolean): void {
  const html = document.documentElement.classList;
  const body = document.body.classList;
  html.add('appWindowRoot');
  if (role === 'recorder') {
    html.add('overlayRoot');
    body.add('overlayBody');
    if (windowsPage) body.add('windowsOverlayBody');
  }
  if (role === 'ask-result') body.add('askResultBody');
}
