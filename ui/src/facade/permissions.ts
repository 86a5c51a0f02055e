// The permission state as the pages see it: read from the program and synced back to it, a
// watcher that follows a permission the user is granting, and the refresh of the main and
// settings windows.

import type { CommandCall } from '../commands.generated.ts';

export type PermissionKind = 'microphone' | 'accessibility';
export type PermissionStatus = 'granted' | 'not-determined' | 'denied' | 'restricted' | 'unavailable';

export interface PermissionEntry {
  kind: PermissionKind;
  status: PermissionStatus;
  required: boolean;
  issue?: 'no-input-device' | 'no-sound' | 'device-error';
}

export interface PermissionState {
  microphone: PermissionEntry;
  accessibility: PermissionEntry;
}

export interface PermissionCommands {
  invoke<T>(...call: CommandCall): Promise<T>;
}

export const WATCH_INTERVAL_MS = 500;
export const WATCH_LIMIT_MS = 30_000;

export function createPermissionHelpers(commands: PermissionCommands, options: { isWindows: () => boolean }) {
  const watchers = new Map<PermissionKind, ReturnType<typeof setInterval>>();

  const sync = (next: PermissionState) => commands.invoke<PermissionState>('sync_permission_state', { next });

  const getPermissionState = async (): Promise<PermissionState> =>
    sync(await commands.invoke<PermissionState>('get_permission_state'));

  const watch = (kind: PermissionKind): void => {
    if (watchers.has(kind)) return;
    const startedAt = Date.now();
    let busy = false;
    const stop = () => {
      clearInterval(watchers.get(kind));
      watchers.delete(kind);
    };
    watchers.set(
      kind,
      setInterval(() => {
        if (busy) return;
        busy = true;
        getPermissionState().then(
          (state) => {
            busy = false;
            if (state[kind]?.status === 'granted' || Date.now() - startedAt >= WATCH_LIMIT_MS) stop();
          },
          () => {
            busy = false;
            // A failed refresh does not end the watch early.
            if (Date.now() - startedAt >= WATCH_LIMIT_MS) stop();
          },
        );
      }, WATCH_INTERVAL_MS),
    );
  };

  const requestPermission = async (kind: PermissionKind): Promise<PermissionState> => {
    const requested = await commands.invoke<PermissionState>('request_permission', { kind });
    const synced = await sync(requested);
    // Windows answers the microphone probe at once; there is nothing to wait for.
    const settledAtOnce = kind === 'microphone' && options.isWindows();
    if (synced[kind]?.status !== 'granted' && !settledAtOnce) watch(kind);
    return synced;
  };

  return { getPermissionState, requestPermission, activeWatchers: () => [...watchers.keys()] };
}

// One refresh at a time: triggers that arrive while one runs are dropped.
export function installPermissionRefresh(options: {
  refresh: () => Promise<unknown>;
  onBackendChanged: (handler: () => void) => () => void;
  pollEveryMs?: number;
}): () => void {
  let running = false;
  const trigger = () => {
    if (running) return;
    running = true;
    options.refresh().then(
      () => (running = false),
      () => (running = false),
    );
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') trigger();
  };
  window.addEventListener('focus', trigger);
  document.addEventListener('visibilitychange', onVisible);
  const stopBackend = options.onBackendChanged(trigger);
  const poll = options.pollEveryMs === undefined ? undefined : setInterval(trigger, options.pollEveryMs);
  return () => {
    window.removeEventListener('focus', trigger);
    document.removeEventListener('visibilitychange', onVisible);
    stopBackend();
    if (poll !== undefined) clearInterval(poll);
  };
}
