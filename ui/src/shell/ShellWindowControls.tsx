// The window controls of a page: known at once on a Windows page, otherwise drawn once the
// shell says the window has no frame of its own.

import { useEffect, useState } from 'react';
import { isShellPresent } from '../bridge.ts';
import { customControlsEnabled, type WindowRole } from '../role.ts';
import { WindowControls } from './WindowControls.tsx';
import { currentWindow } from './window.ts';

const TITLEBAR_ROOT_CLASS = 'windowsCustomTitlebarRoot';

export function ShellWindowControls({ role, windowsPage }: { role: WindowRole; windowsPage: boolean }) {
  const [enabled, setEnabled] = useState(() => customControlsEnabled(role, windowsPage));

  useEffect(() => {
    if (enabled || !isShellPresent() || !customControlsEnabled(role, windowsPage, false)) return undefined;
    let alive = true;
    currentWindow.isDecorated().then(
      (decorated) => {
        if (!alive || !customControlsEnabled(role, windowsPage, decorated)) return;
        document.documentElement.classList.add(TITLEBAR_ROOT_CLASS);
        setEnabled(true);
      },
      (error: unknown) => console.warn('[window-controls] isDecorated failed', error),
    );
    return () => {
      alive = false;
    };
  }, [enabled, role, windowsPage]);

  return <WindowControls enabled={enabled} />;
}
