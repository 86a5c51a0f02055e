// Installs the command facade on `window.velmora` when the page runs inside the shell, with the
// listeners each window's label asks for; outside the shell components use the preview facade.

import { installBridge, isShellPresent, listen, windowLabel, type Bridge } from '../bridge.ts';
import { pagePlatform } from '../platform/platform.ts';
import { installExitAcknowledgement } from '../shell/exit.ts';
import { commandInvoker, createFacade, type VelmoraFacade } from '../facade/facade.ts';
import { installPermissionRefresh } from '../facade/permissions.ts';
import { createPreviewFacade } from '../facade/preview.ts';
import { buildSigningConfig } from '../facade/signing.ts';
import { subscribeToWindowEvent } from '../facade/subscriptions.ts';
import { shellFacade } from '../facade/current.ts';
import { emit, emitTo, invoke } from '../bridge.ts';
import { installRealtimeForWindow } from '../speech/window.ts';
import { setDiagnosticLog } from '../diagnostics/trace.ts';

// The bridge functions of this page, as one object the facade can be built on.
function pageBridge(): Bridge {
  return {
    invoke: (...call) => invoke(...call),
    listen: (event, handler) => listen(event, handler),
    emit: (event, payload) => emit(event, payload),
    emitTo: (target, event, payload) => emitTo(target, event, payload),
    windowLabel,
    isShellPresent,
  };
}

export function installFacade(): VelmoraFacade | undefined {
  setDiagnosticLog(shellFacade);
  if (!isShellPresent()) return undefined;
  if (window.velmora !== undefined) return window.velmora;
  const bridge = pageBridge();
  const label = windowLabel();
  const windowsPage = () => pagePlatform(location.search, true, navigator.userAgent) === 'win32';
  const facade = createFacade({
    bridge,
    label,
    signing: buildSigningConfig(import.meta.env as Record<string, string | undefined>),
    isWindows: windowsPage,
  });
  window.velmora = facade;

  if (label === 'main' || label === 'recorder') {
    installRealtimeForWindow(label, facade, bridge);
    installExitAcknowledgement({
      label,
      onShutdownRequested: (handler) => subscribeToWindowEvent(bridge, 'app:shutdown-requested', handler),
      acknowledge: (requestId) => commandInvoker(bridge)('acknowledge_app_exit', { requestId }),
    });
  }
  if (label === 'main' || label === 'settings') {
    installPermissionRefresh({
      refresh: () => facade.getPermissionState(),
      onBackendChanged: (handler) => subscribeToWindowEvent(bridge, 'permissions:backend-changed', handler),
      pollEveryMs: label === 'main' && !windowsPage() ? 500 : undefined,
    });
  }
  return facade;
}

let preview: VelmoraFacade | null = null;

// What every component calls: the program inside the shell, the preview facade outside it.
export function appApi(): VelmoraFacade {
  const facade = shellFacade();
  if (facade !== undefined) return facade;
  preview ??= createPreviewFacade();
  return preview;
}

// Tests start each case from a fresh page state.
export function resetFacadeForTests(): void {
  preview = null;
  delete window.velmora;
  installBridge(null);
}
