// The main window's permissions: the state the host reports, the issue the frame shows for it,
// the request the guide and the onboarding run, and the restart request after a change.
import { useEffect, useRef, useState } from 'react';
import { trackAction } from '../../reporting/telemetry.ts';
import { traceInfo, traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { PermissionKind, PermissionState } from '../../facade/permissions.ts';
import { say } from '../../text/say.ts';
import type { NoticeApi } from './Notices.tsx';

export interface PermissionIssue {
  kind: PermissionKind;
  status: string;
  required?: boolean;
}

export function permissionIssueOf(state: PermissionState | null): PermissionIssue | null {
  if (state === null) return null;
  for (const kind of ['microphone', 'accessibility'] as const) {
    const entry = (state as unknown as Record<string, { status?: string; required?: boolean } | undefined>)[kind];
    if (entry && entry.status !== 'granted' && entry.required !== false) return { kind, status: entry.status ?? 'unknown', required: entry.required };
  }
  return null;
}

export type PermissionEntry = 'onboarding' | 'app';

const permissionEntryOf = (state: PermissionState | null, kind: PermissionKind): { status?: string; required?: boolean } | undefined =>
  state ? (state as unknown as Record<string, { status?: string; required?: boolean } | undefined>)[kind] : undefined;

export const permissionStatusOf = (state: PermissionState | null, kind: PermissionKind): string | undefined => permissionEntryOf(state, kind)?.status;

export function usePermissions(api: VelmoraFacade, notice: NoticeApi, language: string) {
  const [permissionState, setPermissionState] = useState<PermissionState | null>(null);
  const [permissionIssue, setPermissionIssue] = useState<PermissionIssue | null>(null);
  const [requestingPermission, setRequestingPermission] = useState<PermissionKind | null>(null);
  const [restartOpen, setRestartOpen] = useState(false);
  const stateRef = useRef(permissionState);
  stateRef.current = permissionState;
  // Once the host has reported a change, the start-up read's answer may be older than it, and
  // the host reports every later change anyway.
  const changeSeen = useRef(false);

  useEffect(() => {
    let alive = true;
    api.getPermissionState().then(
      (state) => {
        if (!alive || changeSeen.current) return;
        setPermissionState(state);
        setPermissionIssue(permissionIssueOf(state));
      },
      () => traceWarn('permissions', '[permissions] failed to check startup permission state'),
    );
    return () => {
      alive = false;
    };
  }, [api]);

  useEffect(() => {
    const stops = [
      api.onPermissionStateChanged((state) => {
        changeSeen.current = true;
        setPermissionState(state);
        setPermissionIssue((held) => {
          const entry = held ? (state as unknown as Record<string, { status?: string } | undefined>)[held.kind] : undefined;
          if (held && entry && entry.status !== 'granted') return { ...held, status: entry.status ?? held.status };
          return permissionIssueOf(state);
        });
      }),
      // The event names the kind, not its status: the guide shows what the state held so far says
      // and then what the fresh read says, never a guessed status.
      api.onPermissionRequired((issue) => {
        const given = issue as { kind?: PermissionKind; status?: string } | null;
        const kind = given?.kind === 'microphone' || given?.kind === 'accessibility' ? given.kind : null;
        if (kind !== null) {
          const known = permissionEntryOf(stateRef.current, kind);
          setPermissionIssue({ kind, status: given?.status ?? known?.status ?? 'unknown', required: known?.required });
        }
        api.getPermissionState().then(
          (state) => {
            setPermissionState(state);
            const read = kind === null ? undefined : permissionEntryOf(state, kind);
            if (read !== undefined) setPermissionIssue((held) => (held?.kind === kind ? { kind, status: read.status ?? held.status, required: read.required } : held));
          },
          () => undefined,
        );
      }),
      api.onPermissionRestartRequired(() => setRestartOpen(true)),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api]);

  // The entry says where the user asked: the onboarding's permission step or the app's guide.
  const runPermissionRequest = async (kind: PermissionKind, entry: PermissionEntry) => {
    setRequestingPermission(kind);
    void trackAction('permission_request', { entry, permission: kind, result: 'requested' });
    try {
      const current = permissionStatusOf(permissionState, kind);
      let state: PermissionState;
      if (kind === 'microphone' && (current === 'denied' || current === 'restricted')) {
        traceInfo('permissions', 'permission-settings-open', { permission: kind, status: current, source: entry });
        await api.openPermissionSettings(kind);
        state = await api.getPermissionState();
      } else {
        state = await api.requestPermission(kind);
      }
      setPermissionState(state);
      setPermissionIssue(permissionIssueOf(state));
      void trackAction('permission_request', { entry, permission: kind, result: (state as unknown as Record<string, { status?: string }>)[kind]?.status ?? 'unknown' });
    } catch (error) {
      void trackAction('permission_request', { entry, permission: kind, result: 'failed' });
      throw error;
    } finally {
      setRequestingPermission(null);
    }
  };
  const openMicrophoneSettings = async () => {
    setRequestingPermission('microphone');
    try {
      await api.openPermissionSettings('microphone');
      const state = await api.getPermissionState();
      setPermissionState(state);
      setPermissionIssue(permissionIssueOf(state));
    } catch {
      notice.warning(say(language, '无法打开系统设置，请手动前往“隐私与安全性”检查权限。', 'Could not open System Settings. Check permissions under Privacy & Security.'));
    } finally {
      setRequestingPermission(null);
    }
  };

  return {
    permissionState,
    permissionIssue,
    requestingPermission,
    restartOpen,
    closeRestart: () => setRestartOpen(false),
    runPermissionRequest,
    openMicrophoneSettings,
  };
}
